/*
 * Converts bytes to lowercase hex and back. Decoding accepts either letter case and stops at the
 * first fault, returning an error that message() can word.
 */
#include "scrivanta/protocol/hex.hpp"

#include <fmt/format.h>

#include "scrivanta/protocol/utf8_debug.hpp"

namespace scrivanta::protocol {

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The high half goes first: 0x3f becomes '3', then 'f'.
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

std::string hex_lower(std::string_view bytes) {
  return hex_lower(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string HexDecodeError::message() const {
  switch (kind) {
    case Kind::OddLength: return "hex string has odd length";
    case Kind::InvalidCharacter: return "invalid hex character: " + debug_quoted_char(character);
    case Kind::LengthExceeded: return fmt::format("hex string length {} exceeds the {}-character maximum", length, max);
  }
  // Reached just for a kind outside the enumerators.
  return {};
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::expected<std::vector<std::uint8_t>, HexDecodeError> hex_decode(std::string_view text) {
  // Checked before the parity and before reserving, so an overlong text costs no allocation.
  if (text.size() > kMaxHexTextLength) return std::unexpected(HexDecodeError::length_exceeded(text.size()));
  if (text.size() % 2 != 0) return std::unexpected(HexDecodeError::odd_length());
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_value(text[i]);
    // The cast keeps a byte of 0x80 or more from turning negative where char is signed.
    if (high < 0) return std::unexpected(HexDecodeError::invalid_character(static_cast<unsigned char>(text[i])));
    const int low = hex_value(text[i + 1]);
    if (low < 0) return std::unexpected(HexDecodeError::invalid_character(static_cast<unsigned char>(text[i + 1])));
    // The shift binds tighter than the or: "3F" gives 3 << 4 | 15, which is 63.
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return out;
}

}  // namespace scrivanta::protocol
