#pragma once
// The answers the developer keyboard gives to raw debug frames: what a real keyboard would send
// back for the few endpoints it can fake (Echo and Version on both wires, Battery on the
// primary), or a text that tells why it cannot answer.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace scrivanta::plexod::devices {

// The request frame's bytes (no COBS stuffing, no delimiter) to the answer frame's bytes. A dst
// of 2 addresses the motor controller; any other dst the primary. Remembers nothing.
std::expected<std::vector<std::uint8_t>, std::string> simulate_device_answer(std::span<const std::uint8_t> request);

}  // namespace scrivanta::plexod::devices
