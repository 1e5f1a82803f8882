#pragma once
// What firmware.update hands to a new install task, and the start of that task.
//
//   auto task = spawn_install_task(coordinator, InstallLaunch{...});
//   locked.claims().insert_or_assign(device_id, std::move(task));   // under the install guard
//
// The task runs the install to its end and then releases the device's claim in the coordinator;
// it outlives the call and the calling connection.

#include <memory>
#include <string>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/ipc_server/connection.hpp"
#include "scrivanta/ipc_server/firmware/coordinator.hpp"
#include "scrivanta/runtime/task.hpp"

namespace scrivanta::ipc_server::firmware {

struct FirmwareMethods;

struct InstallLaunch {
  std::string subscription_id;
  std::string device_id;
  std::string bundle;  // the decoded bundle file
  device_driver::SessionHandle session;
  device_driver::ExclusiveClaim claim;
  const FirmwareMethods& methods;
  dispatcher::NotificationSink notifications;
};

runtime::Task<void> spawn_install_task(std::shared_ptr<FirmwareUpdateCoordinator> coordinator, InstallLaunch launch);

}  // namespace scrivanta::ipc_server::firmware
