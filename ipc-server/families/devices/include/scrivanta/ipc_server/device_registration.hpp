#pragma once
// The registration of the devices.* / device.* family and host.account.set: one table of the
// family's 53 methods, each with its access class and the bound it declares, and the call that
// puts the groups' handlers into the router in that table's order.
//
//   auto methods = devices::device_method_handlers_new(ctx.device_manager, registry);
//   methods = devices::DeviceMethods::with_shared_handle(std::move(methods), ctx.ble_registry);
//   methods.developer_mode = devices::developer_mode_gate(ctx.developer_mode);
//   dispatcher::register_device_methods(std::move(methods), router, bounds);
//
// Rows whose handler has not been built are left out; a handler whose name the table lacks, or
// a second handler for one name, is a mistake in the program and stops the start with a message,
// as does a declared bound of zero.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "scrivanta/ipc_server/access.hpp"
#include "scrivanta/ipc_server/developer.hpp"
#include "scrivanta/ipc_server/device_methods.hpp"
#include "scrivanta/ipc_server/method_router.hpp"

namespace scrivanta::ipc_server::dispatcher {

// Which of the three bounds a method declares.
enum class DeviceBound : std::uint8_t { none, drafts_lane, draft_upload, drum_motion };

struct DeviceMethodRow {
  std::string_view name;
  Access access = Access::Public;
  DeviceBound bound = DeviceBound::none;
};

inline constexpr std::size_t kDeviceMethodCount = 53;

// The family's methods in registration order.
std::span<const DeviceMethodRow> device_method_table();
// The row of `name`, or null.
const DeviceMethodRow* find_device_method(std::string_view name);

// The duration a row declares, or none.
std::optional<Duration> device_method_bound(DeviceBound bound, const DeviceMethodBounds& bounds);

// Registers the handlers in table order under their rows' access classes and bounds.
void register_device_handlers(devices::DeviceHandlers handlers, MethodRouter& router, const DeviceMethodBounds& bounds);

// Collects the five groups' handlers from the context and registers them.
void register_device_methods(devices::DeviceMethods methods, MethodRouter& router, DeviceMethodBounds bounds);

}  // namespace scrivanta::ipc_server::dispatcher

namespace scrivanta::ipc_server::devices {

// The gate over the developer family's settings.json flag; none without a store.
std::shared_ptr<const DeveloperModeGate> developer_mode_gate(
    std::shared_ptr<const developer::DeveloperModeStore> store);

}  // namespace scrivanta::ipc_server::devices
