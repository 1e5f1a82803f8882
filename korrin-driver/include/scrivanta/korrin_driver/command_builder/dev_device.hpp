#pragma once
// What the development keyboard answers to a raw frame: the answer frame a real keyboard would
// send for the few endpoints it simulates (Echo and Version on both wires, Battery on the
// primary), or a text that tells why it cannot answer. Remembers nothing.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace scrivanta::korrin_driver::command_builder {

// The request frame's bytes (no COBS stuffing, no delimiter) to the answer frame's bytes. A dst of
// 2 addresses the motor controller; any other dst the primary one.
std::expected<std::vector<std::uint8_t>, std::string> simulate_device_answer(std::span<const std::uint8_t> request);

}  // namespace scrivanta::korrin_driver::command_builder
