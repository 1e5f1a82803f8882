#pragma once
// The preferences family's entry point: preferences.get / .set / .subscribe / .unsubscribe over
// the preferences loaded at start, each change a read-modify-write of preferences.json. The
// manifest run serves no call, so its service never touches the file. The settings sync's
// telemetry section uses the service it answers.

#include <memory>

#include "scrivanta/ipc_server/family_start.hpp"
#include "scrivanta/ipc_server/method_router.hpp"
#include "scrivanta/ipc_server/preferences_service.hpp"
#include "scrivanta/platform/stores/preferences_store.hpp"

namespace scrivanta::ipc_server::preferences {

std::shared_ptr<PreferencesService> register_family(dispatcher::MethodRouter& router, const FamilyStart& start,
                                                    const platform::preferences::Preferences& loaded);

}  // namespace scrivanta::ipc_server::preferences
