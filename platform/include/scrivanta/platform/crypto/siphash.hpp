#pragma once
// SipHash-1-3: the keyed 64-bit hash behind the crash-report fingerprints and the motor's
// command stamps. Not a message authentication code for anything that leaves the computer.

#include <cstdint>
#include <string_view>

namespace scrivanta::platform::crypto {

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data);
// The hash of the eight little-endian bytes of one 64-bit message.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::uint64_t message);

}  // namespace scrivanta::platform::crypto
