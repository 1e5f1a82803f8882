#pragma once
// Byte fixtures of the endpoint explorer tests, written as the hexadecimal text a developer sees.
// Every check byte in them was computed independently of this code base (CRC-8, polynomial 0x07,
// initial value 0), so a fault in the codec's CRC shows as a mismatch.

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace scrivanta::korrin_driver::command_builder::testing {

inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::istringstream in{std::string(text)};
  std::string byte;
  while (in >> byte) out.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
  return out;
}

inline std::string spaced_hex(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace scrivanta::korrin_driver::command_builder::testing
