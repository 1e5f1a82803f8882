#pragma once
// Building explorer request frames from JSON: the endpoint found by its exact name, the payload
// text read as the endpoint's request type, encoded compactly with its CRC-8 in a 4096-byte
// buffer and framed host to controller (src 3, seq 1, kind request) in another.
//
//   auto frame = build_primary_request("KeyMatrixSubscribe", R"({"enable": true})");
//   // 01 03 2c 01 00 02 01 07 <frame CRC-8>

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "scrivanta/korrin_driver/command_builder/invoke_error.hpp"
#include "scrivanta/korrin_wire/type_desc.hpp"

namespace scrivanta::korrin_driver::command_builder {

using Bytes = std::vector<std::uint8_t>;

// The payload of a request value: its compact encoding and CRC-8; a full buffer is Marshal
// "body: SerializeBufferFull".
std::expected<Bytes, InvokeError> encode_payload(const korrin::wire::TypeDesc& type, const void* value);

// The request frame around an encoded payload; a frame that does not fit 4096 bytes is Marshal
// "frame: SerializeBufferFull".
std::expected<Bytes, InvokeError> encode_request_frame(std::uint32_t dst, std::uint16_t endpoint,
                                                       std::span<const std::uint8_t> payload);

// UnknownEndpoint for a name of no listed endpoint of the wire (compared byte for byte),
// PayloadMismatch with the JSON reader's text, Marshal for a body or frame too large.
std::expected<Bytes, InvokeError> build_primary_request(std::string_view endpoint, std::string_view payload_json);
std::expected<Bytes, InvokeError> build_motor_request(std::string_view endpoint, std::string_view payload_json);

}  // namespace scrivanta::korrin_driver::command_builder
