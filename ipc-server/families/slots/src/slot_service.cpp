#include "scrivanta/ipc_server/slot_service.hpp"

namespace scrivanta::ipc_server::slots {

SlotList build_slot_views(const StoredSlotProfiles&, std::optional<std::uint8_t>) { return {}; }

std::expected<void, api::SlotsError> check_slot_arguments(std::string_view device_id, std::uint8_t slot_index) {
  if (device_id.empty()) return std::unexpected(api::SlotsError(api::SlotsError::EmptyDeviceId{}));
  if (slot_index >= api::kHostSlotCount)
    return std::unexpected(api::SlotsError(api::SlotsError::SlotIndexOutOfRange{slot_index}));
  return {};
}

SlotServiceHandle make_slot_service(std::shared_ptr<SlotProfilesStore>, std::shared_ptr<SlotChanges>) {
  return nullptr;
}

}  // namespace scrivanta::ipc_server::slots
