#pragma once
// The known-devices family's entry point: devices.known.*, the stored flag read within 5 s (too
// slow: nothing known yet; unreadable: the start ends), and the task that marks every Korrin that
// is registered or attaches. The manifest reads nothing and starts nothing. It answers the
// known-devices state, which holds the writer of the keyboard-known flag, and the flag's reading
// side, which its followers (the accessibility watcher, the Bluetooth device loop) take.

#include <memory>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/ipc_server/accessibility.hpp"
#include "scrivanta/ipc_server/family_start.hpp"
#include "scrivanta/ipc_server/known_devices.hpp"
#include "scrivanta/ipc_server/method_router.hpp"
#include "scrivanta/platform/error_chain.hpp"

namespace scrivanta::ipc_server::known_devices {

struct KnownDevices {
  std::shared_ptr<KnownDevicesContext> context;
  permission::KeyboardKnownFlag keyboard_known;
};

platform::ChainResult<KnownDevices> register_family(dispatcher::MethodRouter& router, const FamilyStart& start,
                                                    FamilyTasks& running,
                                                    const std::shared_ptr<device_driver::DeviceManager>& manager);

}  // namespace scrivanta::ipc_server::known_devices
