// The streaming text source. Every operation mirrors the way a streaming reader consumes
// tokens, so that errors carry the position where they happen: syntax errors at the cursor
// (or one byte past it), type errors after the offending token, and the errors a record
// raises itself (missing, duplicate or unknown fields) after the record's closing bracket.

#include <cmath>
#include <limits>

#include "json/number_text.hpp"
#include "json/sources.hpp"
#include "json/tree_parser.hpp"
#include "json/value_parser.hpp"
#include "scrivanta/protocol/json/messages.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::protocol::json::detail {

namespace m = messages;

namespace {

Status fail(Error e) { return std::unexpected(std::move(e)); }

// Largest value an unsigned field of this width accepts. Widths not listed get the full 64-bit
// range.
std::uint64_t unsigned_max(Width w) {
  switch (w) {
    case Width::u8: return 0xFF;
    case Width::u16: return 0xFFFF;
    case Width::u32: return 0xFFFFFFFF;
    default: return std::numeric_limits<std::uint64_t>::max();
  }
}

// Looks at the first byte only: a lone "-" passes here and is left for scan_number to judge.
bool is_number_start(int c) { return c == '-' || (c >= '0' && c <= '9'); }

}  // namespace

// A number read for a number field: an integer within 64 bits, or a double.
struct TextSource::TypedNumber {
  // Tells which one of u, i and f was filled; the other two keep their zeros.
  enum class Kind { u64, i64, f64 } kind = Kind::u64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
};

// Hands out the elements of an array whose '[' is already eaten. Each call to next() deals with
// the separator and leaves the cursor at the element, then returns the shared source. The caller
// must read or skip exactly that one element before calling again, or the next call meets the
// wrong token.
class TextSeqAccess final : public SeqAccess {
 public:
  explicit TextSeqAccess(TextSource& src) : src_(src) {}
  std::expected<Source*, Error> next() override {
    Lexer& lx = src_.lx_;
    int c = lx.skip_ws();
    // The closing bracket is seen but not eaten; end_seq() eats it once the visitor has returned.
    if (c == ']') return nullptr;
    // A comma counts as a separator only after the first element. In "[,1]" the first call takes
    // the other branch and returns the source, and the element's own read then meets the comma.
    if (c == ',' && !first_) {
      lx.eat();
      c = lx.skip_ws();
    } else if (c >= 0) {
      if (!first_) return std::unexpected(lx.peek_error(Code::expected_list_comma_or_end));
      first_ = false;
    } else {
      return std::unexpected(lx.peek_error(Code::eof_list));
    }
    // A ']' with no comma before it has returned above, so this one follows a comma, as in "[1,]".
    if (c == ']') return std::unexpected(lx.peek_error(Code::trailing_comma));
    if (c < 0) return std::unexpected(lx.peek_error(Code::eof_value));
    return &src_;
  }

 private:
  TextSource& src_;
  bool first_ = true;
};

// Walks the entries of an object whose '{' is already eaten. The calls must alternate: next_key()
// up to the key's closing quote, value() over the colon, then one read or skip of the value
// through the returned source.
class TextMapAccess final : public MapAccess {
 public:
  explicit TextMapAccess(TextSource& src) : src_(src) {}
  std::expected<bool, Error> next_key(std::string& key) override {
    Lexer& lx = src_.lx_;
    int c = lx.skip_ws();
    // Left at the cursor for end_map(), as with arrays.
    if (c == '}') return false;
    if (c == ',' && !first_) {
      lx.eat();
      c = lx.skip_ws();
    } else if (c >= 0) {
      if (!first_) return std::unexpected(lx.peek_error(Code::expected_object_comma_or_end));
      first_ = false;
    } else {
      return std::unexpected(lx.peek_error(Code::eof_object));
    }
    if (c == '"') {
      lx.eat();
      Error err;
      if (!lx.parse_string(key, err)) return std::unexpected(std::move(err));
      return true;
    }
    if (c == '}') return std::unexpected(lx.peek_error(Code::trailing_comma));
    if (c < 0) return std::unexpected(lx.peek_error(Code::eof_value));
    // Reached by "{1:2}" and also by "{,": a key is required wherever an entry may start.
    return std::unexpected(lx.peek_error(Code::key_must_be_string));
  }
  std::expected<Source*, Error> value() override {
    SCRIVANTA_TRY(src_.object_colon());
    return &src_;
  }

