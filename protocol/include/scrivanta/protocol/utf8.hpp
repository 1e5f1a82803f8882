#pragma once

// UTF-8 validation with the decoder's error texts, and trimming of Unicode white space.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace scrivanta::protocol {

// Where and how a byte sequence stops being UTF-8.
struct Utf8Error {
  // Offset of the first byte that does not belong to a valid sequence; everything before it is valid.
  std::size_t valid_up_to = 0;
  // Length of the invalid sequence starting at valid_up_to; none when the input ended in the middle
  // of a sequence that could still have been completed.
  std::optional<std::size_t> error_len;

  // "invalid utf-8 sequence of <n> bytes from index <i>" or
  // "incomplete utf-8 byte sequence from index <i>".
  std::string message() const;
  bool operator==(const Utf8Error&) const = default;
};

// Checks that the bytes are UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
// Returns the first error, or none when the whole input is valid.
std::optional<Utf8Error> validate_utf8(std::span<const std::uint8_t> bytes);
std::optional<Utf8Error> validate_utf8(std::string_view bytes);

// True for every character with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// Remove White_Space characters from the start, the end or both ends. A byte that does not start a
// valid UTF-8 sequence stops the trimming; nothing else about the text is checked.
std::string_view trim_unicode_white_space_start(std::string_view text);
std::string_view trim_unicode_white_space_end(std::string_view text);
std::string_view trim_unicode_white_space(std::string_view text);

// Decodes the character at the start of the text: its scalar value and its length in bytes; none
// when the text does not start with a complete valid sequence.
std::optional<std::pair<char32_t, std::size_t>> decode_utf8_char(std::string_view text);

// Number of Unicode scalar values in valid UTF-8 text.
std::size_t utf8_char_count(std::string_view text);

// Appends the UTF-8 encoding of a scalar value.
void append_utf8(std::string& out, char32_t c);

// The text with A-Z lower-cased; every other byte stays as it is.
std::string ascii_lower(std::string_view text);
// Whether the two texts are equal once A-Z are lower-cased (header names, schemes, tokens).
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b);

}  // namespace scrivanta::protocol
