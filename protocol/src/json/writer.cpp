#include "scrivanta/protocol/json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "json/number_text.hpp"

namespace scrivanta::protocol::json {

namespace {

// 0 = written as is; otherwise the escape letter ('u' = \u00xx).
constexpr char escape_for(unsigned char c) {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    default: return c < 0x20 ? 'u' : 0;
  }
}

struct EscapeTable {
  char e[256];
  constexpr EscapeTable() : e{} {
    for (int i = 0; i < 256; ++i) e[i] = escape_for(static_cast<unsigned char>(i));
  }
};
constexpr EscapeTable kEscape;

// Whether any of the eight bytes in `w` needs an escape: a control byte, '"' or '\\'. Bytes from
// 0x80 up (the parts of UTF-8 sequences) never do.
constexpr bool word_needs_escape(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  // The high bit of a byte below 0x20 (or equal to 0 after the XOR) survives; exact for "any".
  const auto below = [](std::uint64_t v, std::uint64_t n) { return (v - kOnes * n) & ~v & kHighs; };
  return (below(w, 0x20) | below(w ^ (kOnes * '"'), 1) | below(w ^ (kOnes * '\\'), 1)) != 0;
}

// The offset of the first byte of s[from..] that needs an escape, or s.size(). Long strings (the
// base64 of a proxied answer) are nearly all plain: they are read a word at a time.
std::size_t next_escape(std::string_view s, std::size_t from) {
  std::size_t n = from;
  for (; n + 8 <= s.size(); n += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + n, 8);
    if (word_needs_escape(w)) break;
  }
  while (n < s.size() && kEscape.e[static_cast<unsigned char>(s[n])] == 0) ++n;
  return n;
}

// The length of the start of `s` that is written as it stands.
std::size_t plain_prefix(std::string_view s) { return next_escape(s, 0); }

// Grows `out` for a quoted string that takes it to `size` bytes. After a long one (the base64 of
// a proxied answer) it keeps room for the rest of the text: grown to its exact size, the text
// would be copied once more, to twice its size, by the closing brace after the string.
void make_room(std::string& out, std::size_t size, std::string_view s) {
  if (size <= out.capacity()) return;
  constexpr std::size_t kLong = 1024;
  out.reserve(s.size() < kLong ? size : size + size / 16 + 256);
}

void append_value(std::string& out, const Value& v);

void append_array(std::string& out, const Array& a) {
  out.push_back('[');
  bool first = true;
  for (const Value& item : a) {
    if (!first) out.push_back(',');
    first = false;
    append_value(out, item);
  }
  out.push_back(']');
}

void append_object(std::string& out, const Object& o) {
  out.push_back('{');
  bool first = true;
  for (const Member& m : o) {
    if (!first) out.push_back(',');
    first = false;
    append_quoted(out, m.key);
    out.push_back(':');
    append_value(out, m.value);
  }
  out.push_back('}');
}

void append_value(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::null: out.append("null"); break;
    case Kind::boolean: out.append(*v.as_bool() ? "true" : "false"); break;
    case Kind::number: out.append(v.as_number()->text()); break;
    case Kind::string: append_quoted(out, *v.as_string()); break;
    case Kind::array: append_array(out, *v.as_array()); break;
    case Kind::object: append_object(out, *v.as_object()); break;
  }
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
  const char* p = s.data() + plain_prefix(s);
  const char* end = s.data() + s.size();
  if (p == end) {
    // Nearly every string (every member name) needs no escape: one copy between its quotes.
    // The size is worked out here: libstdc++ 12 hands the callback the grown capacity instead.
    const std::size_t at = out.size();
    const std::size_t size = at + s.size() + 2;
    make_room(out, size, s);
    out.resize_and_overwrite(size, [&](char* buf, std::size_t) {
      buf[at] = '"';
      if (!s.empty()) std::memcpy(buf + at + 1, s.data(), s.size());
      buf[size - 1] = '"';
      return size;
    });
    return;
  }
  make_room(out, out.size() + s.size() + 2, s);
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t at = static_cast<std::size_t>(p - s.data()); at < s.size(); at = next_escape(s, run)) {
    out.append(s.data() + run, at - run);
    out.push_back('\\');
    const unsigned char c = static_cast<unsigned char>(s[at]);
    const char e = kEscape.e[c];
    if (e == 'u') {
      static constexpr char hex[] = "0123456789abcdef";
      char buf[5] = {'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
      out.append(buf, 5);
    } else {
      out.push_back(e);
    }
    run = at + 1;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

std::size_t quoted_size(std::string_view s) {
  std::size_t size = s.size() + 2;
  for (std::size_t i = plain_prefix(s); i < s.size(); i = next_escape(s, i + 1)) {
    size += kEscape.e[static_cast<unsigned char>(s[i])] == 'u' ? 5 : 1;
  }
  return size;
}

void append_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  detail::append_shortest_double(out, d);
}

// ---- TextWriter ----

void TextWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_member_.empty()) return;
  if (has_member_.back()) out_.push_back(',');
  has_member_.back() = true;
  if (style_ == Style::pretty) new_line();
}

