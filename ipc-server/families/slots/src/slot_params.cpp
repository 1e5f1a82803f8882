/*
 * Describes how the JSON parameters of each slot method map onto its request struct. The tag type
 * selects the overload, and each description is a function-local static, built once on first use
 * and then shared by reference.
 */
#include "scrivanta/ipc_server/slot_params.hpp"

namespace scrivanta::ipc_server::slots {

const json::Type& json_type(json::TypeTag<SlotsListRequest>) {
  static const json::RecordType type =
      json::record<SlotsListRequest>("SlotsListRequest").field("device_id", &SlotsListRequest::device_id);
  return type;
}

// Only the shape is described here. That the slot must lie within 1..3 is checked by pair_slot.
const json::Type& json_type(json::TypeTag<SlotsPairRequest>) {
  static const json::RecordType type = json::record<SlotsPairRequest>("SlotsPairRequest")
                                           .field("device_id", &SlotsPairRequest::device_id)
                                           .field("slot_index", &SlotsPairRequest::slot_index);
  return type;
}

// No length limit is set on host_name here; rename_slot refuses names above its byte limit.
const json::Type& json_type(json::TypeTag<SlotsRenameRequest>) {
  static const json::RecordType type = json::record<SlotsRenameRequest>("SlotsRenameRequest")
                                           .field("device_id", &SlotsRenameRequest::device_id)
                                           .field("slot_index", &SlotsRenameRequest::slot_index)
                                           .field("host_name", &SlotsRenameRequest::host_name);
  return type;
}

// Has the same fields as the pair and activate requests but stays a type of its own, so each
// method can grow separately.
const json::Type& json_type(json::TypeTag<SlotsUnpairRequest>) {
  static const json::RecordType type = json::record<SlotsUnpairRequest>("SlotsUnpairRequest")
                                           .field("device_id", &SlotsUnpairRequest::device_id)
                                           .field("slot_index", &SlotsUnpairRequest::slot_index);
  return type;
}

const json::Type& json_type(json::TypeTag<SlotsActivateRequest>) {
  static const json::RecordType type = json::record<SlotsActivateRequest>("SlotsActivateRequest")
                                           .field("device_id", &SlotsActivateRequest::device_id)
                                           .field("slot_index", &SlotsActivateRequest::slot_index);
  return type;
}

// The key strings are what clients send, so renaming a struct field must leave them unchanged.
const json::Type& json_type(json::TypeTag<SlotsSetProfileRequest>) {
  static const json::RecordType type = json::record<SlotsSetProfileRequest>("SlotsSetProfileRequest")
                                           .field("device_id", &SlotsSetProfileRequest::device_id)
                                           .field("slot_index", &SlotsSetProfileRequest::slot_index)
                                           .field("os_profile", &SlotsSetProfileRequest::os_profile);
  return type;
}

}  // namespace scrivanta::ipc_server::slots
