#pragma once
// Strict base64 (RFC 4648 section 4, the standard alphabet with "=" padding), as the signed
// firmware formats and the byte payloads of JSON messages carry it: the padding must be there and
// canonical, no white space or line break is allowed, and the unused bits of the last symbol must
// be zero, so every byte string has exactly one accepted text.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace scrivanta::protocol {

struct Base64Error {
  enum class Kind {
    InvalidLength,      // the length is not a multiple of four
    InvalidSymbol,      // a byte outside the alphabet (or "=" before the end)
    InvalidLastSymbol,  // the last symbol before the padding leaves bits set
    InvalidPadding,     // "=" where it does not belong, or three of them
  };
  Kind kind = Kind::InvalidLength;
  std::size_t offset = 0;
  std::uint8_t byte = 0;

  // "invalid input length", "invalid symbol 33 at offset 4", "invalid last symbol 66 at offset 3",
  // "invalid padding".
  std::string display() const;
  friend bool operator==(const Base64Error&, const Base64Error&) = default;
};

std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text);
std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace scrivanta::protocol