 private:
  TextSource& src_;
  bool first_ = true;
};

// Text that ends before the colon is reported as an unfinished object, not as a missing colon.
Status TextSource::object_colon() {
  int c = lx_.skip_ws();
  if (c == ':') {
    lx_.eat();
    return {};
  }
  return fail(lx_.peek_error(c < 0 ? Code::eof_object : Code::expected_colon));
}

// Runs after the visitor, which may have stopped before the end of the array. If it took two
// elements of "[1,2,3]", the cursor is at the second comma: the comma is eaten, 3 is found, and
// the error is trailing_characters. With "[1,2,]" the ']' after the comma makes it trailing_comma.
Status TextSource::end_seq() {
  int c = lx_.skip_ws();
  if (c == ']') {
    lx_.eat();
    return {};
  }
  if (c == ',') {
    lx_.eat();
    int next = lx_.skip_ws();
    return fail(lx_.peek_error(next == ']' ? Code::trailing_comma : Code::trailing_characters));
  }
  return fail(lx_.peek_error(c < 0 ? Code::eof_list : Code::expected_list_comma_or_end));
}

Status TextSource::end_map() {
  int c = lx_.skip_ws();
  if (c == '}') {
    lx_.eat();
    return {};
  }
  // Unlike end_seq(), this does not look past the comma before choosing the error.
  if (c == ',') return fail(lx_.peek_error(Code::trailing_comma));
  return fail(lx_.peek_error(c < 0 ? Code::eof_object : Code::trailing_characters));
}

Status TextSource::end() {
  if (lx_.skip_ws() >= 0) return fail(lx_.peek_error(Code::trailing_characters));
  return {};
}

// The type error for the value at the cursor; the value's token is consumed first (for a
// scalar), so that the error points after it.
Error TextSource::peek_invalid_type(std::string_view expected) {
  Error err;
  // The callers have already skipped white space, so a peek is enough to see the value's first
  // byte.
  int c = lx_.peek();
  switch (c) {
    case 'n':
      lx_.eat();
      // A misspelt literal such as "nul" is a syntax error, and that takes precedence over the
      // type error. The same holds for the other tokens below.
      if (!lx_.parse_ident("ull", err)) return err;
      err = m::invalid_type(m::found_unit, expected);
      break;
    case 't':
      lx_.eat();
      if (!lx_.parse_ident("rue", err)) return err;
      err = m::invalid_type(m::found_bool(true), expected);
      break;
    case 'f':
      lx_.eat();
      if (!lx_.parse_ident("alse", err)) return err;
      err = m::invalid_type(m::found_bool(false), expected);
      break;
    case '"': {
      lx_.eat();
      std::string s;
      if (!lx_.parse_string(s, err)) return err;
      err = m::invalid_type(m::found_string(s), expected);
      break;
    }
    // Containers are not read through: the cursor stays at the bracket and the error is placed
    // there.
    case '[': err = m::invalid_type(m::found_seq, expected); break;
    case '{': err = m::invalid_type(m::found_map, expected); break;
    default:
      if (is_number_start(c)) {
        NumberToken t;
        if (!lx_.scan_number(t, err)) return err;
        // Filled only for an integer that fits 64 bits. For 1.5, 1e3 or a longer integer it stays
        // empty, and the message uses the general wording for a number.
        std::optional<std::string> found;
        if (t.integer_syntax) {
          if (t.text[0] == '-') {
            if (auto i = parse_i64_text(t.text)) found = m::found_signed(*i);
          } else if (auto u = parse_u64_text(t.text)) {
            found = m::found_unsigned(*u);
          }
        }
        err = m::invalid_type(found ? *found : std::string(m::found_number), expected);
        break;
      }
      // A byte that starts no value, such as '}', is a syntax error whatever type was expected.
      return lx_.peek_error(Code::expected_value);
  }
  lx_.fix(err);
  return err;
}

