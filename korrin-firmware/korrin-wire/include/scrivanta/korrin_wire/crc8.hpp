#pragma once

// CRC-8/SMBUS (poly 0x07, init 0x00, no reflection, no final XOR), table driven.

#include <array>
#include <cstdint>
#include <span>

namespace korrin::wire {

extern const std::array<std::uint8_t, 256> kCrc8Table;

inline std::uint8_t crc8_update(std::uint8_t crc, std::uint8_t byte) { return kCrc8Table[crc ^ byte]; }

// CRC of the bytes, continuing from `crc` (0x00 for a fresh computation).
std::uint8_t crc8(std::span<const std::uint8_t> bytes, std::uint8_t crc = 0);

}  // namespace korrin::wire
