/*
 * Creates the hub, wires its methods into the router and returns it, so the caller publishes into
 * the same records that clients read.
 */
#include "scrivanta/ipc_server/tallyglass_family.hpp"

namespace scrivanta::ipc_server::tallyglass {

std::shared_ptr<TallyglassHub> register_family(dispatcher::MethodRouter& router, const FamilyStart& start,
                                               FamilyTasks& running,
                                               const std::shared_ptr<device_driver::DeviceManager>& manager) {
  auto hub = TallyglassHub::create(kHubCapacity);
  register_subscriptions(router, hub, std::make_shared<subscription::SubscriptionRegistry>());
  // Manifest mode never reads manager; otherwise the bridge shares ownership of the hub.
  if (!start.manifest_mode) running.spawn(run_device_event_bridge(manager->subscribe(), hub));
  return hub;
}

}  // namespace scrivanta::ipc_server::tallyglass
