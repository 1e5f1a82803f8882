#pragma once
// A keyboard's slot list as clients see it: the list the slot service builds from this
// computer's record, completed with what the keyboard reports live (the slot it is connected
// through, its bonds and signal readings, an open pairing window), then published on the
// slot-list broadcast for device.slots.subscribe.
//
//   auto list = co_await service->rename_slot(id, 2, "Studio Mac");
//   co_await publish_slots_update(*list, *manager, *service->slot_changes(), id);
//
// The live completion never fails: a keyboard that is away, lacks the family surface or does not
// answer leaves the fields it would have filled as the record gave them. It asks the keyboard at
// most two things (signal and bonds, at the same time) and holds no lock of the device table
// while it does.

#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/ipc_server/slot_service.hpp"
#include "scrivanta/protocol/json/value.hpp"

namespace scrivanta::ipc_server::slots {

inline constexpr std::string_view kSlotsTarget = "scrivanta_ipc_server::slots";
// The capability a keyboard names when it reports its Bluetooth bonds.
inline constexpr std::string_view kBondStatusCapability = "ble-bond-status";

// Wall-clock milliseconds since the Unix epoch (0 before it), as `last_seen_ms` holds them.
using WallClockMs = std::function<double()>;
double system_wall_ms();

// Completes `list` (four entries, as the service answered it) in place from the keyboard:
// the connected slot (USB: 0, Bluetooth: its slot + 1) becomes "connected" and, when no entry is
// active yet, active; the Bluetooth entries take their signal (a reading of 0 is none) and, when
// the keyboard names "ble-bond-status", their bond (peer address, "connected" or
// "paired-but-not-connected" when bonded, else "empty"); an open pairing window shows its slot
// "pairing-in-progress" until the bond reports it paired, which ends the window; every connected
// entry gets `last_seen_ms` = now.
boost::asio::awaitable<void> live_slot_list(SlotList& list, device_driver::DeviceManager& manager,
                                            std::string device_id, const WallClockMs& now_ms = system_wall_ms);

// The `slots` member of device.slots.list and of the slot events.
protocol::json::Value slots_value(const SlotList& list);

// Completes the list live and sends {device_id, slots} on the broadcast (dropped when nobody
// listens). Never fails.
boost::asio::awaitable<void> publish_slots_update(SlotList list, device_driver::DeviceManager& manager,
                                                  SlotChanges& changes, std::string device_id,
                                                  const WallClockMs& now_ms = system_wall_ms);

}  // namespace scrivanta::ipc_server::slots