// Sorts a number into the narrowest fitting kind: 7 becomes u64, -7 becomes i64, and everything
// else becomes f64. That includes "-0", which keeps its sign only as a double, and integers too
// long for 64 bits, such as 18446744073709551616. Callers therefore see an i64 only for text that
// begins with a minus sign.
Status TextSource::read_typed_number(std::string_view expected, TypedNumber& out) {
  int c = lx_.skip_ws();
  if (c < 0) return fail(lx_.peek_error(Code::eof_value));
  if (!is_number_start(c)) return fail(peek_invalid_type(expected));
  NumberToken t;
  Error err;
  if (!lx_.scan_number(t, err)) return fail(std::move(err));
  if (t.integer_syntax) {
    if (t.text[0] != '-') {
      if (auto u = parse_u64_text(t.text)) {
        out.kind = TypedNumber::Kind::u64;
        out.u = *u;
        return {};
      }
    } else if (t.text != "-0") {
      if (auto i = parse_i64_text(t.text)) {
        out.kind = TypedNumber::Kind::i64;
        out.i = *i;
        return {};
      }
    }
  }
  out.kind = TypedNumber::Kind::f64;
  out.f = parse_double_text(t.text);
  // "1e400" converts to infinity and is refused here, so no infinity reaches a field.
  if (std::isinf(out.f)) return fail(lx_.error(Code::number_out_of_range));
  return {};
}

// Wrong size and wrong kind are told apart. For a u8 field, 300 exceeds 255 and -5 is negative, so
// both are invalid values, while 1.0 is an invalid type even though it is whole. out is written
// only on success.
Status TextSource::read_unsigned(Width w, std::uint64_t& out) {
  TypedNumber n;
  SCRIVANTA_TRY(read_typed_number(width_name(w), n));
  Status result;
  switch (n.kind) {
    case TypedNumber::Kind::u64:
      if (n.u > unsigned_max(w))
        result = fail(m::invalid_value(m::found_unsigned(n.u), width_name(w)));
      else
        out = n.u;
      break;
    case TypedNumber::Kind::i64: result = fail(m::invalid_value(m::found_signed(n.i), width_name(w))); break;
    case TypedNumber::Kind::f64: result = fail(m::invalid_type(m::found_float(n.f), width_name(w))); break;
  }
  return fixed(std::move(result));
}

Status TextSource::read_signed(Width w, std::int64_t& out) {
  TypedNumber n;
  SCRIVANTA_TRY(read_typed_number(width_name(w), n));
  // Only i32 narrows the range; any other width passed here is checked against the full 64-bit
  // range.
  const std::int64_t lo =
      w == Width::i32 ? std::numeric_limits<std::int32_t>::min() : std::numeric_limits<std::int64_t>::min();
  const std::int64_t hi =
      w == Width::i32 ? std::numeric_limits<std::int32_t>::max() : std::numeric_limits<std::int64_t>::max();
  Status result;
  switch (n.kind) {
    case TypedNumber::Kind::u64:
      // Compared as unsigned before the cast: a value above hi, such as 9223372036854775808 for a
      // 64-bit field, would otherwise turn negative.
      if (n.u > static_cast<std::uint64_t>(hi)) {
        result = fail(m::invalid_value(m::found_unsigned(n.u), width_name(w)));
      } else {
        out = static_cast<std::int64_t>(n.u);
      }
      break;
    case TypedNumber::Kind::i64:
      if (n.i < lo || n.i > hi)
        result = fail(m::invalid_value(m::found_signed(n.i), width_name(w)));
      else
        out = n.i;
      break;
    case TypedNumber::Kind::f64: result = fail(m::invalid_type(m::found_float(n.f), width_name(w))); break;
  }
  return fixed(std::move(result));
}

