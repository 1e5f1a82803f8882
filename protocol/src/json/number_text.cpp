/*
 * Converts between numbers and their JSON or message text. Both double writers take the shortest
 * digits from shortest_decimal and differ only in layout: append_shortest_double switches to an
 * exponent for large and small values, plain_double never does. The integer parsers return nothing
 * for text that is malformed or out of range, whereas parse_double_text has no failure result and
 * expects text that is already a number.
 */
#include "json/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

namespace scrivanta::protocol::json::detail {

namespace {

bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

// Shortest round-trip digits of a finite, non-zero |value| and the decimal point position
// kk: value = 0.DIGITS * 10^kk.
struct Decimal {
  // Shortest round-trip output of a double has at most 17 significant digits, so the array has
  // room to spare.
  char digits[24];
  int length = 0;
  int point = 0;  // kk
};

// Needs a finite, non-zero magnitude. 1234.5 is printed as 1.2345e+03, giving the digits 12345,
// exponent 3 and point 4, which reads as 0.12345 * 10^4.
Decimal shortest_decimal(double magnitude) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  (void)ec;
  Decimal d;
  const char* p = buf;
  int exponent = 0;
  for (; p < end && *p != 'e'; ++p) {
    if (is_decimal_digit(*p)) d.digits[d.length++] = *p;
  }
  if (p < end) {
    ++p;  // 'e'
    bool negative = *p == '-';
    // Scientific output has a sign after the e even when the exponent is positive, so one byte is
    // skipped either way.
    ++p;
    for (; p < end; ++p) exponent = exponent * 10 + (*p - '0');
    if (negative) exponent = -exponent;
  }
  while (d.length > 1 && d.digits[d.length - 1] == '0') --d.length;
  d.point = exponent + 1;
  return d;
}

}  // namespace

// Accepts the same grammar as Lexer::scan_number, but the whole text must match. For 01 the scan
// stops after the zero, and the final comparison with n refuses it.
bool is_number_text(std::string_view t) {
  std::size_t i = 0, n = t.size();
  if (i < n && t[i] == '-') ++i;
  if (i >= n) return false;
  if (t[i] == '0') {
    ++i;
  } else if (t[i] >= '1' && t[i] <= '9') {
    while (i < n && is_decimal_digit(t[i])) ++i;
  } else {
    return false;
  }
  if (i < n && t[i] == '.') {
    ++i;
    std::size_t start = i;
    while (i < n && is_decimal_digit(t[i])) ++i;
    if (i == start) return false;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t start = i;
    while (i < n && is_decimal_digit(t[i])) ++i;
    if (i == start) return false;
  }
  return i == n;
}

// Needs a finite value, since shortest_decimal finds no digits in inf or NaN. The sign is written
// first, so negative zero becomes -0.0.
void append_shortest_double(std::string& out, double value) {
  if (std::signbit(value)) out.push_back('-');
  double magnitude = std::fabs(value);
  if (magnitude == 0.0) {
    out.append("0.0");
    return;
  }
  Decimal d = shortest_decimal(magnitude);
  const int length = d.length;
  const int kk = d.point;
  const int k = kk - length;
  // Whole numbers of up to 16 digits are written out with a .0: 1e15 has kk 16 and gets its zeros,
  // while 1e16 has kk 17 and is written as 1e16.
  if (k >= 0 && kk <= 16) {
    out.append(d.digits, length);
    out.append(static_cast<std::size_t>(kk - length), '0');
    out.append(".0");
  } else if (kk > 0 && kk <= 16) {
    out.append(d.digits, kk);
    out.push_back('.');
    out.append(d.digits + kk, length - kk);
  } else if (kk > -5 && kk <= 0) {
    // Small values stay plain down to kk -4: 1e-5 becomes 0.00001, and 1e-6, with kk -5, takes the
    // exponent form.
    out.append("0.");
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(d.digits, length);
  } else {
    out.push_back(d.digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(d.digits + 1, length - 1);
    }
    out.push_back('e');
    char exp[8];
    // The point now sits after the first digit, so the exponent is one less than kk. A positive
    // exponent gets no plus sign.
    auto [end, ec] = std::to_chars(exp, exp + sizeof exp, kk - 1);
    (void)ec;
    out.append(exp, end);
  }
}

