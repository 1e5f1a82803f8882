#include "scrivanta/ipc_server/device_methods.hpp"

namespace scrivanta::ipc_server::devices {

// Filled in as the group's methods land.
DeviceHandlers drafting_handlers(const DeviceMethods&) { return {}; }

}  // namespace scrivanta::ipc_server::devices
