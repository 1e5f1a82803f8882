#include "scrivanta/ipc_server/devices_family.hpp"

#include "scrivanta/ipc_server/device_registration.hpp"
#include "scrivanta/ipc_server/subscription_registry.hpp"
#include "scrivanta/korrin_driver/korrin_family_surface.hpp"

namespace scrivanta::ipc_server::devices {
namespace {
constexpr std::size_t kDeviceEventCapacity = 64;
}  // namespace

Devices register_family(dispatcher::MethodRouter& router, const FamilyStart& start,
                        std::shared_ptr<platform::ble_devices::BleRegistry> ble_registry,
                        const dispatcher::DeviceMethodBounds& bounds) {
  device_driver::ManagerOptions options;
  options.capacity = kDeviceEventCapacity;
  options.executor = start.executor;
  options.family_surface = korrin_driver::korrin_family;
  Devices devices{device_driver::DeviceManager::create(std::move(options)),
                  std::make_shared<developer::DeveloperModeStore>(start.dirs)};
  auto methods = device_method_handlers_new(devices.manager, std::make_shared<subscription::SubscriptionRegistry>());
  methods = DeviceMethods::with_shared_handle(std::move(methods), std::move(ble_registry));
  methods.developer_mode = developer_mode_gate(devices.developer_mode);
  dispatcher::register_device_methods(std::move(methods), router, bounds);
  return devices;
}

}  // namespace scrivanta::ipc_server::devices
