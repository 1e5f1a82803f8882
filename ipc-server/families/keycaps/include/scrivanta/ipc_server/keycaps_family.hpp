#pragma once
// The keycaps family's entry point: device.keycaps.* over the keycap store (the one keymap.get
// reads each keymap's keycap profile through); the device manager says which devices are
// attached, as their documents may be kept before anything is stored for them.

#include <memory>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/ipc_server/keycap_store.hpp"
#include "scrivanta/ipc_server/method_router.hpp"

namespace scrivanta::ipc_server::keycaps {

void register_family(dispatcher::MethodRouter& router, std::shared_ptr<KeycapStore> store,
                     std::shared_ptr<device_driver::DeviceManager> manager);

}  // namespace scrivanta::ipc_server::keycaps
