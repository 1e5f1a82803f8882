/*
 * Sets up the layer-rules family around one store and one change channel. The request handlers
 * publish to the channel, and outside manifest mode a background task listens on it and pushes
 * layers to the keyboards. The caller gets the sending end back, so that other code can publish on
 * the same channel.
 */
#include "scrivanta/ipc_server/layer_rules_family.hpp"

#include <string>
#include <vector>

#include "scrivanta/ipc_server/layer_auto_switch.hpp"
#include "scrivanta/ipc_server/layer_rules.hpp"

namespace scrivanta::ipc_server::layer_rules {
namespace {

constexpr std::size_t kLayerRulesChangeCapacity = 64;

// The task's receiver of device events is taken before the registered devices are listed, so a
// keyboard that attaches in between is reconciled by the task rather than missed.
asio::awaitable<void> run_layer_auto_switch(std::shared_ptr<device_driver::DeviceManager> manager,
                                            std::shared_ptr<LayerRulesState> state, AutoSwitchSources sources,
                                            std::shared_ptr<LayerRulesStore> store) {
  sources.device_events = manager->subscribe();
  std::vector<std::string> ids;
  auto devices = co_await manager->list_devices();
  for (auto& snapshot : devices) ids.push_back(std::move(snapshot.device_id));
  co_await auto_switch_task(std::move(state), std::move(sources), std::move(store), std::move(ids));
}

}  // namespace

std::shared_ptr<runtime::BroadcastSender<subscription::LayerRulesChange>> register_family(
    dispatcher::MethodRouter& router, const FamilyStart& start, FamilyTasks& running,
    const std::shared_ptr<device_driver::DeviceManager>& manager,
    const std::shared_ptr<platform::device_storage::DeviceStorage>& device_storage,
    std::shared_ptr<const input_router::identities::AppIdentities> identities,
    const std::shared_ptr<platform::focused_app::FocusedAppWatcher>& focused_apps) {
  // Created first because the handlers, the task's receiver and the caller all have to share this
  // one sender.
  auto changes = std::make_shared<runtime::BroadcastSender<subscription::LayerRulesChange>>(kLayerRulesChangeCapacity);
  auto store = device_storage_store(device_storage);
  register_methods(method_context(store, manager, changes, std::move(identities)), router);
  // In manifest mode the methods are registered but no task is started, and focused_apps is not
  // touched.
  if (start.manifest_mode) return changes;
  auto state = LayerRulesState::create(manager_pusher(manager));
  AutoSwitchSources sources;
  sources.watcher = focused_apps;
  // Subscribed before the task is spawned, so a focus change or a layerRules.set that comes before
  // its first step is kept in the receivers.
  sources.focus = focused_apps->subscribe();
  sources.changes = changes->subscribe();
  running.spawn(run_layer_auto_switch(manager, std::move(state), std::move(sources), std::move(store)));
  return changes;
}

}  // namespace scrivanta::ipc_server::layer_rules
