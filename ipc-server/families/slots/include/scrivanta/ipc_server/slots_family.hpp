#pragma once
// The slots family's entry point: device.slots.* over the slot service (slot-profiles.json in the
// device folders), the slot-list broadcast (64) and the slots context with the keymap parts of
// the OS-profile transaction; then, outside the manifest run, the slots watcher over the device
// manager's slot notices and device events and the store's lost changes.

#include <memory>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/input_router/catalog.hpp"
#include "scrivanta/ipc_server/family_start.hpp"
#include "scrivanta/ipc_server/macro_methods.hpp"
#include "scrivanta/ipc_server/method_router.hpp"
#include "scrivanta/ipc_server/slot_methods.hpp"
#include "scrivanta/ipc_server/topics_device_changes.hpp"
#include "scrivanta/platform/stores/ble_registry.hpp"
#include "scrivanta/platform/stores/device_storage.hpp"
#include "scrivanta/runtime/broadcast.hpp"

namespace scrivanta::ipc_server::slots {

// The slot methods' shared handles (the slot service, the device manager, the keymap parts of the
// OS-profile transaction) and the slot-list broadcast.
struct Slots {
  SlotContextHandle context;
  std::shared_ptr<runtime::BroadcastSender<subscription::SlotsChange>> changes;
};

// What the family needs besides the start: the devices, their per-device documents, the catalog
// of the OS-profile transaction's fallback fill, the Bluetooth registry and the device bounds.
struct SlotsNeeds {
  std::shared_ptr<device_driver::DeviceManager> manager;
  std::shared_ptr<platform::device_storage::DeviceStorage> device_storage;
  std::shared_ptr<input_router::catalog::SharedCatalog> catalog;
  std::shared_ptr<platform::ble_devices::BleRegistry> ble_registry;
  dispatcher::DeviceTimeLimits limits;
};

Slots register_family(dispatcher::MethodRouter& router, const FamilyStart& start, FamilyTasks& running,
                      const SlotsNeeds& needs);

}  // namespace scrivanta::ipc_server::slots
