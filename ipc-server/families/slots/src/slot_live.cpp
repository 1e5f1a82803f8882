/*
 * Turns a stored slot list into what the keyboard shows at this moment and sends the result to
 * subscribers. The list is refined in a fixed order: first the link in use, then the signal and
 * bond readings, then an open pairing window, and last the time stamps. Later steps overrule the
 * state set by earlier ones, so the order matters. A reading that fails leaves the values from
 * before in place. The pairing window lives in the device manager's entry and is both read and
 * ended through its modify call, while the list belongs to the caller and is changed in place.
 */
#include "scrivanta/ipc_server/slot_live.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>

#include <boost/asio/this_coro.hpp>

#include "scrivanta/api/slots_state.hpp"
#include "scrivanta/runtime/task.hpp"

namespace scrivanta::ipc_server::slots {

namespace asio = boost::asio;
namespace dd = scrivanta::device_driver;

// Milliseconds since the system clock's epoch; a clock set before the epoch gives 0 instead of a
// negative time.
double system_wall_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0.0 : static_cast<double>(ms);
}

namespace {

// The pointer leads into the caller's list and holds only while that list is neither resized nor
// destroyed. The first match wins; null means no such entry.
SlotView* entry_of(SlotList& list, std::uint8_t slot_index) {
  for (SlotView& view : list) {
    if (view.slot_index == slot_index) return &view;
  }
  return nullptr;
}

// The range check lets callers use slot_index - 1 as an index into the three-element signal and
// bond arrays without a further check.
bool is_ble_entry(const SlotView& view) {
  return view.kind == api::SlotKind::ble && view.slot_index >= 1 && view.slot_index <= 3;
}

// The slot the session's link serves: 0 over USB, the Bluetooth slot + 1 over Bluetooth LE.
std::optional<std::uint8_t> connected_slot(const dd::DeviceSession& session) {
  switch (session.transport()) {
    case dd::Transport::Usb: return std::uint8_t{0};
    case dd::Transport::Ble: {
      auto slot = session.ble_slot();
      if (!slot) return std::nullopt;
      return static_cast<std::uint8_t>(*slot + 1);
    }
    default: return std::nullopt;
  }
}

// The open pairing window, read under the table lock; the callback answers false, so nothing
// changes and no event is sent.
asio::awaitable<std::optional<dd::PairingWindow>> open_window(dd::DeviceManager& manager,
                                                              const std::string& device_id) {
  std::optional<dd::PairingWindow> window;
  co_await manager.modify_device(device_id, [&window](dd::RegisteredDevice& device) {
    window = device.pairing_window;
    return false;
  });
  // A window counts as open only while now is strictly before its deadline. An expired one is
  // dropped from the answer here but stays in the device's entry.
  if (window && !(manager.clock().now() < window->deadline)) window.reset();
  co_return window;
}

// Ends the window only when the device still holds exactly this one.
asio::awaitable<void> end_window(dd::DeviceManager& manager, const std::string& device_id,
                                 const dd::PairingWindow& window) {
  // Suspensions lie between reading the window and coming here, so another one may have been
  // opened since; comparing the whole window keeps that newer one alive.
  co_await manager.modify_device(device_id, [&window](dd::RegisteredDevice& device) {
    if (device.pairing_window && *device.pairing_window == window) device.pairing_window.reset();
    return false;
  });
}

}  // namespace