// Integers are accepted for a double field. Beyond 2^53 the conversion may round: 9007199254740993
// becomes 9007199254740992.
Status TextSource::read_f64(double& out) {
  TypedNumber n;
  SCRIVANTA_TRY(read_typed_number("f64", n));
  switch (n.kind) {
    case TypedNumber::Kind::u64: out = static_cast<double>(n.u); break;
    case TypedNumber::Kind::i64: out = static_cast<double>(n.i); break;
    case TypedNumber::Kind::f64: out = n.f; break;
  }
  return {};
}

Status TextSource::read_bool(bool& out) {
  int c = lx_.skip_ws();
  if (c < 0) return fail(lx_.peek_error(Code::eof_value));
  Error err;
  if (c == 't' || c == 'f') {
    lx_.eat();
    if (!lx_.parse_ident(c == 't' ? "rue" : "alse", err)) return fail(std::move(err));
    // c still holds the first letter, although the lexer has moved past the whole word.
    out = c == 't';
    return {};
  }
  return fail(peek_invalid_type("a boolean"));
}

// expected serves only as the wording of the type error.
Status TextSource::read_string(std::string& out, std::string_view expected) {
  int c = lx_.skip_ws();
  if (c < 0) return fail(lx_.peek_error(Code::eof_value));
  if (c != '"') return fail(peek_invalid_type(expected));
  lx_.eat();
  Error err;
  if (!lx_.parse_string(out, err)) return fail(std::move(err));
  return {};
}

Status TextSource::read_unit() {
  int c = lx_.skip_ws();
  if (c < 0) return fail(lx_.peek_error(Code::eof_value));
  if (c != 'n') return fail(peek_invalid_type("unit"));
  lx_.eat();
  Error err;
  if (!lx_.parse_ident("ull", err)) return fail(std::move(err));
  return {};
}

// Asks whether the value is null and consumes it only if so. On false just the white space is
// gone, so the caller can go on to read the value; the end of the text also gives false and is
// reported by that read.
std::expected<bool, Error> TextSource::read_null() {
  if (lx_.skip_ws() != 'n') return false;
  lx_.eat();
  Error err;
  if (!lx_.parse_ident("ull", err)) return std::unexpected(std::move(err));
  return true;
}

Status TextSource::seq_body(Visitor& v) {
  // The limit is hit when the count reaches zero, before the bracket is eaten. Starting from 3,
  // two containers may be open at once and the third is refused.
  if (--lx_.depth_left == 0) return fail(lx_.peek_error(Code::recursion_limit));
  lx_.eat();
  TextSeqAccess seq(*this);
  Status visited = v.visit_seq(seq);
  ++lx_.depth_left;
  // The end is read even if the visitor failed. When a record has read all its elements and then
  // raises its own error, the cursor is past the closing bracket by the time fixed() runs.
  Status ended = end_seq();
  // The visitor's error wins, since a failure to find the end is often just a result of its
  // stopping early.
  return fixed(!visited ? std::move(visited) : std::move(ended));
}

// Follows seq_body() step by step, with the same depth count and the same precedence of errors.
Status TextSource::map_body(Visitor& v) {
  if (--lx_.depth_left == 0) return fail(lx_.peek_error(Code::recursion_limit));
  lx_.eat();
  TextMapAccess map(*this);
  Status visited = v.visit_map(map);
  ++lx_.depth_left;
  Status ended = end_map();
  return fixed(!visited ? std::move(visited) : std::move(ended));
}

Status TextSource::read_seq(Visitor& v) {
  int c = lx_.skip_ws();
  if (c < 0) return fail(lx_.peek_error(Code::eof_value));
  if (c == '[') return seq_body(v);
  return fail(peek_invalid_type(v.expecting()));
}

