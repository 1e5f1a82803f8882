/*
 * Scans JSON text at the byte level behind one cursor, i_, which every routine moves forward as it
 * consumes input. A caller eats the first byte of a token and then calls the matching routine,
 * except for scan_number, which starts on the minus sign or digit itself. Failures return false
 * and fill an Error whose place comes from the cursor at that moment, so whether a bad byte is
 * consumed first decides the reported column. String scanning tests eight bytes at a time and
 * falls back to a byte table near a stop or the end of the input.
 */
#include "json/lexer.hpp"

#include <bit>

namespace scrivanta::protocol::json::detail {

const char* code_message(Code code) {
  switch (code) {
    case Code::eof_list: return "EOF while parsing a list";
    case Code::eof_object: return "EOF while parsing an object";
    case Code::eof_string: return "EOF while parsing a string";
    case Code::eof_value: return "EOF while parsing a value";
    case Code::expected_colon: return "expected `:`";
    case Code::expected_list_comma_or_end: return "expected `,` or `]`";
    case Code::expected_object_comma_or_end: return "expected `,` or `}`";
    case Code::expected_ident: return "expected ident";
    case Code::expected_value: return "expected value";
    case Code::expected_quote: return "expected `\"`";
    case Code::invalid_escape: return "invalid escape";
    case Code::invalid_number: return "invalid number";
    case Code::number_out_of_range: return "number out of range";
    case Code::invalid_unicode: return "invalid unicode code point";
    case Code::control_character: return "control character (\\u0000-\\u001F) found while parsing a string";
    case Code::key_must_be_string: return "key must be a string";
    case Code::lone_leading_surrogate: return "lone leading surrogate in hex escape";
    case Code::trailing_comma: return "trailing comma";
    case Code::trailing_characters: return "trailing characters";
    case Code::unexpected_end_of_hex_escape: return "unexpected end of hex escape";
    case Code::recursion_limit: return "recursion limit exceeded";
  }
  // Reached only by a value that is none of the enumerators.
  return "invalid JSON";
}

Error Lexer::error_at(std::string message, std::size_t index) const {
  std::size_t line = 1, column = 0;
  for (std::size_t k = 0; k < index && k < n_; ++k) {
    if (p_[k] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return Error(std::move(message), line, column);
}

// An error that already has a position keeps it, so calling this again further out does not move
// the error to a later cursor.
void Lexer::fix(Error& e) const {
  if (e.has_position()) return;
  Error positioned = error_at(e.message(), i_);
  e.set_position(positioned.line(), positioned.column());
}

bool Lexer::parse_ident(const char* rest, Error& err) {
  for (; *rest; ++rest) {
    if (i_ >= n_) {
      err = error(Code::eof_value);
      return false;
    }
    char c = p_[i_++];
    // The mismatching byte is already consumed here, so the error's column counts it.
    if (c != *rest) {
      err = error(Code::expected_ident);
      return false;
    }
  }
  return true;
}

namespace {

// Byte classes inside a string: 0 plain ASCII, 1 quote, 2 backslash, 3 control, 4 non-ASCII.
struct StringClasses {
  std::uint8_t c[256];
  constexpr StringClasses() : c{} {
    for (int i = 0; i < 256; ++i) {
      c[i] = i < 0x20 ? 3 : i == '"' ? 1 : i == '\\' ? 2 : i >= 0x80 ? 4 : 0;
    }
  }
};
constexpr StringClasses kClass;

// The high bit of every byte of the eight at `p` that is not plain string text (a quote, a
// backslash, a control byte or a byte above 0x7F). The lowest flagged byte is exactly the first
// such byte: the borrows of the tests only ever flag bytes above a true one.
inline std::uint64_t special_bytes(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t highs = 0x8080808080808080ull;
  // A zero byte minus one wraps to 0xFF and gets its high bit set, while the ~v term drops bytes
  // whose high bit was set before. XOR with a repeated quote turns each quote into such a zero
  // byte.
  auto has_zero = [&](std::uint64_t v) { return (v - ones) & ~v & highs; };
  // The last term finds control bytes: 0x1F - 0x20 wraps to 0xFF and is flagged, while a space
  // gives 0 and is not.
  return (w & highs) | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\')) | ((w - ones * 0x20) & ~w & highs);
}

inline bool word_is_plain(const char* p) { return special_bytes(p) == 0; }

// Length of the valid UTF-8 sequence starting at p (lead byte >= 0x80), or 0.
inline std::size_t utf8_sequence(const unsigned char* p, std::size_t avail) {
  unsigned char c = p[0];
  auto cont = [&](std::size_t k) { return k < avail && (p[k] & 0xC0) == 0x80; };
  // Lead bytes 0xC0 and 0xC1 could only start overlong forms of ASCII, so they fall through to 0,
  // as does a stray continuation byte.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 2) return 0;
    unsigned char c1 = p[1];
    // A second byte below 0xA0 after 0xE0 would be an overlong form of a code point under U+0800.
    if (c == 0xE0 && (c1 < 0xA0 || c1 > 0xBF)) return 0;
    // After 0xED, a second byte from 0xA0 up would encode a surrogate, U+D800 to U+DFFF.
    if (c == 0xED && (c1 < 0x80 || c1 > 0x9F)) return 0;
    if (!cont(1) || !cont(2)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 2) return 0;
    unsigned char c1 = p[1];
    // The same overlong rule for four bytes: below 0x90 the code point would fit in three.
    if (c == 0xF0 && (c1 < 0x90 || c1 > 0xBF)) return 0;
    // Above 0x8F the code point would pass U+10FFFF.
    if (c == 0xF4 && (c1 < 0x80 || c1 > 0x8F)) return 0;
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    return 4;
  }
  return 0;
}

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Does no checking of its own: parse_escape passes only code points up to U+10FFFF that are not
// surrogates. U+20AC takes the three-byte branch and becomes E2 82 AC.
void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

bool Lexer::decode_hex(std::uint32_t& out, Error& err) {
  // The subtraction is unsigned and relies on the cursor never being past the end. With fewer than
  // four bytes left the cursor jumps to the end, so the error points there.
  if (n_ - i_ < 4) {
    i_ = n_;
    err = error(Code::eof_string);
    return false;
  }
  std::uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(p_[i_]);
    ++i_;
    if (h < 0) {
      err = error(Code::invalid_escape);
      return false;
    }
    v = (v << 4) | static_cast<std::uint32_t>(h);
  }
  out = v;
  return true;
}

bool Lexer::parse_escape(std::string& out, Error& err) {
  if (i_ >= n_) {
    err = error(Code::eof_string);
    return false;
  }
  char c = p_[i_++];
  switch (c) {
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': break;
    default: err = error(Code::invalid_escape); return false;
  }
  std::uint32_t n1 = 0;
  if (!decode_hex(n1, err)) return false;
  // A trailing surrogate cannot come first, so it is refused before the check for a pair.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) {
    err = error(Code::lone_leading_surrogate);
    return false;
  }
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    push_utf8(out, n1);
    return true;
  }
  // A leading surrogate must be followed by an escaped trailing one.
  for (char expected : {'\\', 'u'}) {
    if (i_ >= n_) {
      err = error(Code::eof_string);
      return false;
    }
    if (p_[i_] != expected) {
      ++i_;
      err = error(Code::unexpected_end_of_hex_escape);
      return false;
    }
    ++i_;
  }
  std::uint32_t n2 = 0;
  if (!decode_hex(n2, err)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) {
    err = error(Code::lone_leading_surrogate);
    return false;
  }
  // Each half carries ten bits. For D83D DE00 the halves are 0x3D and 0x200, which join to 0xF600,
  // and adding 0x10000 gives U+1F600.
  push_utf8(out, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return true;
}

namespace {

// True when none of the 8 bytes is a quote, a backslash or a control character (bytes of
// 0x80 and above pass; they are checked as UTF-8 afterwards).
inline bool word_has_no_stop(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t highs = 0x8080808080808080ull;
  auto has_zero = [&](std::uint64_t v) { return (v - ones) & ~v & highs; };
  std::uint64_t stop = has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\')) | ((w - ones * 0x20) & ~w & highs);
  return stop == 0;
}

}  // namespace

bool valid_utf8(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    // The remaining length goes along so that a sequence cut off by the end of the range fails
    // instead of being read past it.
    std::size_t len = utf8_sequence(p + i, n - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Works run by run: copies the bytes up to a stop, then closes the string, decodes an escape or
// fails. Runs end only at an ASCII byte or at the end of the input, so checking UTF-8 per run
// never splits a valid multi-byte sequence.
bool Lexer::parse_string(std::string& out, Error& err) {
  out.clear();
  bool bad_utf8 = false;
  for (;;) {
    // One run of plain bytes up to the next quote, backslash or control character.
    const std::size_t run = i_;
    // Collects the OR of all bytes in the run, so the UTF-8 check is skipped when no byte had its
    // high bit set.
    std::uint64_t high = 0;
    while (i_ + 8 <= n_) {
      std::uint64_t w;
      std::memcpy(&w, p_ + i_, 8);
      if (!word_has_no_stop(w)) break;
      high |= w;
      i_ += 8;
    }
    // Whenever input is left after the loop below, c holds the byte that stopped the run. If the
    // word loop reached the end, c stays 0, but the end-of-input check returns before c is used.
    unsigned char c = 0;
    while (i_ < n_) {
      c = static_cast<unsigned char>(p_[i_]);
      std::uint8_t k = kClass.c[c];
      if (k != 0 && k != 4) break;
      high |= c;
      ++i_;
    }
    if ((high & 0x8080808080808080ull) != 0 &&
        !valid_utf8(reinterpret_cast<const unsigned char*>(p_ + run), i_ - run)) {
      // Only noted here, so an unfinished string, a bad escape or a control character later in the
      // same string is reported in its place.
      bad_utf8 = true;
    }
    if (i_ >= n_) {
      err = error(Code::eof_string);
      return false;
    }
    if (out.empty() && c == '"') {
      out.assign(p_ + run, i_ - run);
    } else {
      out.append(p_ + run, i_ - run);
    }
    if (c == '"') {
      ++i_;
      if (bad_utf8) {
        err = error(Code::invalid_unicode);
        return false;
      }
      return true;
    }
    if (c == '\\') {
      ++i_;
      if (!parse_escape(out, err)) return false;
      continue;
    }
    ++i_;  // a control character
    err = error(Code::control_character);
    return false;
  }
}

bool Lexer::plain_ascii_string(std::string_view& out) {
  // Eight bytes at a time, the first stop found from the word's mask without looking at the
  // bytes one by one.
  auto stop_at = [&](std::size_t at) {
    // Only a quote means the whole string was plain. Any other stop leaves i_ and out as they
    // were, so parse_string can start over from the same place.
    if (p_[at] != '"') return false;
    // The view points into the lexer's input, so it is valid only as long as that text is.
    out = std::string_view(p_ + i_, at - i_);
    i_ = at + 1;
    return true;
  };
  // Scans with a local index, since i_ must not move unless the closing quote is found.
  std::size_t i = i_;
  for (; i + 8 <= n_; i += 8) {
    const std::uint64_t special = special_bytes(p_ + i);
    // Each flag is the top bit of its byte, and the first byte in memory is the lowest on a
    // little-endian load. A quote in the third byte sets bit 23, and 23 >> 3 gives offset 2.
    if (special != 0) return stop_at(i + static_cast<std::size_t>(std::countr_zero(special) >> 3));
  }
  for (; i < n_; ++i) {
    const unsigned char c = static_cast<unsigned char>(p_[i]);
    if (c == '"' || c < 0x20 || c >= 0x80 || c == '\\') return stop_at(i);
  }
  return false;
}

// Follows the loop of parse_string without building text. The word loop stops at a non-ASCII byte
// too, but the byte loop accepts it and carries on to the next real stop.
bool Lexer::ignore_string(Error& err) {
  for (;;) {
    while (i_ + 8 <= n_ && word_is_plain(p_ + i_)) i_ += 8;
    while (i_ < n_) {
      std::uint8_t k = kClass.c[static_cast<unsigned char>(p_[i_])];
      if (k == 0 || k == 4)
        ++i_;
      else
        break;
    }
    if (i_ >= n_) {
      err = error(Code::eof_string);
      return false;
    }
    char c = p_[i_];
    if (c == '"') {
      ++i_;
      return true;
    }
    if (c == '\\') {
      ++i_;
      if (i_ >= n_) {
        err = error(Code::eof_string);
        return false;
      }
      char e = p_[i_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't': break;
        case 'u': {
          // The four hex digits are checked and the value is dropped, so surrogates are not paired
          // up here as they are in parse_escape.
          std::uint32_t ignored = 0;
          if (!decode_hex(ignored, err)) return false;
          break;
        }
        default: err = error(Code::invalid_escape); return false;
      }
      continue;
    }
    // The control character is not consumed, so the column is one less than parse_string gives for
    // the same byte.
    err = error(Code::control_character);
    return false;
  }
}

// Needs at least one byte at the cursor, because the sign test reads it unchecked. Scanning stops
// at the first byte that cannot continue the number and leaves it to the caller: 12x yields 12
// with the cursor on x.
bool Lexer::scan_number(NumberToken& out, Error& err) {
  std::size_t start = i_;
  out.integer_syntax = true;
  auto digit_at = [&](std::size_t k) { return k < n_ && p_[k] >= '0' && p_[k] <= '9'; };
  if (p_[i_] == '-') ++i_;
  if (i_ >= n_) {
    err = error(Code::eof_value);
    return false;
  }
  char first = p_[i_++];
  if (first == '0') {
    // A leading zero must stand alone, so 01 fails. The second digit is not consumed, and
    // peek_error counts it in the column.
    if (digit_at(i_)) {
      err = peek_error(Code::invalid_number);
      return false;
    }
  } else if (first >= '1' && first <= '9') {
    while (digit_at(i_)) ++i_;
  } else {
    err = error(Code::invalid_number);
    return false;
  }
  if (i_ < n_ && p_[i_] == '.') {
    // Records how the number is written and not its value: 1.0 and 1e3 lose integer syntax, while
    // -0 keeps it.
    out.integer_syntax = false;
    ++i_;
    std::size_t digits = i_;
    while (digit_at(i_)) ++i_;
    // At least one digit must follow the point. Text ending in 1. is an unexpected end, while 1.x
    // is an invalid number.
    if (i_ == digits) {
      err = peek_error(i_ < n_ ? Code::invalid_number : Code::eof_value);
      return false;
    }
  }
  if (i_ < n_ && (p_[i_] == 'e' || p_[i_] == 'E')) {
    out.integer_syntax = false;
    ++i_;
    if (i_ < n_ && (p_[i_] == '+' || p_[i_] == '-')) ++i_;
    if (i_ >= n_) {
      err = error(Code::eof_value);
      return false;
    }
    char d = p_[i_++];
    if (d < '0' || d > '9') {
      err = error(Code::invalid_number);
      return false;
    }
    while (digit_at(i_)) ++i_;
  }
  out.text = std::string_view(p_ + start, i_ - start);
  return true;
}

}  // namespace scrivanta::protocol::json::detail
