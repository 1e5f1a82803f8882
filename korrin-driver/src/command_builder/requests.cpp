/*
 * Builds complete request frames from an endpoint name and a JSON payload. The primary and motor
 * builders find the endpoint by name and set the destination node; build_request then reads the
 * JSON into a value of the endpoint's request type, encodes it and wraps the bytes in a frame. A
 * failure at one step becomes an InvokeError and ends the work.
 */
#include "scrivanta/korrin_driver/command_builder/requests.hpp"

#include <array>

#include <fmt/format.h>

#include "scrivanta/korrin_driver/command_builder/endpoint_registry.hpp"
#include "scrivanta/korrin_wire/codec.hpp"
#include "scrivanta/korrin_wire/endpoint_types.hpp"
#include "scrivanta/korrin_wire/endpoints.hpp"
#include "scrivanta/korrin_wire/frame.hpp"
#include "scrivanta/korrin_wire/json_request.hpp"

namespace scrivanta::korrin_driver::command_builder {

namespace kw = korrin::wire;

namespace {

// Every request frame built here carries this same number, so it does not tell one request from
// another.
constexpr std::uint32_t kExplorerSeq = 1;

template <class Endpoint>
std::expected<Bytes, InvokeError> build_request(Endpoint endpoint, std::uint32_t dst, std::string_view payload_json) {
  const kw::TypeDesc* type = kw::endpoint_types(endpoint).request;
  if (type == nullptr || type->make == nullptr) {
    return std::unexpected(InvokeError::marshal(fmt::format("body: {} has no request type", kw::name(endpoint))));
  }
  // Text and byte fields of the value are views into `payload_json`, which outlives the encoding.
  kw::ErasedValue value = type->make();
  if (auto read = kw::read_request_json(*type, payload_json, value.get()); !read) {
    return std::unexpected(payload_mismatch_from_json_error(read.error()));
  }
  auto payload = encode_payload(*type, value.get());
  if (!payload) return std::unexpected(std::move(payload.error()));
  return encode_request_frame(dst, kw::wire_id(endpoint), *payload);
}

}  // namespace

// The bytes are copied out of the local buffer before it goes away. Failures here start with
// "body:" and those of encode_request_frame with "frame:", which shows the stage that failed.
std::expected<Bytes, InvokeError> encode_payload(const kw::TypeDesc& type, const void* value) {
  std::array<std::uint8_t, kw::kExplorerFrameBufferSize> buffer{};
  auto written = kw::encode_described(type, value, buffer);
  if (!written) return std::unexpected(InvokeError::marshal(fmt::format("body: {}", kw::name(written.error()))));
  return Bytes(written->begin(), written->end());
}

std::expected<Bytes, InvokeError> encode_request_frame(std::uint32_t dst, std::uint16_t endpoint,
                                                       std::span<const std::uint8_t> payload) {
  const kw::FrameHeader header{dst, kw::kHostNode, endpoint, kExplorerSeq, kw::FrameKind::Request, payload};
  std::array<std::uint8_t, kw::kExplorerFrameBufferSize> buffer{};
  auto written = header.encode(buffer);
  if (!written) return std::unexpected(InvokeError::marshal(fmt::format("frame: {}", kw::name(written.error()))));
  return Bytes(written->begin(), written->end());
}

std::expected<Bytes, InvokeError> build_primary_request(std::string_view endpoint, std::string_view payload_json) {
  // Only values below kListedPrimaryEndpoints are tried, by exact name; an endpoint past that
  // limit is reported as unknown.
  for (std::size_t i = 0; i < kListedPrimaryEndpoints; ++i) {
    const auto e = static_cast<kw::PrimaryEndpoint>(i);
    if (kw::name(e) == endpoint) return build_request(e, kw::kPrimaryNode, payload_json);
  }
  return std::unexpected(InvokeError::unknown_endpoint(endpoint, Mcu::primary));
}

std::expected<Bytes, InvokeError> build_motor_request(std::string_view endpoint, std::string_view payload_json) {
  // Each index is cast straight to an endpoint, so this scan needs enum values that run from 0
  // without gaps.
  for (std::size_t i = 0; i < kw::kMotorEndpointCount; ++i) {
    const auto e = static_cast<kw::MotorEndpoint>(i);
    if (kw::name(e) == endpoint) return build_request(e, kw::kMotorNode, payload_json);
  }
  return std::unexpected(InvokeError::unknown_endpoint(endpoint, Mcu::motor));
}

}  // namespace scrivanta::korrin_driver::command_builder