// Without a primary session the list is left exactly as it came in, time stamps included.
asio::awaitable<void> live_slot_list(SlotList& list, dd::DeviceManager& manager, std::string device_id,
                                     const WallClockMs& now_ms) {
  auto session = co_await manager.primary_session(device_id);
  if (!session || !*session) co_return;
  dd::DeviceSession& link = **session;
  const std::optional<dd::PairingWindow> window = co_await open_window(manager, device_id);

  if (auto slot = connected_slot(link)) {
    if (SlotView* entry = entry_of(list, *slot)) {
      entry->state = api::SlotState::connected;
      // The link marks its slot active only when no entry is active yet, so an active slot that
      // the store already names is not overruled.
      const bool any_active = std::any_of(list.begin(), list.end(), [](const SlotView& v) { return v.active; });
      if (!any_active) entry->active = true;
    }
  }

  const bool reports_bonds = link.named_capability(kBondStatusCapability);
  auto family = manager.family_surface_of(link);
  if (family && *family) {
    std::shared_ptr<dd::FamilySurface> surface = *family;
    // Both readings at once: the bond status in a task of its own, the signal here.
    std::optional<runtime::Task<dd::OpResult<std::array<dd::BleBondSlot, 3>>>> bonds_task;
    if (reports_bonds) {
      // The surface goes in as a parameter, not as a capture: a coroutine keeps its parameters in
      // its own frame, whereas captures would vanish with the temporary lambda.
      bonds_task.emplace(runtime::spawn(
          co_await asio::this_coro::executor,
          [](std::shared_ptr<dd::FamilySurface> s) -> asio::awaitable<dd::OpResult<std::array<dd::BleBondSlot, 3>>> {
            co_return co_await s->ble_bond_status();
          }(surface),
          runtime::TaskLocals::Inherited));
    }
    auto rssi = co_await surface->ble_rssi();
    std::optional<dd::OpResult<std::array<dd::BleBondSlot, 3>>> bonds;
    if (bonds_task) {
      // The join comes before any use of the bonds, whatever the signal reading gave. A failed
      // join leaves bonds empty, which the code below treats like a status that could not be read.
      auto joined = co_await bonds_task->join();
      if (joined) bonds = std::move(*joined);
    }

    if (rssi) {
      for (SlotView& view : list) {
        if (!is_ble_entry(view)) continue;
        const std::int8_t reading = (*rssi)[view.slot_index - 1];
        // A reading of 0 is taken as no reading and keeps the signal the entry had.
        if (reading != 0) view.signal_dbm = reading;
      }
    }
    if (bonds && *bonds) {
      for (SlotView& view : list) {
        if (!is_ble_entry(view)) continue;
        const dd::BleBondSlot& bond = (**bonds)[view.slot_index - 1];
        view.peer_addr = bond.peer_addr;
        if (bond.bonded) {
          view.likely_forgotten = bond.likely_forgotten;
          // The bond status has the last word over the link's guess above: an entry marked
          // connected there becomes empty here when the keyboard reports no bond for it.
          view.state = bond.connected ? api::SlotState::connected : api::SlotState::paired_but_not_connected;
        } else {
          view.likely_forgotten = false;
          view.state = api::SlotState::empty;
        }
      }
    }
    if (window) {
      // Window slots count from 0 and list entries from 1 for Bluetooth: a window on slot 1
      // belongs to the entry with slot_index 2.
      if (SlotView* entry = entry_of(list, static_cast<std::uint8_t>(window->slot + 1));
          entry && is_ble_entry(*entry)) {
        if (entry->state == api::SlotState::paired_but_not_connected || entry->state == api::SlotState::connected) {
          co_await end_window(manager, device_id, *window);
        } else {
          entry->state = api::SlotState::pairing_in_progress;
        }
      }
    }
  }

  const double now = now_ms ? now_ms() : system_wall_ms();
  for (SlotView& view : list) {
    if (view.state == api::SlotState::connected) view.last_seen_ms = now;
  }
}

// The list goes through the same field writer as a full slots object, and only the member is
// handed back, so callers can place it in an object of their own.
protocol::json::Value slots_value(const SlotList& list) {
  protocol::json::Value object = protocol::json::Value::object({});
  api::put_slots_field(object, list);
  return object["slots"];
}

asio::awaitable<void> publish_slots_update(SlotList list, dd::DeviceManager& manager, SlotChanges& changes,
                                           std::string device_id, const WallClockMs& now_ms) {
  // The list is a copy owned by this coroutine, so refreshing it does not touch the caller's. The
  // send result is ignored on purpose: the caller's work does not depend on anyone listening.
  co_await live_slot_list(list, manager, device_id, now_ms);
  (void)changes.send(subscription::SlotsChange{std::move(device_id), slots_value(list)});
}

}  // namespace scrivanta::ipc_server::slots
