/*
 * Reads the stored choice, builds the context around it, registers the methods and last starts the
 * tracker, so the methods can answer before the first pick with no active keyboard.
 */
#include "scrivanta/ipc_server/active_keyboard_family.hpp"

#include "scrivanta/platform/stores/active_keyboard.hpp"

namespace scrivanta::ipc_server::active_keyboard {

std::shared_ptr<ActiveKeyboardContext> register_family(dispatcher::MethodRouter& router, const FamilyStart& start,
                                                       FamilyTasks& running,
                                                       const std::shared_ptr<device_driver::DeviceManager>& manager) {
  ActiveKeyboardParts parts;
  parts.manager = manager;
  parts.executor = start.executor;
  ActiveChoice chosen;
  if (!start.manifest_mode) {
    chosen = read_chosen_for_start(start.dirs.config / platform::active_keyboard::kFileName);
    parts.stored = platform::active_keyboard::active_keyboard_document(start.dirs.config);
  }
  // No device is listed yet: the task's first pick covers the devices registered by now.
  auto active = ActiveKeyboardContext::create(std::move(parts), std::move(chosen), {});
  register_methods(router, active);
  // The subscription is made here, before the task runs, so no attach is lost in between. manager
  // must not be null outside manifest mode.
  if (!start.manifest_mode) running.spawn(run_active_tracker(active, manager->subscribe()));
  return active;
}

}  // namespace scrivanta::ipc_server::active_keyboard
