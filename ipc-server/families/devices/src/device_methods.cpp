#include "scrivanta/ipc_server/device_methods.hpp"

#include <utility>

namespace scrivanta::ipc_server::devices {

DeviceMethods device_method_handlers_new(std::shared_ptr<device_driver::DeviceManager> manager,
                                         subscription::RegistryHandle registry) {
  DeviceMethods methods;
  methods.manager = std::move(manager);
  methods.registry = std::move(registry);
  // The first receiver goes at once: until a client subscribes, a progress report reaches
  // nobody and is dropped.
  auto [sender, first_receiver] =
      runtime::make_broadcast<std::shared_ptr<const DraftProgressEvent>>(kDraftProgressCapacity);
  { auto dropped = std::move(first_receiver); }
  methods.draft_progress = std::make_shared<DraftProgressSender>(std::move(sender));
  return methods;
}

DeviceMethods DeviceMethods::with_shared_handle(DeviceMethods methods,
                                                std::shared_ptr<platform::ble_devices::BleRegistry> ble_registry) {
  methods.ble_registry = std::move(ble_registry);
  return methods;
}

}  // namespace scrivanta::ipc_server::devices
