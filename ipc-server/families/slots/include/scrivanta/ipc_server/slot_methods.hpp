#pragma once
// The device.slots.* methods: list a keyboard's four host slots with their live state, follow
// them (subscribe / unsubscribe), switch the keyboard to a slot, set a slot's OS profile, name a
// slot's host, clear a slot and open a pairing window on a Bluetooth slot.
//
//   auto context = method_context(service, manager, registry, keymap_parts, ble_registry, executor);
//   register_methods(router, context, DeviceTimeLimits{});
//   spawn_slots_watcher(executor, manager, service);
//
// The two changes that touch the keymap (setProfile, unpair) run as keymap transactions: a task of
// their own inside the caller's trace scope, under the keyboard's keymap lock, answering on a
// one-shot channel once the lock is released. A caller that stops waiting leaves them running to
// their end. In both, this computer's record decides the answer; what the keyboard is told
// afterwards is done as far as it goes and logged.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/input_router/catalog.hpp"
#include "scrivanta/ipc_server/keymap_transaction.hpp"
#include "scrivanta/ipc_server/macro_methods.hpp"
#include "scrivanta/ipc_server/method_router.hpp"
#include "scrivanta/ipc_server/rpc_errors.hpp"
#include "scrivanta/ipc_server/slot_live.hpp"
#include "scrivanta/ipc_server/slot_service.hpp"
#include "scrivanta/ipc_server/subscription_registry.hpp"
#include "scrivanta/platform/stores/ble_registry.hpp"
#include "scrivanta/protocol/enums.hpp"
#include "scrivanta/runtime/rw_lock.hpp"

namespace scrivanta::ipc_server::slots {

namespace asio = boost::asio;

// When each slot of each keyboard was last seen connected by device.slots.list (memory only; an
// entry exists only for a keyboard that was registered when it was listed).
struct LastSeenTable {
  runtime::AsyncRwLock lock;
  std::map<std::pair<std::string, std::uint8_t>, double> seen;  // under lock
};

// What the OS-profile transaction needs for the fallback recompute: the keymap transactions'
// context (the device manager and this computer's per-device documents) and the catalog.
struct SlotKeymapParts {
  keymap::KeymapContext keymap;
  std::shared_ptr<const input_router::catalog::SharedCatalog> catalog;
};

struct SlotMethodContext {
  SlotServiceHandle service;
  std::shared_ptr<device_driver::DeviceManager> manager;
  std::shared_ptr<LastSeenTable> last_seen = std::make_shared<LastSeenTable>();
  subscription::RegistryHandle registry = std::make_shared<subscription::SubscriptionRegistry>();
  // Absent: setProfile records and pushes the profile but recomputes no fallbacks.
  std::optional<SlotKeymapParts> keymap;
  // Absent: device.slots.pair neither asks for a rescan nor re-admits a forgotten keyboard.
  std::shared_ptr<platform::ble_devices::BleRegistry> ble_registry;
  // Where the transactions run.
  asio::any_io_executor executor;
  WallClockMs now_ms = system_wall_ms;
};
using SlotContextHandle = std::shared_ptr<const SlotMethodContext>;

SlotContextHandle method_context(SlotServiceHandle service, std::shared_ptr<device_driver::DeviceManager> manager,
                                 subscription::RegistryHandle registry, std::optional<SlotKeymapParts> keymap,
                                 std::shared_ptr<platform::ble_devices::BleRegistry> ble_registry,
                                 asio::any_io_executor executor);

// The declared bounds: setProfile first limit + 5 s + set_profile_bound (215 s with the
// defaults), unpair first limit + 35 s (40 s). An overflow stops the process.
dispatcher::Duration set_profile_method_bound(const dispatcher::DeviceTimeLimits& timeouts);
dispatcher::Duration unpair_method_bound(const dispatcher::DeviceTimeLimits& timeouts);

// The eight methods, in this order: list (Public), subscribe and unsubscribe (Public), activate,
// setProfile, rename (DeviceWrite), unpair and pair (Pairing).
void register_methods(dispatcher::MethodRouter& router, SlotContextHandle context,
                      const dispatcher::DeviceTimeLimits& timeouts);

// The checks before a change, in this order, each -32602 without data: "device_id must not be
// empty", "slot_index <n> out of range (must be 0..4)", "no such device: <id>".
asio::awaitable<std::expected<void, protocol::JsonRpcError>> check_slot_request(device_driver::DeviceManager& manager,
                                                                                std::string device_id,
                                                                                std::uint8_t slot_index);

// ---- The transactions -------------------------------------------------------------------------

struct SlotChange {
  std::string device_id;
  std::uint8_t slot_index = 0;
};

// setProfile's body answers done, busy, or the slot service's error.
using SetProfileFailure = std::variant<keymap::KeymapBusy, api::SlotsError>;
using SetProfileAnswer = std::expected<void, SetProfileFailure>;
// unpair's body answers done, busy, or the finished error (-32603 "device.slots.unpair for ...").
using UnpairFailure = std::variant<keymap::KeymapBusy, protocol::JsonRpcError>;
using UnpairAnswer = std::expected<void, UnpairFailure>;

// Under the keymap lock: records the profile (an error ends it), publishes the slot list, pushes
// the profile to the keyboard, recomputes the writer actions' fallbacks for the profile's system
// and rewrites the keymap (history "slot OS profile") only when they changed.
asio::awaitable<void> set_profile_body(SlotContextHandle context, SlotChange change, protocol::OsProfile os_profile,
                                       runtime::OneshotSender<SetProfileAnswer> reply);
// Under the keymap lock: clears the keyboard's bond of a Bluetooth slot (best effort, logged),
// resets the slot in the record and publishes the slot list.
asio::awaitable<void> unpair_body(SlotContextHandle context, SlotChange change,
                                  runtime::OneshotSender<UnpairAnswer> reply);

// Runs setProfile's body as a transaction and waits for its answer (TransactionLost when the task
// ended without one).
asio::awaitable<std::expected<SetProfileAnswer, keymap::TransactionLost>> run_set_profile(SlotContextHandle context,
                                                                                          SlotChange change,
                                                                                          protocol::OsProfile profile);

// ---- The OS-profile auto-fill -----------------------------------------------------------------

struct AutoFillAnswer {
  enum class Kind : std::uint8_t { Filled, Unchanged, Failed };
  Kind kind = Kind::Unchanged;
  std::string error;  // Failed
};

// Sets the slot's OS profile to `os` through the setProfile transaction when the keyboard (its
// primary session has the keyboard-class surface) has a stored entry for the slot whose profile
// is "unset". Nothing for `os` "unset"; a busy keymap defers the fill to a later call.
asio::awaitable<AutoFillAnswer> auto_fill_slot_os_profile(SlotContextHandle context, std::string device_id,
                                                          std::uint8_t slot_index, protocol::OsProfile os);

}  // namespace scrivanta::ipc_server::slots
