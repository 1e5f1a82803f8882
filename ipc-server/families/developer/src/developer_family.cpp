#include "scrivanta/ipc_server/developer_family.hpp"

#include "scrivanta/ipc_server/endpoint_catalog.hpp"
#include "scrivanta/ipc_server/topics_system.hpp"
#include "scrivanta/korrin_host_core/frame_tap.hpp"

namespace scrivanta::ipc_server::developer {

void register_family(dispatcher::MethodRouter& router, const FamilyStart& start,
                     const std::shared_ptr<device_driver::DeviceManager>& manager,
                     const std::shared_ptr<DeveloperModeStore>& developer_mode, const DebugFrameChannel& debug_frames) {
  subscription::SystemTopics frames;  // accessibility registered itself before
  frames.debug_frames = std::make_shared<DebugFrameFeed>(debug_frames, developer_mode);
  register_developer_mode_methods(router, developer_mode);
  subscription::register_system_topics(router, std::move(frames));
  if (!start.manifest_mode) {
    korrin::host::set_context_provider(std::make_shared<TraceContextProvider>());
    korrin::host::set_frame_tap(std::make_shared<DebugFrameTap>(debug_frames));
  }
  register_developer_methods(
      router, DeveloperMethodState{manager, developer_mode, debug_frames, make_endpoint_registry_adapter()});
}

}  // namespace scrivanta::ipc_server::developer
