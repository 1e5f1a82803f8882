/*
 * Turns whitespace-separated hexadecimal text into bytes and bytes back into such text.
 */
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace korrin::wire::testing {

// Bytes need whitespace between them: "0A 1B" gives two, while "0A1B" is one token cut to its low
// byte, 1B.
inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::istringstream in{std::string(text)};
  std::string byte;
  while (in >> byte) out.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
  return out;
}

template <class Bytes>
std::string to_hex(const Bytes& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    // High nibble first, so 0x3A appends '3', then 'A'.
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace korrin::wire::testing
