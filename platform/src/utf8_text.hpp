#pragma once
// UTF-8 helpers shared by the platform sources: decoding one character, validity, Unicode
// white space and letter/number classes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace scrivanta::platform::utf8 {

struct Decoded {
  char32_t code_point;  // U+FFFD for an invalid sequence
  std::size_t length;   // bytes consumed, at least 1
  bool valid;
};

Decoded decode(std::string_view text, std::size_t at);
bool is_valid(std::string_view text);
// Invalid sequences replaced by U+FFFD.
std::string lossy(std::string_view text);
// The Unicode White_Space property.
bool is_white_space(char32_t c);
// Unicode letters and numbers (the Alphabetic and Numeric classes of the C.UTF-8 locale).
bool is_alphanumeric(char32_t c);
// Trims Unicode white space at both ends.
std::string_view trim(std::string_view text);

// ASCII letters and digits alone, whatever the locale says.
inline bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
inline bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace scrivanta::platform::utf8
