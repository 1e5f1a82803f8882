#pragma once
// The byte-level scanner of JSON text shared by the tree parser (text to Value or Content)
// and the streaming typed reader. It keeps one cursor; errors are made at the cursor
// (`error`) or one byte past it (`peek_error`), and their line and column are worked out
// only when an error is made: line = 1 + newlines before the point, column = bytes since the
// last newline.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "scrivanta/protocol/json/error.hpp"

namespace scrivanta::protocol::json::detail {

enum class Code : std::uint8_t {
  eof_list,
  eof_object,
  eof_string,
  eof_value,
  expected_colon,
  expected_list_comma_or_end,
  expected_object_comma_or_end,
  expected_ident,
  expected_value,
  expected_quote,
  invalid_escape,
  invalid_number,
  number_out_of_range,
  invalid_unicode,
  control_character,
  key_must_be_string,
  lone_leading_surrogate,
  trailing_comma,
  trailing_characters,
  unexpected_end_of_hex_escape,
  recursion_limit,
};

const char* code_message(Code code);

// True when the n bytes are well-formed UTF-8.
bool valid_utf8(const unsigned char* p, std::size_t n);

inline constexpr int kDepthLimit = 128;

// A scanned number: its text and whether it has a fraction or an exponent.
struct NumberToken {
  std::string_view text;
  bool integer_syntax = true;
};

class Lexer {
 public:
  explicit Lexer(std::string_view text) : p_(text.data()), n_(text.size()) {}

  std::size_t index() const { return i_; }
  const char* data() const { return p_; }
  // Moves the cursor (for readers that scan ahead on their own and hand back).
  void seek(std::size_t index) { i_ = index; }
  std::size_t size() const { return n_; }
  bool at_end() const { return i_ >= n_; }
  int peek() const { return i_ < n_ ? static_cast<unsigned char>(p_[i_]) : -1; }
  void eat() { ++i_; }

  // Skips white space; returns the next byte (not consumed) or -1 at the end.
  int skip_ws() {
    while (i_ < n_) {
      char c = p_[i_];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++i_;
        continue;
      }
      return static_cast<unsigned char>(c);
    }
    return -1;
  }

  Error error(Code code) const { return error_at(code_message(code), i_); }
  Error peek_error(Code code) const { return error_at(code_message(code), i_ < n_ ? i_ + 1 : n_); }
  Error error_at(std::string message, std::size_t index) const;
  // Gives an error without a position the position of the cursor.
  void fix(Error& e) const;

  // Reads the rest of an identifier after its first byte ("ull" of null).
  bool parse_ident(const char* rest, Error& err);
  // After the opening quote: reads the string's text into `out`, checking escapes and
  // UTF-8 (invalid UTF-8 fails once the closing quote is consumed).
  bool parse_string(std::string& out, Error& err);
  // After the opening quote: when the string holds only printable ASCII and no escape (as the
  // names and keys of nearly every message do), sets `out` to its text in place and moves past
  // the closing quote; otherwise returns false with the cursor where it was, for parse_string.
  bool plain_ascii_string(std::string_view& out);
  // After the opening quote: passes over the string, checking escapes only.
  bool ignore_string(Error& err);
  // At '-' or a digit: scans one number by the JSON grammar.
  bool scan_number(NumberToken& out, Error& err);

  int depth_left = kDepthLimit;
  // Set when a tree read through this lexer passed its budget (json/tree_budget.hpp): the text is
  // refused as it stands, whichever way it is read.
  bool over_budget = false;

 private:
  bool parse_escape(std::string& out, Error& err);
  bool decode_hex(std::uint32_t& out, Error& err);

  const char* p_;
  std::size_t n_;
  std::size_t i_ = 0;
};

}  // namespace scrivanta::protocol::json::detail
