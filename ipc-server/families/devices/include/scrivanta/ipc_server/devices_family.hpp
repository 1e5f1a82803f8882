#pragma once
// The devices family's entry point: the device manager (the keyboards' family operations reach
// the Korrin sessions through their family surface), the developer-mode flag the device methods
// are gated on, and the devices.* / device.* methods and host.account.set, their subscriptions
// among them, over the manager and the family's one subscription registry.

#include <memory>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/ipc_server/developer.hpp"
#include "scrivanta/ipc_server/device_methods.hpp"
#include "scrivanta/ipc_server/family_start.hpp"
#include "scrivanta/ipc_server/method_router.hpp"
#include "scrivanta/platform/stores/ble_registry.hpp"

namespace scrivanta::ipc_server::devices {

struct Devices {
  std::shared_ptr<device_driver::DeviceManager> manager;
  std::shared_ptr<developer::DeveloperModeStore> developer_mode;
};

// `ble_registry` serves devices.rescan and device.forget; `bounds` are the declared bounds of
// drum motion, the drafts lane and a draft upload.
Devices register_family(dispatcher::MethodRouter& router, const FamilyStart& start,
                        std::shared_ptr<platform::ble_devices::BleRegistry> ble_registry,
                        const dispatcher::DeviceMethodBounds& bounds);

}  // namespace scrivanta::ipc_server::devices