Status TextSource::read_map(Visitor& v) {
  int c = lx_.skip_ws();
  if (c < 0) return fail(lx_.peek_error(Code::eof_value));
  if (c == '{') return map_body(v);
  return fail(peek_invalid_type(v.expecting()));
}

// A record may be written as an object or as an array; the visitor receives visit_map or visit_seq
// accordingly.
Status TextSource::read_struct(Visitor& v) {
  int c = lx_.skip_ws();
  if (c < 0) return fail(lx_.peek_error(Code::eof_value));
  if (c == '[') return seq_body(v);
  if (c == '{') return map_body(v);
  return fail(peek_invalid_type(v.expecting()));
}

// Lets the text decide which visit method is called. Scalars are consumed before the visit, so an
// error the visitor returns is completed after the token.
Status TextSource::read_any(Visitor& v) {
  int c = lx_.skip_ws();
  Error err;
  Status result;
  switch (c) {
    case -1: return fail(lx_.peek_error(Code::eof_value));
    case 'n':
      lx_.eat();
      if (!lx_.parse_ident("ull", err)) return fail(std::move(err));
      result = v.visit_unit();
      break;
    case 't':
    case 'f':
      lx_.eat();
      if (!lx_.parse_ident(c == 't' ? "rue" : "alse", err)) return fail(std::move(err));
      result = v.visit_bool(c == 't');
      break;
    case '"': {
      lx_.eat();
      std::string s;
      if (!lx_.parse_string(s, err)) return fail(std::move(err));
      result = v.visit_string(std::move(s));
      break;
    }
    // Containers return directly because the body functions already pass their errors through
    // fixed().
    case '[': return seq_body(v);
    case '{': return map_body(v);
    default: {
      if (!is_number_start(c)) return fail(lx_.peek_error(Code::expected_value));
      NumberToken t;
      if (!lx_.scan_number(t, err)) return fail(std::move(err));
      if (t.integer_syntax && t.text[0] != '-') {
        if (auto u = parse_u64_text(t.text)) {
          result = v.visit_u64(*u);
          break;
        }
      } else if (t.integer_syntax) {
        if (auto i = parse_i64_text(t.text)) {
          result = v.visit_i64(*i);
          break;
        }
      }
      // Reached by fractions, exponents and integers that do not fit 64 bits. The visitor gets the
      // number's text and decides what to do with it.
      result = v.visit_other_number(t.text);
      break;
    }
  }
  return fixed(std::move(result));
}

Status TextSource::read_identifier(NameVisitor& v) {
  std::string name;
  SCRIVANTA_TRY(read_string(name, "variant identifier"));
  // The closing quote has been read by now, so a name the visitor refuses is reported after it.
  return fixed(v.name(name));
}

// Accepts a variant as "name" or as {"name": null}. The object form must hold exactly one entry
// with a null value: after it only '}' is allowed, so a comma fails with expected_value.
Status TextSource::read_unit_enum(NameVisitor& v) {
  int c = lx_.skip_ws();
  if (c == '"') return read_identifier(v);
  if (c != '{') return fail(lx_.peek_error(c < 0 ? Code::eof_value : Code::expected_value));
  // The object form counts as one level of nesting, like any other container.
  if (--lx_.depth_left == 0) return fail(lx_.peek_error(Code::recursion_limit));
  lx_.eat();
  SCRIVANTA_TRY(read_identifier(v));
  SCRIVANTA_TRY(object_colon());
  SCRIVANTA_TRY(read_unit());
  ++lx_.depth_left;
  c = lx_.skip_ws();
  if (c == '}') {
    lx_.eat();
    return {};
  }
  return fail(lx_.error(c < 0 ? Code::eof_object : Code::expected_value));
}

// Builds the tree directly from the lexer, without going through a visitor.
Status TextSource::read_value(Value& out) {
  Error err;
  if (!parse_value_tree(lx_, out, err)) return fail(std::move(err));
  return {};
}

Status TextSource::read_content(Content& out) {
  TreeParser<ContentTree> parser(lx_);
  Error err;
  if (!parser.value(out, err)) return fail(std::move(err));
  return {};
}

