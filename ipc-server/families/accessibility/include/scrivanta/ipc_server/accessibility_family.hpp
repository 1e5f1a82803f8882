#pragma once
// The accessibility family's entry point: the input-injection permission, needed once a keyboard
// of the keyboard family is known here. Its methods are registered in every mode; outside the
// manifest a watcher follows the known-devices flag and publishes the permission's changes.

#include "scrivanta/ipc_server/accessibility.hpp"
#include "scrivanta/ipc_server/family_start.hpp"
#include "scrivanta/ipc_server/method_router.hpp"

namespace scrivanta::ipc_server::permission {

void register_family(dispatcher::MethodRouter& router, const FamilyStart& start, FamilyTasks& running,
                     const KeyboardKnownFlag& keyboard_known);

}  // namespace scrivanta::ipc_server::permission
