#pragma once
// The start of one install task, as firmware.update records it under the install guard:
//
//   auto task = spawn_install_task(coordinator, std::move(inputs));
//   locked.claims().insert_or_assign(device_id, std::move(task));
//
// The task runs the install to its end and then releases the device's claim in the coordinator;
// it outlives the call and the calling connection, and dropping its handle only detaches it.

#include <memory>

#include "scrivanta/ipc_server/firmware/coordinator.hpp"
#include "scrivanta/ipc_server/firmware/install_task.hpp"
#include "scrivanta/runtime/task.hpp"

namespace scrivanta::ipc_server::firmware {

runtime::Task<void> spawn_install_task(std::shared_ptr<FirmwareUpdateCoordinator> coordinator, InstallInputs inputs);

}  // namespace scrivanta::ipc_server::firmware