// Never uses an exponent, so 1e300 comes out as a 1 and 300 zeros. Whole numbers have no fraction
// here; messages::found_float adds it.
std::string plain_double(double value) {
  std::string out;
  if (std::isnan(value)) return "NaN";
  if (std::signbit(value)) out.push_back('-');
  double magnitude = std::fabs(value);
  if (std::isinf(magnitude)) return out + "inf";
  if (magnitude == 0.0) return out + "0";
  Decimal d = shortest_decimal(magnitude);
  const int length = d.length;
  const int kk = d.point;
  if (kk <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(d.digits, length);
  } else if (kk >= length) {
    out.append(d.digits, length);
    out.append(static_cast<std::size_t>(kk - length), '0');
  } else {
    out.append(d.digits, kk);
    out.push_back('.');
    out.append(d.digits + kk, length - kk);
  }
  return out;
}

// Takes digits only, with no sign, and allows leading zeros. 18446744073709551616 is one past the
// maximum and gives nothing.
std::optional<std::uint64_t> parse_u64_text(std::string_view t) {
  if (t.empty()) return std::nullopt;
  for (char c : t)
    if (!is_decimal_digit(c)) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc{} || p != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<std::int64_t> parse_i64_text(std::string_view t) {
  std::size_t start = (!t.empty() && t[0] == '-') ? 1 : 0;
  // Refuses both empty text and a lone minus sign.
  if (t.size() == start) return std::nullopt;
  for (std::size_t i = start; i < t.size(); ++i)
    if (!is_decimal_digit(t[i])) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc{} || p != t.data() + t.size()) return std::nullopt;
  return v;
}

double parse_double_text(std::string_view t) {
  double v = 0.0;
  // On a range error from_chars leaves v unchanged and does not tell overflow from underflow, so
  // the code below works that out from the text.
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  if (ec == std::errc{}) return v;
  bool negative = !t.empty() && t[0] == '-';
  if (ec == std::errc::result_out_of_range) {
    // Decide between overflow and underflow from the decimal magnitude.
    long magnitude = 0;  // position of the decimal point relative to the first non-zero digit
    std::size_t i = negative ? 1 : 0;
    bool seen_nonzero = false;
    long integer_digits = 0, leading_fraction_zeros = 0;
    for (; i < t.size() && is_decimal_digit(t[i]); ++i) {
      if (t[i] != '0') seen_nonzero = true;
      if (seen_nonzero) ++integer_digits;
    }
    if (i < t.size() && t[i] == '.') {
      for (++i; i < t.size() && is_decimal_digit(t[i]); ++i) {
        // Zeros after the point matter only while no non-zero digit has been seen, in the integer
        // part or the fraction.
        if (!seen_nonzero) {
          if (t[i] == '0')
            ++leading_fraction_zeros;
          else
            seen_nonzero = true;
        }
      }
    }
    long exponent = 0;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
      ++i;
      bool exp_negative = i < t.size() && t[i] == '-';
      if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
      for (; i < t.size() && is_decimal_digit(t[i]); ++i) {
        // Stops adding digits once the exponent is huge, which keeps a very long one from
        // overflowing.
        if (exponent < 100000000) exponent = exponent * 10 + (t[i] - '0');
      }
      if (exp_negative) exponent = -exponent;
    }
    // For 1e400 this is 1 + 400, above zero, so the result is infinity. For 0.001e-400 it is -2 -
    // 400, so the result is zero. Either one keeps the sign of the text.
    magnitude = (integer_digits > 0 ? integer_digits : -leading_fraction_zeros) + exponent;
    double r = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -r : r;
  }
  // Text that does not start with a number also ends up as 0.0, so the caller has to check the
  // syntax beforehand.
  return 0.0;
}

}  // namespace scrivanta::protocol::json::detail
