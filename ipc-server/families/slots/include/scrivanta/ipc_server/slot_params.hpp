#pragma once
// The params of the device.slots.* calls. Each is read from an object by member name (other
// members ignored) or from an array by position; the reader's texts name the record ("expected
// struct SlotsPairRequest with 2 elements"), so every method has a record of its own.

#include <cstdint>
#include <string>

#include "scrivanta/protocol/enums.hpp"
#include "scrivanta/protocol/json/type.hpp"

namespace scrivanta::ipc_server::slots {

namespace json = protocol::json;

struct SlotsListRequest {
  std::string device_id;
};
struct SlotsPairRequest {
  std::string device_id;
  std::uint8_t slot_index = 0;
};
struct SlotsRenameRequest {
  std::string device_id;
  std::uint8_t slot_index = 0;
  std::string host_name;
};
struct SlotsUnpairRequest {
  std::string device_id;
  std::uint8_t slot_index = 0;
};
struct SlotsActivateRequest {
  std::string device_id;
  std::uint8_t slot_index = 0;
};
struct SlotsSetProfileRequest {
  std::string device_id;
  std::uint8_t slot_index = 0;
  protocol::OsProfile os_profile = protocol::OsProfile::unset;
};

const json::Type& json_type(json::TypeTag<SlotsListRequest>);
const json::Type& json_type(json::TypeTag<SlotsPairRequest>);
const json::Type& json_type(json::TypeTag<SlotsRenameRequest>);
const json::Type& json_type(json::TypeTag<SlotsUnpairRequest>);
const json::Type& json_type(json::TypeTag<SlotsActivateRequest>);
const json::Type& json_type(json::TypeTag<SlotsSetProfileRequest>);

}  // namespace scrivanta::ipc_server::slots
