#pragma once
// The params of the device actions (tallyglass.reset and .toggle, timer.toggle and the timer
// actions start, pause, reset, rehome and cycleMode): at most a device id, which names the
// keyboard the action goes to; without one the action takes the active keyboard.
//
//   // -32602 "device-action params: ..."
//   SCRIVANTA_CO_TRY(auto params, actions::DeviceActionParams::deserialize(request_params));
//   const std::optional<std::string>& device_id = params.device_id;
//
// Accepted forms: null; an object whose `device_id` is text or null (other members ignored); an
// array of no element or of one (text or null).

#include <expected>
#include <optional>
#include <string>

#include "scrivanta/protocol/json/value.hpp"
#include "scrivanta/protocol/jsonrpc.hpp"

namespace scrivanta::ipc_server::actions {

struct DeviceActionParams {
  // Absent (or null in the params): the action chooses the device.
  std::optional<std::string> device_id;

  static std::expected<DeviceActionParams, protocol::JsonRpcError> deserialize(const protocol::json::Value& params);

  friend bool operator==(const DeviceActionParams&, const DeviceActionParams&) = default;
};

}  // namespace scrivanta::ipc_server::actions
