#pragma once
// The params records of the drafting-device methods and of the trust methods (forget, pairing,
// bond, host account, account match). Each reads from an object by member name (other members
// ignored) or from an array by position in the declared order; the reader's texts name the
// record, so every record that carries only a device id is a type of its own.

#include <optional>
#include <string>

#include "scrivanta/protocol/drafting_records.hpp"
#include "scrivanta/protocol/enums.hpp"
#include "scrivanta/protocol/json/type.hpp"

namespace scrivanta::ipc_server::devices {

namespace json = protocol::json;

struct DeviceStateRequest {
  std::string device_id;
};
struct DeviceStatsRequest {
  std::string device_id;
};
struct DeviceIdentityRequest {
  std::string device_id;
};
struct DeviceConfigGetRequest {
  std::string device_id;
};
struct DeviceConfigSetRequest {
  std::string device_id;
  protocol::DeviceConfigKey field = protocol::DeviceConfigKey::active_keyboard_layout;
  std::string value;  // always text, also for numbers and flags; the device decides what it takes
};
struct DeviceForgetRequest {
  std::string device_id;
};
struct DevicePairRequest {
  std::string device_id;
};
struct DeviceBondForgetRequest {
  std::string device_id;
};
struct HostAccountSetRequest {
  std::optional<std::string> email;  // missing or null: no account
};
struct AccountMatchRequest {
  std::string device_id;
  std::string email;  // passed to the device exactly as given
};

const json::Type& json_type(json::TypeTag<DeviceStateRequest>);
const json::Type& json_type(json::TypeTag<DeviceStatsRequest>);
const json::Type& json_type(json::TypeTag<DeviceIdentityRequest>);
const json::Type& json_type(json::TypeTag<DeviceConfigGetRequest>);
const json::Type& json_type(json::TypeTag<DeviceConfigSetRequest>);
const json::Type& json_type(json::TypeTag<DeviceForgetRequest>);
const json::Type& json_type(json::TypeTag<DevicePairRequest>);
const json::Type& json_type(json::TypeTag<DeviceBondForgetRequest>);
const json::Type& json_type(json::TypeTag<HostAccountSetRequest>);
const json::Type& json_type(json::TypeTag<AccountMatchRequest>);

}  // namespace scrivanta::ipc_server::devices
