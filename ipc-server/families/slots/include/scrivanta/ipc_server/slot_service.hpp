#pragma once
// The one shared handle through which every host-slot method reads and changes a keyboard's
// slot profiles: the four-entry slot list built from the stored record, a read-modify-write of
// one slot within a single 5 s deadline (saved only when the record changed), the active slot of
// each keyboard (in memory only) and the receivers of the slot-list broadcast.
//
//   auto service = make_slot_service(store, slot_changes);
//   auto list = co_await service->rename_slot("korrin:K1", 2, "  Studio Mac ");
//   // list: four entries; slot 2's host_name "Studio Mac"
//
// The service talks to no keyboard: what the keyboard reports about its slots (transport, signal,
// bonds) is merged into the list by the callers.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/api/slot_errors.hpp"
#include "scrivanta/api/slots_state.hpp"
#include "scrivanta/ipc_server/slot_profiles_store.hpp"
#include "scrivanta/ipc_server/topics_device_changes.hpp"
#include "scrivanta/protocol/enums.hpp"
#include "scrivanta/runtime/broadcast.hpp"

namespace scrivanta::ipc_server::slots {

// One entry of a keyboard's slot list; a list is always four, in slot order 0 to 3.
using SlotView = api::HostSlotStatus;
using SlotList = std::vector<SlotView>;
using SlotListResult = std::expected<SlotList, api::SlotsError>;
// The slot-list broadcast (64 slots): a device id and its whole list, as device.slots.list shows it.
using SlotChanges = runtime::BroadcastSender<subscription::SlotsChange>;
inline constexpr std::size_t kSlotChangesCapacity = 64;

// The list from the record alone: kind by slot number (0 usb, 1 to 3 ble), state empty, host name
// and profile from the record's entry of that index (none and "unset" without one), active only
// for `active_slot`, no live fields. Entries above 3 never show.
SlotList build_slot_views(const StoredSlotProfiles& record, std::optional<std::uint8_t> active_slot);

// Checks a slot operation's arguments: EmptyDeviceId, then SlotIndexOutOfRange for 4 or more.
std::expected<void, api::SlotsError> check_slot_arguments(std::string_view device_id, std::uint8_t slot_index);

class SlotService {
 public:
  virtual ~SlotService() = default;

  // The device's list from its record (the default record when none is stored) and its active
  // slot. Reads without the document's write lock. EmptyDeviceId; the store's errors.
  virtual asio::awaitable<SlotListResult> list_slots(std::string device_id) = 0;
  // The slot's OS profile becomes `profile` (the entry is added when missing).
  virtual asio::awaitable<SlotListResult> set_profile(std::string device_id, std::uint8_t slot_index,
                                                      protocol::OsProfile profile) = 0;
  // The slot's host name becomes `host_name` trimmed of white space; an empty result clears it.
  virtual asio::awaitable<SlotListResult> rename_slot(std::string device_id, std::uint8_t slot_index,
                                                      std::string host_name) = 0;
  // Makes sure the record exists (the default record is written when none is stored), then makes
  // the slot the device's active one.
  virtual asio::awaitable<SlotListResult> set_active(std::string device_id, std::uint8_t slot_index) = 0;
  // The slot's profile becomes "unset" and its host name is cleared.
  virtual asio::awaitable<SlotListResult> reset_slot(std::string device_id, std::uint8_t slot_index) = 0;
  // A receiver of the slot-list broadcast; it sees the lists sent from now on.
  virtual runtime::BroadcastReceiver<subscription::SlotsChange> subscribe() = 0;

  // A receiver of the device keys whose late save failed (the store's lost-change channel).
  virtual runtime::BroadcastReceiver<std::string> subscribe_lost_changes() = 0;
  // The device's active slot, when one was set since start-up.
  virtual std::optional<std::uint8_t> active_slot(std::string_view device_id) const = 0;
  // The store the service works on, and the broadcast it hands receivers of (the publishers of
  // the live slot lists send on it).
  virtual const std::shared_ptr<SlotProfilesStore>& store() const = 0;
  virtual const std::shared_ptr<SlotChanges>& slot_changes() const = 0;
};

using SlotServiceHandle = std::shared_ptr<SlotService>;

// The service over `store`, handing out receivers of `changes` (a 64-slot broadcast made here when
// null).
SlotServiceHandle make_slot_service(std::shared_ptr<SlotProfilesStore> store,
                                    std::shared_ptr<SlotChanges> changes = nullptr);

}  // namespace scrivanta::ipc_server::slots
