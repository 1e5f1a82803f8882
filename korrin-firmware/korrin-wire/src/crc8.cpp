#include "scrivanta/korrin_wire/crc8.hpp"

namespace korrin::wire {

namespace {

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned reg = i;
    for (int bit = 0; bit < 8; ++bit) reg = (reg & 0x80) ? ((reg << 1) ^ 0x07) : (reg << 1);
    table[i] = static_cast<std::uint8_t>(reg);
  }
  return table;
}

// kSlices[k][x]: the register after byte x followed by k zero bytes. The CRC is linear, so eight
// bytes fold into one register with one dependent lookup instead of eight.
constexpr std::array<std::array<std::uint8_t, 256>, 8> make_slices() {
  std::array<std::array<std::uint8_t, 256>, 8> s{};
  s[0] = make_table();
  for (std::size_t k = 1; k < 8; ++k) {
    for (std::size_t x = 0; x < 256; ++x) s[k][x] = s[0][s[k - 1][x]];
  }
  return s;
}

constinit const std::array<std::array<std::uint8_t, 256>, 8> kSlices = make_slices();

}  // namespace

constinit const std::array<std::uint8_t, 256> kCrc8Table = make_table();

std::uint8_t crc8(std::span<const std::uint8_t> bytes, std::uint8_t crc) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  while (n >= 8) {
    crc = static_cast<std::uint8_t>(kSlices[7][crc ^ p[0]] ^ kSlices[6][p[1]] ^ kSlices[5][p[2]] ^ kSlices[4][p[3]] ^
                                    kSlices[3][p[4]] ^ kSlices[2][p[5]] ^ kSlices[1][p[6]] ^ kSlices[0][p[7]]);
    p += 8;
    n -= 8;
  }
  while (n--) crc = kCrc8Table[crc ^ *p++];
  return crc;
}

}  // namespace korrin::wire
