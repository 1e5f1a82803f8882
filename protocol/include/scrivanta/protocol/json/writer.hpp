#pragma once
// JSON text output.
//
// Two ways to write:
// - a Value as text: `to_text(v)` (compact) or `to_pretty_text(v)`; object keys come out in
//   byte order because the Value keeps them so;
// - a token writer, `TextWriter`, that typed writers (json/type.hpp) drive member by member
//   in their declared order, compact or pretty (two-space indentation, "key": value).
//
// Strings escape only the quotation mark, the backslash and the control characters below
// U+0020 (\b \f \n \r \t, others as \u00xx in lower-case hex); everything else, non-ASCII
// included, is written as is. Numbers are written as their text; doubles in the shortest
// round-trip form with a decimal point or an exponent ("5.0", "0.1", "1e21"), and a
// non-finite double as null.
//
//   TextWriter w(TextWriter::Style::pretty);
//   w.begin_object();
//   w.key("name"); w.string("Korrin");
//   w.key("layers"); w.begin_array(); w.unsigned_integer(0); w.end_array();
//   w.end_object();
//   std::string text = w.take();   // "{\n  \"name\": \"Korrin\",\n  \"layers\": [\n    0\n  ]\n}"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "scrivanta/protocol/json/value.hpp"

namespace scrivanta::protocol::json {

// Appends `s` as a JSON string literal (with the quotes).
void append_quoted(std::string& out, std::string_view s);
// The bytes append_quoted adds for `s`, worked out without writing them.
std::size_t quoted_size(std::string_view s);
// Appends the shortest round-trip form of a finite double ("5.0", "1e21"); null otherwise.
void append_double(std::string& out, double d);

class TextWriter {
 public:
  enum class Style { compact, pretty };
  explicit TextWriter(Style style = Style::compact) : style_(style) {}

  void begin_object();
  void key(std::string_view name);
  void end_object();
  void begin_array();
  void end_array();

  void null();
  void boolean(bool b);
  void unsigned_integer(std::uint64_t u);
  void signed_integer(std::int64_t i);
  void floating(double d);
  void number(const Number& n);
  void string(std::string_view s);
  void value(const Value& v);

  Style style() const { return style_; }
  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }
  // Makes room for a text of about `size` bytes, so that writing a large document grows the text
  // once rather than by doubling.
  void reserve(std::size_t size) { out_.reserve(size); }

 private:
  void before_value();
  void new_line();

  Style style_;
  std::string out_;
  // One entry per open container: whether it has a member yet.
  std::vector<bool> has_member_;
  bool after_key_ = false;
};

std::string to_text(const Value& v);
std::string to_pretty_text(const Value& v);
void append_text(std::string& out, const Value& v);

}  // namespace scrivanta::protocol::json
