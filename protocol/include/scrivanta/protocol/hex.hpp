#pragma once

// Hexadecimal text of raw bytes, as the developer methods carry device frames.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace scrivanta::protocol {

// Longest text hex_decode accepts, in characters (524288 decoded bytes).
inline constexpr std::size_t kMaxHexTextLength = 1048576;

// Two characters from "0123456789abcdef" per byte, high half first; no separators, no prefix.
std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::string_view bytes);

struct HexDecodeError {
  enum class Kind { OddLength, InvalidCharacter, LengthExceeded };

  Kind kind = Kind::OddLength;
  // InvalidCharacter: the first byte that is not a hexadecimal digit, as the character with that
  // code point.
  char32_t character = 0;
  // LengthExceeded: the text's length and the maximum.
  std::size_t length = 0;
  std::size_t max = kMaxHexTextLength;

  static HexDecodeError odd_length() { return {Kind::OddLength}; }
  static HexDecodeError invalid_character(char32_t c) { return {Kind::InvalidCharacter, c}; }
  static HexDecodeError length_exceeded(std::size_t len) { return {Kind::LengthExceeded, 0, len, kMaxHexTextLength}; }

  // "hex string has odd length", "invalid hex character: 'g'",
  // "hex string length <n> exceeds the 1048576-character maximum".
  std::string message() const;
  bool operator==(const HexDecodeError&) const = default;
};

// Decodes pairs of hexadecimal digits (either case) into bytes. No white space, separator or "0x"
// prefix is accepted. The length is checked before the content.
std::expected<std::vector<std::uint8_t>, HexDecodeError> hex_decode(std::string_view text);

}  // namespace scrivanta::protocol
