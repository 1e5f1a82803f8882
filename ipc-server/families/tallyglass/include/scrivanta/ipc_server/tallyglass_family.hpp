#pragma once
// The Tallyglass family's entry point: tallyglass.get / .subscribe / .unsubscribe over the
// word-count hub, and the bridge that follows the keyboards that count words and clears the
// record of one that detaches. The device bridge and the Tallyglass actions publish into the hub
// it answers.

#include <memory>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/ipc_server/family_start.hpp"
#include "scrivanta/ipc_server/method_router.hpp"
#include "scrivanta/ipc_server/tallyglass_hub.hpp"

namespace scrivanta::ipc_server::tallyglass {

std::shared_ptr<TallyglassHub> register_family(dispatcher::MethodRouter& router, const FamilyStart& start,
                                               FamilyTasks& running,
                                               const std::shared_ptr<device_driver::DeviceManager>& manager);

}  // namespace scrivanta::ipc_server::tallyglass