void TextWriter::new_line() {
  // A line feed and the indentation of the open containers, from one run of blanks while it is
  // deep enough (it nearly always is).
  static constexpr std::string_view kIndent =
      "\n                                                                "
      "                                                                ";
  const std::size_t width = 1 + has_member_.size() * 2;
  if (width <= kIndent.size()) {
    out_.append(kIndent.data(), width);
  } else {
    out_.push_back('\n');
    out_.append(width - 1, ' ');
  }
}

void TextWriter::begin_object() {
  before_value();
  out_.push_back('{');
  has_member_.push_back(false);
}

void TextWriter::key(std::string_view name) {
  if (after_key_ || has_member_.empty() || plain_prefix(name) != name.size()) {
    before_value();
    append_quoted(out_, name);
    out_.append(style_ == Style::pretty ? ": " : ":");
    after_key_ = true;
    return;
  }
  // A member of an open object, with a name that needs no escape (nearly every one): the comma,
  // the line and indentation, the quoted name and the colon go on in one step.
  const bool comma = has_member_.back();
  has_member_.back() = true;
  const bool pretty = style_ == Style::pretty;
  const std::size_t indent = pretty ? has_member_.size() * 2 : 0;
  const std::size_t at = out_.size();
  const std::size_t size = at + comma + (pretty ? 1 + indent : 0) + name.size() + (pretty ? 4 : 3);
  out_.resize_and_overwrite(size, [&](char* buf, std::size_t) {
    char* w = buf + at;
    if (comma) *w++ = ',';
    if (pretty) {
      *w++ = '\n';
      std::memset(w, ' ', indent);
      w += indent;
    }
    *w++ = '"';
    for (char c : name) *w++ = c;
    *w++ = '"';
    *w++ = ':';
    if (pretty) *w++ = ' ';
    return size;
  });
  after_key_ = true;
}

void TextWriter::end_object() {
  bool had = has_member_.back();
  has_member_.pop_back();
  if (had && style_ == Style::pretty) new_line();
  out_.push_back('}');
}

void TextWriter::begin_array() {
  before_value();
  out_.push_back('[');
  has_member_.push_back(false);
}

void TextWriter::end_array() {
  bool had = has_member_.back();
  has_member_.pop_back();
  if (had && style_ == Style::pretty) new_line();
  out_.push_back(']');
}

void TextWriter::null() {
  before_value();
  out_.append("null");
}

void TextWriter::boolean(bool b) {
  before_value();
  out_.append(b ? "true" : "false");
}

void TextWriter::unsigned_integer(std::uint64_t u) {
  before_value();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, u);
  (void)ec;
  out_.append(buf, end);
}

void TextWriter::signed_integer(std::int64_t i) {
  before_value();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, i);
  (void)ec;
  out_.append(buf, end);
}

void TextWriter::floating(double d) {
  before_value();
  append_double(out_, d);
}

void TextWriter::number(const Number& n) {
  before_value();
  out_.append(n.text());
}

void TextWriter::string(std::string_view s) {
  before_value();
  append_quoted(out_, s);
}

void TextWriter::value(const Value& v) {
  if (style_ == Style::compact) {
    before_value();
    append_value(out_, v);
    return;
  }
  switch (v.kind()) {
    case Kind::array:
      begin_array();
      for (const Value& item : *v.as_array()) value(item);
      end_array();
      break;
    case Kind::object:
      begin_object();
      for (const Member& m : *v.as_object()) {
        key(m.key);
        value(m.value);
      }
      end_object();
      break;
    default:
      before_value();
      append_value(out_, v);
      break;
  }
}

std::string to_text(const Value& v) {
  std::string out;
  append_value(out, v);
  return out;
}

void append_text(std::string& out, const Value& v) { append_value(out, v); }

std::string to_pretty_text(const Value& v) {
  TextWriter w(TextWriter::Style::pretty);
  w.value(v);
  return w.take();
}

}  // namespace scrivanta::protocol::json
