/*
 * Holds a table of byte streams and the results a frame reader must give on them, so that readers
 * which get their bytes in different ways are held to the same rules and the same error texts.
 * Small builders make the outcomes, and two padding helpers make header blocks of an exact size
 * for the 8192-byte bound. A test sends a case's input, closes the sending end and then asks its
 * reader once per outcome, in order. The close matters: without it an input that stops inside a
 * frame would leave the reader waiting instead of failing.
 */
#pragma once

// The frame-reading cases shared by the in-memory, socket and coroutine tests: each stream of bytes
// with the outcomes that successive read_frame calls give on it.

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "scrivanta/protocol/frame.hpp"

namespace scrivanta::protocol::testing {

// The kind has a meaning only for What::Error. For a body or an end it keeps its default, which
// the tests' comparison ignores, and the text of an end stays empty.
struct Expected {
  enum class What { Body, End, Error } what;
  std::string text;  // the body, or the error message
  FrameErrorKind kind = FrameErrorKind::InvalidData;
};

// An empty string here still means a frame with a zero-length body, which is a different outcome
// from end().
inline Expected body(std::string text) { return {Expected::What::Body, std::move(text)}; }
inline Expected end() { return {Expected::What::End, {}}; }
// For bytes that break the format, such as a bad length, a missing length line, a limit exceeded
// or malformed UTF-8.
inline Expected invalid(std::string message) {
  return {Expected::What::Error, std::move(message), FrameErrorKind::InvalidData};
}
// For a stream that closes inside a header block or before the announced body is complete.
inline Expected early(std::string message) {
  return {Expected::What::Error, std::move(message), FrameErrorKind::UnexpectedEof};
}

// The outcomes run up to the clean end or the error that finishes the stream, so a case covers its
// whole input and not just its first frame.
struct FrameCase {
  std::string name;
  // The cases build this from string literals, which stop at the first NUL, so an input containing
  // a NUL byte would need a string made with an explicit length.
  std::string input;
  std::vector<Expected> outcomes;  // an error is always the last
};

// Prints the name alone, since some inputs are thousands of bytes long.
inline std::ostream& operator<<(std::ostream& os, const FrameCase& c) { return os << c.name; }

// The length line must bring its own CR LF and be at least 7 bytes shorter than the total, as the
// unsigned subtraction below would wrap. With a total of 8192 and a 19-byte length line the filler
// is 8166 bytes, and 19 + 3 + 8166 + 4 gives 8192 again.
inline std::string header_block_of(std::size_t total, std::string_view length_line) {
  // A Content-Length line, one filler header line and the closing empty line, `total` bytes in all.
  std::string block(length_line);
  const std::size_t filler = total - block.size() - 2 /*closing CRLF*/ - 2 /*filler CRLF*/ - 3 /*"X: "*/;
  block += "X: " + std::string(filler, 'a') + "\r\n\r\n";
  return block;
}

// The total must be at least 20, the size with no blanks at all. For 8192 there are 8172 blanks:
// 15 + 8172 + 1 + 4.
inline std::string blank_padded_length_block(std::size_t total) {
  // "Content-Length:", blanks, "2" and the closing CR LF CR LF, `total` bytes in all: one line
  // reaching the header bound without a second header.
  const std::string head = "Content-Length:";
  return head + std::string(total - head.size() - 1 - 4, ' ') + "2\r\n\r\n";
}

// The table fixes these header rules. The name matches in any letter case but must run from the
// first byte of the line up to the colon. White space around the value is dropped, and one plus
// sign and leading zeros are accepted. The last length line wins, yet each is checked as its line
// is read, so 16777217 fails even if the next line never ends. A close between header lines is a
// clean end as long as no length line was seen; after one, or inside a line, it is an early end.
inline std::vector<FrameCase> frame_cases() {
  // Ends its own line but not the header block, so a case can add more header lines before the
  // closing empty line.
  const std::string cl2 = "Content-Length: 2\r\n";
  std::vector<FrameCase> cases = {
      {"simple", cl2 + "\r\n{}", {body("{}"), end()}},
      {"two_frames", cl2 + "\r\n{}Content-Length: 3\r\n\r\n[1]", {body("{}"), body("[1]"), end()}},
      {"name_in_capitals", "CONTENT-LENGTH: 2\r\n\r\n{}", {body("{}"), end()}},
      {"name_in_lower_case", "content-length: 2\r\n\r\n{}", {body("{}"), end()}},
      {"space_before_colon_ignored", "Content-Length : 2\r\n\r\n{}", {invalid("missing Content-Length")}},
      {"space_before_name_ignored", " Content-Length: 2\r\n\r\n{}", {invalid("missing Content-Length")}},
      {"other_name_at_offset_14_ignored", "Content-Lengtx: 2\r\n\r\n", {invalid("missing Content-Length")}},
      {"earlier_colon_ignored", "Content:Length: 2\r\n\r\n", {invalid("missing Content-Length")}},
      {"plus_sign", "Content-Length: +5\r\n\r\nhello", {body("hello"), end()}},
      {"leading_zeros", "Content-Length: 0005\r\n\r\nhello", {body("hello"), end()}},
      {"no_space_after_colon", "Content-Length:5\r\n\r\nhello", {body("hello"), end()}},
      {"blanks_and_tabs_around", "Content-Length: \t 5 \t\r\n\r\nhello", {body("hello"), end()}},
      {"unicode_white_space_around", "Content-Length:\u00a0\u30005\u2028\u0085\r\n\r\nhello", {body("hello"), end()}},
      {"vertical_tab_and_form_feed", "Content-Length:\v5\f\r\n\r\nhello", {body("hello"), end()}},
      {"empty_value",
       "Content-Length:\r\n\r\n",
       {invalid("invalid Content-Length: cannot parse integer from empty string")}},
      {"blank_value",
       "Content-Length:   \r\n\r\n",
       {invalid("invalid Content-Length: cannot parse integer from empty string")}},
      {"minus_sign", "Content-Length: -5\r\n\r\n", {invalid("invalid Content-Length: invalid digit found in string")}},
      {"lone_plus", "Content-Length: +\r\n\r\n", {invalid("invalid Content-Length: invalid digit found in string")}},
      {"lone_minus", "Content-Length: -\r\n\r\n", {invalid("invalid Content-Length: invalid digit found in string")}},
      {"letter_after_digits",
       "Content-Length: 5a\r\n\r\n",
       {invalid("invalid Content-Length: invalid digit found in string")}},
      {"hexadecimal",
       "Content-Length: 0x10\r\n\r\n",
       {invalid("invalid Content-Length: invalid digit found in string")}},
      {"two_plus_signs",
       "Content-Length: ++5\r\n\r\n",
       {invalid("invalid Content-Length: invalid digit found in string")}},
      {"inner_blank",
       "Content-Length: 1 2\r\n\r\n",
       {invalid("invalid Content-Length: invalid digit found in string")}},
      {"above_limit", "Content-Length: 16777217\r\n\r\n", {invalid("Content-Length exceeds maximum frame size")}},
      {"u64_max_is_above_limit",
       "Content-Length: 18446744073709551615\r\n\r\n",
       {invalid("Content-Length exceeds maximum frame size")}},
      {"u64_max_plus_one",
       "Content-Length: 18446744073709551616\r\n\r\n",
       {invalid("invalid Content-Length: number too large to fit in target type")}},
      {"twenty_nines",
       "Content-Length: 99999999999999999999\r\n\r\n",
       {invalid("invalid Content-Length: number too large to fit in target type")}},
      {"limit_checked_before_later_lines",
       "Content-Length: 16777217\r\nX: y",
       {invalid("Content-Length exceeds maximum frame size")}},
      {"later_length_wins", "Content-Length: 5\r\n" + cl2 + "\r\n{}", {body("{}"), end()}},
      {"bad_later_length_fails",
       cl2 + "Content-Length: x\r\n\r\n{}",
       {invalid("invalid Content-Length: invalid digit found in string")}},
      {"line_without_colon_ignored", "X-Thing\r\n" + cl2 + "\r\n{}", {body("{}"), end()}},
      {"other_headers_ignored", "Content-Type: application/json\r\n" + cl2 + "X: 1\r\n\r\n{}", {body("{}"), end()}},
      {"lone_cr_is_part_of_line", "X: a\rb\r\n" + cl2 + "\r\n{}", {body("{}"), end()}},
      {"cr_cr_lf_ends_line", "X: a\r\r\n" + cl2 + "\r\n{}", {body("{}"), end()}},
      {"lf_alone_never_ends_a_line", "Content-Length: 2\n\n{}", {early("EOF in headers")}},
      {"lf_alone_runs_into_limit",
       "Content-Length: 2\n\n" + std::string(9000, '\n'),
       {invalid("frame headers exceed maximum size")}},
      {"empty_stream", "", {end()}},
      {"close_after_other_headers", "X-A: b\r\nX-C: d\r\n", {end()}},
      {"close_inside_line", "Content-Len", {early("EOF in headers")}},
      {"close_after_cr", "X: y\r", {early("EOF in headers")}},
      {"close_after_length_line", cl2, {early("EOF in headers")}},
      {"close_after_frame_inside_next", cl2 + "\r\n{}Content", {body("{}"), early("EOF in headers")}},
      {"empty_line_only", "\r\n", {invalid("missing Content-Length")}},
      {"zero_length", "Content-Length: 0\r\n\r\n", {body(""), end()}},
      {"zero_length_then_frame", "Content-Length: 0\r\n\r\n" + cl2 + "\r\n{}", {body(""), body("{}"), end()}},
      {"body_shorter_than_announced", "Content-Length: 5\r\n\r\nab", {early("early eof")}},
      {"body_missing", "Content-Length: 5\r\n\r\n", {early("early eof")}},
      {"body_0xff", "Content-Length: 1\r\n\r\n\xff", {invalid("invalid utf-8 sequence of 1 bytes from index 0")}},
      {"body_truncated_sequence",
       "Content-Length: 3\r\n\r\na\xe2\x82",
       {invalid("incomplete utf-8 byte sequence from index 1")}},
      {"body_bad_third_byte",
       "Content-Length: 4\r\n\r\na\xe2\x82z",
       {invalid("invalid utf-8 sequence of 2 bytes from index 1")}},
      {"body_multibyte_ok",
       "Content-Length: 7\r\n\r\n\"\xc3\xa9\xe2\x82\xac\"",
       {body("\"\xc3\xa9\xe2\x82\xac\""), end()}},
      {"header_line_0xff", "X: \xff\r\n", {invalid("invalid utf-8 sequence of 1 bytes from index 3")}},
      // The line is checked without its CR LF, so a sequence cut short by the line end is incomplete.
      {"header_line_truncated", "X: \xe2\x82\r\n", {invalid("incomplete utf-8 byte sequence from index 3")}},
      {"header_line_bad_fourth_byte",
       "X: \xf0\x9f\x98z\r\n",
       {invalid("invalid utf-8 sequence of 3 bytes from index 3")}},
      {"header_line_surrogate",
       "Content-Length: \xed\xa0\x80\r\n",
       {invalid("invalid utf-8 sequence of 1 bytes from index 16")}},
      {"header_block_of_8192", header_block_of(8192, cl2) + "{}", {body("{}"), end()}},
      {"header_block_of_8193", header_block_of(8193, cl2) + "{}", {invalid("frame headers exceed maximum size")}},
      // The header block most clients write, read whole when it arrives whole: each of its
      // parts at the edge of what that reading takes.
      {"control_byte_where_the_hyphen_goes", "Content\rLength: 2\r\n\r\n{}", {invalid("missing Content-Length")}},
      {"control_byte_where_the_colon_goes", "Content-Length\x1a 2\r\n\r\n{}", {invalid("missing Content-Length")}},
      {"blanks_only_around_value", "Content-Length:  2  \r\n\r\n{}", {body("{}"), end()}},
      {"eight_digits_with_leading_zeros", "Content-Length: 00000002\r\n\r\n{}", {body("{}"), end()}},
      {"nine_digits_with_leading_zeros", "Content-Length: 000000002\r\n\r\n{}", {body("{}"), end()}},
      {"length_line_then_other_header", cl2 + "X: y\r\n\r\n{}", {body("{}"), end()}},
      {"length_line_then_cr_only", cl2 + "\r", {early("EOF in headers")}},
      {"length_line_then_lf_only", cl2 + "\n\r\n{}", {early("EOF in headers")}},
      {"blank_padded_block_of_8192", blank_padded_length_block(8192) + "{}", {body("{}"), end()}},
      {"blank_padded_block_of_8193",
       blank_padded_length_block(8193) + "{}",
       {invalid("frame headers exceed maximum size")}},
      {"header_limit_is_per_frame",
       header_block_of(8192, cl2) + "{}" + header_block_of(8192, cl2) + "[]",
       {body("{}"), body("[]"), end()}},
  };
  return cases;
}

}  // namespace scrivanta::protocol::testing
