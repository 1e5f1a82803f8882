/*
 * Turns a keyboard's answer frame into a JSON value for an endpoint given by name. The frame is
 * decoded first, then the name is looked up among the endpoints of the chosen controller, and last
 * the payload is decoded and rendered through that endpoint's response type. Because of this
 * order, a frame that does not parse is reported as such even when the name is unknown too.
 */
#include "scrivanta/korrin_driver/command_builder/answers.hpp"

#include <fmt/format.h>

#include "scrivanta/korrin_driver/command_builder/endpoint_registry.hpp"
#include "scrivanta/korrin_wire/codec.hpp"
#include "scrivanta/korrin_wire/endpoint_types.hpp"
#include "scrivanta/korrin_wire/endpoints.hpp"
#include "scrivanta/korrin_wire/frame.hpp"
#include "scrivanta/korrin_wire/json_response.hpp"
#include "scrivanta/korrin_wire/remote_error_code.hpp"
#include "scrivanta/korrin_wire/wire_error.hpp"

namespace scrivanta::korrin_driver::command_builder {

namespace kw = korrin::wire;
namespace json = protocol::json;

namespace {

using Rendered = std::expected<json::Value, InvokeError>;

// The frame kind is tested before the endpoint id, so an error frame is reported with its remote
// code whichever endpoint it names.
template <class Endpoint>
Rendered render_response(Endpoint endpoint, const kw::FrameHeader& answer) {
  // A refusal or another endpoint's answer read as this endpoint's response would show a device
  // error, or someone else's data, as a successful answer.
  if (answer.kind == kw::FrameKind::Error) {
    return std::unexpected(InvokeError::response_decode(
        fmt::format("the keyboard answered with error {}", kw::RemoteErrorCode::decode(answer.payload).debug())));
  }
  if (answer.endpoint != kw::wire_id(endpoint)) {
    return std::unexpected(
        InvokeError::response_decode(fmt::format("the answer is for endpoint id {}, not {} (id {})", answer.endpoint,
                                                 kw::name(endpoint), kw::wire_id(endpoint))));
  }
  const kw::TypeDesc* type = kw::endpoint_types(endpoint).response;
  // Without make there is no value to decode into, so a description that lacks it is treated like
  // a missing one.
  if (type == nullptr || type->make == nullptr) {
    return std::unexpected(
        InvokeError::response_decode(fmt::format("response body: {} has no response type", kw::name(endpoint))));
  }
  // The value is erased, so nothing but the description says what it holds: make, decode_described
  // and to_json must all be given the same one.
  kw::ErasedValue value = type->make();
  if (auto decoded = kw::decode_described(*type, value.get(), answer.payload); !decoded) {
    return std::unexpected(InvokeError::response_decode(fmt::format("response body: {}", kw::name(decoded.error()))));
  }
  auto shown = kw::to_json(*type, value.get());
  if (!shown) return std::unexpected(response_decode_from_json_error(shown.error()));
  return std::move(*shown);
}

std::expected<kw::FrameHeader, InvokeError> decode_frame(std::span<const std::uint8_t> frame) {
  auto header = kw::FrameHeader::decode(frame);
  if (!header) {
    return std::unexpected(
        InvokeError::response_decode(fmt::format("frame did not parse: {}", kw::name(header.error()))));
  }
  return *header;
}

}  // namespace

Rendered render_primary_answer(std::string_view endpoint, std::span<const std::uint8_t> frame) {
  auto header = decode_frame(frame);
  if (!header) return std::unexpected(std::move(header.error()));
  // Casting the index relies on the listed endpoints being numbered from 0 without gaps. The bound
  // is the one build_primary_descriptors uses, so a name without a descriptor is unknown here as
  // well.
  for (std::size_t i = 0; i < kListedPrimaryEndpoints; ++i) {
    const auto e = static_cast<kw::PrimaryEndpoint>(i);
    if (kw::name(e) == endpoint) return render_response(e, *header);
  }
  return std::unexpected(InvokeError::unknown_endpoint(endpoint, Mcu::primary));
}

Rendered render_answer(Mcu mcu, std::string_view endpoint, std::span<const std::uint8_t> frame) {
  if (mcu == Mcu::primary) return render_primary_answer(endpoint, frame);
  auto header = decode_frame(frame);
  if (!header) return std::unexpected(std::move(header.error()));
  // The motor walk covers the same range as build_motor_descriptors; change the two together.
  for (std::size_t i = 0; i < kw::kMotorEndpointCount; ++i) {
    const auto e = static_cast<kw::MotorEndpoint>(i);
    if (kw::name(e) == endpoint) return render_response(e, *header);
  }
  return std::unexpected(InvokeError::unknown_endpoint(endpoint, Mcu::motor));
}

}  // namespace scrivanta::korrin_driver::command_builder
