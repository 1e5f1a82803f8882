#pragma once
// The developer family's entry point: the developer-mode methods, the system topics with the
// debug-frame feed, and the pass-through methods over the endpoint catalog; outside the manifest
// run, the host link's trace context and frame tap feed the debug frames.

#include <memory>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/ipc_server/developer.hpp"
#include "scrivanta/ipc_server/family_start.hpp"
#include "scrivanta/ipc_server/method_router.hpp"

namespace scrivanta::ipc_server::developer {

void register_family(dispatcher::MethodRouter& router, const FamilyStart& start,
                     const std::shared_ptr<device_driver::DeviceManager>& manager,
                     const std::shared_ptr<DeveloperModeStore>& developer_mode, const DebugFrameChannel& debug_frames);

}  // namespace scrivanta::ipc_server::developer