// Passes over one value without building it, iteratively: open containers are kept on a
// stack of their brackets, so no nesting depth can exhaust the call stack.
Status TextSource::skip() {
  // Holds the brackets of the outer containers, one byte each. The innermost open container is in
  // enclosing while its next item is read, so the full nesting is stack plus enclosing. In
  // "[{"a":1},2]", reading the '{' pushes '[', and the matching '}' pops it again to go on with
  // ",2".
  std::string stack;
  char enclosing = 0;
  Error err;
  for (;;) {
    int c = lx_.skip_ws();
    char frame = 0;
    switch (c) {
      case -1: return fail(lx_.peek_error(Code::eof_value));
      case 'n':
        lx_.eat();
        if (!lx_.parse_ident("ull", err)) return fail(std::move(err));
        break;
      case 't':
        lx_.eat();
        if (!lx_.parse_ident("rue", err)) return fail(std::move(err));
        break;
      case 'f':
        lx_.eat();
        if (!lx_.parse_ident("alse", err)) return fail(std::move(err));
        break;
      case '"':
        lx_.eat();
        // The string is checked but not stored.
        if (!lx_.ignore_string(err)) return fail(std::move(err));
        break;
      case '[':
      case '{':
        // The container read so far becomes an outer one; the new bracket goes into frame and
        // reaches enclosing at the end of the round.
        if (enclosing) stack.push_back(enclosing);
        enclosing = 0;
        lx_.eat();
        frame = static_cast<char>(c);
        break;
      default: {
        if (!is_number_start(c)) return fail(lx_.peek_error(Code::expected_value));
        NumberToken t;
        if (!lx_.scan_number(t, err)) return fail(std::move(err));
        break;
      }
    }
    bool accept_comma;
    if (frame) {
      // Directly after an opening bracket there is no item yet, so a comma cannot separate
      // anything, but a closing bracket is fine.
      accept_comma = false;
    } else if (enclosing) {
      frame = enclosing;
      enclosing = 0;
      accept_comma = true;
    } else if (!stack.empty()) {
      frame = stack.back();
      stack.pop_back();
      accept_comma = true;
    } else {
      // A scalar with nothing open around it was the whole value.
      return {};
    }
    // One round for each container that closes here: in "[[1]]" both brackets are eaten in this
    // loop. It ends when another item follows or the outermost container is closed.
    for (;;) {
      c = lx_.skip_ws();
      if (c == ',' && accept_comma) {
        lx_.eat();
        break;
      }
      bool closes = (c == ']' && frame == '[') || (c == '}' && frame == '{');
      if (!closes) {
        if (c >= 0) {
          if (accept_comma) {
            return fail(
                lx_.peek_error(frame == '[' ? Code::expected_list_comma_or_end : Code::expected_object_comma_or_end));
          }
          // The first item of a container just opened; the cursor stays on it.
          break;
        }
        return fail(lx_.peek_error(frame == '[' ? Code::eof_list : Code::eof_object));
      }
      lx_.eat();
      // No outer container is left, so the value being skipped is complete.
      if (stack.empty()) return {};
      frame = stack.back();
      stack.pop_back();
      accept_comma = true;
    }
    // In an object the key and colon are passed here, so the outer loop again starts at a value.
    // After a comma this also refuses "{"a":1,}", because a '}' is not a key.
    if (frame == '{') {
      c = lx_.skip_ws();
      if (c != '"') return fail(lx_.peek_error(c < 0 ? Code::eof_object : Code::key_must_be_string));
      lx_.eat();
      if (!lx_.ignore_string(err)) return fail(std::move(err));
      c = lx_.skip_ws();
      if (c != ':') return fail(lx_.peek_error(c < 0 ? Code::eof_object : Code::expected_colon));
      lx_.eat();
    }
    enclosing = frame;
  }
}

}  // namespace scrivanta::protocol::json::detail
