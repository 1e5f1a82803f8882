/*
 * Gives a raw frame a readable endpoint name for debugging, or nothing when its header cannot be
 * decoded. Notification ids are looked up first, then the motor or the primary table, chosen by
 * whether either end of the frame is the motor node.
 */
#include "scrivanta/korrin_driver/command_builder/frame_naming.hpp"

#include <fmt/format.h>

#include "scrivanta/korrin_wire/endpoints.hpp"
#include "scrivanta/korrin_wire/frame.hpp"

namespace scrivanta::korrin_driver::command_builder {

namespace kw = korrin::wire;

std::optional<FrameEndpointName> debug_frame_endpoint_name(std::span<const std::uint8_t> frame) {
  auto header = kw::FrameHeader::decode(frame);
  if (!header) return std::nullopt;
  FrameEndpointName out;
  out.motor = header->dst == kw::kMotorNode || header->src == kw::kMotorNode;
  const std::uint16_t id = header->endpoint;
  if (auto notification = kw::notification_name(id)) {
    out.name = fmt::format("{} push", *notification);
    return out;
  }
  // Frames to and from the motor controller carry its own endpoint numbers.
  if (out.motor) {
    if (auto e = kw::motor_endpoint_from_u16(id)) {
      out.name = std::string(kw::name(*e));
      return out;
    }
  } else if (auto e = kw::primary_endpoint_from_u16(id)) {
    out.name = std::string(kw::name(*e));
    return out;
  }
  // An id without a name in the chosen table stays visible as hex: 26 becomes endpoint:0x001A.
  out.name = fmt::format("endpoint:0x{:04X}", id);
  return out;
}

}  // namespace scrivanta::korrin_driver::command_builder
