/*
 * Words the errors for values, lengths, fields and variants that do not fit what a reader expects.
 * The found_ helpers describe the value that was met, and their text is meant as the first
 * argument of invalid_type or invalid_value. Strings, keys and names that come from the input pass
 * through echoed before they enter a message, while names of expected fields and variants go in
 * whole.
 */
#include "scrivanta/protocol/json/messages.hpp"

#include "json/number_text.hpp"
#include "scrivanta/protocol/echo.hpp"
#include "scrivanta/protocol/json/source.hpp"
#include "scrivanta/protocol/utf8_debug.hpp"

namespace scrivanta::protocol::json {

std::string_view width_name(Width w) {
  switch (w) {
    case Width::u8: return "u8";
    case Width::u16: return "u16";
    case Width::u32: return "u32";
    case Width::u64: return "u64";
    case Width::i32: return "i32";
    case Width::i64: return "i64";
  }
  // Only a value outside the enumerators gets here.
  return "u64";
}

namespace messages {

std::string found_bool(bool b) { return b ? "boolean `true`" : "boolean `false`"; }

std::string found_unsigned(std::uint64_t u) { return "integer `" + std::to_string(u) + "`"; }

std::string found_signed(std::int64_t i) { return "integer `" + std::to_string(i) + "`"; }

// Shows a whole number with a fraction so that it does not read as an integer: 1.0 comes back from
// plain_double as 1 and becomes 1.0, while 0.5 stays as it is.
std::string found_float(double f) {
  std::string plain = detail::plain_double(f);
  // The letters i and N occur only in inf and NaN, which must not get a .0 at the end.
  bool finite = plain.find_first_of("iN") == std::string::npos;
  if (finite && plain.find('.') == std::string::npos) plain.append(".0");
  return "floating point `" + plain + "`";
}

// A string, a key and a variant name are the sender's text: a long one is shown cut.
std::string found_string(std::string_view s) { return "string " + debug_quoted(echoed(s)); }

// One name stands alone, two are joined by or, and three or more become a list after "one of". An
// empty span would leave just those words, so unknown_field and unknown_variant test for it first.
std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) {
    out.append("`").append(names[0]).append("`");
  } else if (names.size() == 2) {
    out.append("`").append(names[0]).append("` or `").append(names[1]).append("`");
  } else {
    out.append("one of ");
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) out.append(", ");
      out.append("`").append(names[i]).append("`");
    }
  }
  return out;
}

Error invalid_type(std::string_view found, std::string_view expected) {
  std::string m = "invalid type: ";
  m.append(found).append(", expected ").append(expected);
  return Error(std::move(m));
}

Error invalid_value(std::string_view found, std::string_view expected) {
  std::string m = "invalid value: ";
  m.append(found).append(", expected ").append(expected);
  return Error(std::move(m));
}

Error invalid_length(std::size_t length, std::string_view expected) {
  std::string m = "invalid length " + std::to_string(length) + ", expected ";
  m.append(expected);
  return Error(std::move(m));
}

// The key goes in uncut, unlike in duplicate_field, where it is text from the input.
Error missing_field(std::string_view key) {
  std::string m = "missing field `";
  m.append(key).append("`");
  return Error(std::move(m));
}

Error duplicate_field(std::string_view key) {
  std::string m = "duplicate field `";
  m.append(echoed(key)).append("`");
  return Error(std::move(m));
}

Error unknown_field(std::string_view key, std::span<const std::string_view> expected) {
  std::string m = "unknown field `";
  m.append(echoed(key)).append("`, ");
  if (expected.empty())
    m.append("there are no fields");
  else
    m.append("expected ").append(one_of(expected));
  return Error(std::move(m));
}

Error unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  std::string m = "unknown variant `";
  m.append(echoed(name)).append("`, ");
  if (expected.empty())
    m.append("there are no variants");
  else
    m.append("expected ").append(one_of(expected));
  return Error(std::move(m));
}

Error custom(std::string message) { return Error(std::move(message)); }

// Extends a description of a record with its element count, in the singular only for 1, so 0 reads
// as "with 0 elements".
std::string with_elements(std::string_view record_text, std::size_t n) {
  std::string out(record_text);
  out.append(n == 1 ? " with 1 element" : " with " + std::to_string(n) + " elements");
  return out;
}

std::string elements_in_sequence(std::size_t n) {
  return n == 1 ? "1 element in sequence" : std::to_string(n) + " elements in sequence";
}

}  // namespace messages
}  // namespace scrivanta::protocol::json
