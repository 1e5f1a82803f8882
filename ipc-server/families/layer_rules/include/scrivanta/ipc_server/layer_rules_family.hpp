#pragma once
// The layer-rules family's entry point: layerRules.get, .set, .subscribe and .unsubscribe over
// layer-rules.json in the device folders and the layer-rules broadcast (64), which it answers;
// then, outside the manifest run, the layer auto-switch task over the same store and broadcast,
// the device events and the focused-application watcher.

#include <memory>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/input_router/identities.hpp"
#include "scrivanta/ipc_server/family_start.hpp"
#include "scrivanta/ipc_server/method_router.hpp"
#include "scrivanta/ipc_server/topics_device_changes.hpp"
#include "scrivanta/platform/os/focused_app.hpp"
#include "scrivanta/platform/stores/device_storage.hpp"
#include "scrivanta/runtime/broadcast.hpp"

namespace scrivanta::ipc_server::layer_rules {

std::shared_ptr<runtime::BroadcastSender<subscription::LayerRulesChange>> register_family(
    dispatcher::MethodRouter& router, const FamilyStart& start, FamilyTasks& running,
    const std::shared_ptr<device_driver::DeviceManager>& manager,
    const std::shared_ptr<platform::device_storage::DeviceStorage>& device_storage,
    std::shared_ptr<const input_router::identities::AppIdentities> identities,
    const std::shared_ptr<platform::focused_app::FocusedAppWatcher>& focused_apps);

}  // namespace scrivanta::ipc_server::layer_rules
