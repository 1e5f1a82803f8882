#pragma once
// The endpoint a raw keyboard frame belongs to, as the developer frame stream shows it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace scrivanta::korrin_driver::command_builder {

struct FrameEndpointName {
  std::string name;
  bool motor = false;  // the frame is to or from the motor controller
  bool operator==(const FrameEndpointName&) const = default;
};

// Nothing for bytes that are no frame. Otherwise the motor flag (destination or source is node 2)
// and the name: "<NOTIFICATION> push" for the notification ids, the endpoint's enumerator name on
// its wire (motor frames from the motor table), or "endpoint:0x%04X" for an id of no endpoint.
std::optional<FrameEndpointName> debug_frame_endpoint_name(std::span<const std::uint8_t> frame);

}  // namespace scrivanta::korrin_driver::command_builder
