/*
 * Joins the keycap store and the device manager in one method context and registers the
 * device.keycaps.* handlers with it.
 */
#include "scrivanta/ipc_server/keycaps_family.hpp"

#include <string>

#include "scrivanta/ipc_server/keycap_methods.hpp"

namespace scrivanta::ipc_server::keycaps {

void register_family(dispatcher::MethodRouter& router, std::shared_ptr<KeycapStore> store,
                     std::shared_ptr<device_driver::DeviceManager> manager) {
  auto methods = method_context(std::move(store));
  // The lambda shares ownership of the manager, so the handlers keep it alive.
  methods.is_registered = [manager](std::string device_id) { return manager->is_registered(std::move(device_id)); };
  register_methods(std::move(methods), router);
}

}  // namespace scrivanta::ipc_server::keycaps
