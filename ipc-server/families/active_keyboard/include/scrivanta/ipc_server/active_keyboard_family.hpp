#pragma once
// The active-keyboard family's entry point: devices.activeKeyboard.*, the chosen keyboard read
// within 5 s (a slow or unusable file means no choice), and the task that picks the active
// keyboard among the registered devices, now and at every attach and detach. The manifest reads
// nothing and starts nothing. The device actions address the keyboard it names.

#include <memory>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/ipc_server/active_keyboard.hpp"
#include "scrivanta/ipc_server/family_start.hpp"
#include "scrivanta/ipc_server/method_router.hpp"

namespace scrivanta::ipc_server::active_keyboard {

std::shared_ptr<ActiveKeyboardContext> register_family(dispatcher::MethodRouter& router, const FamilyStart& start,
                                                       FamilyTasks& running,
                                                       const std::shared_ptr<device_driver::DeviceManager>& manager);

}  // namespace scrivanta::ipc_server::active_keyboard
