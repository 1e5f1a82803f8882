#include "scrivanta/ipc_server/firmware/install_launch.hpp"

namespace scrivanta::ipc_server::firmware {

runtime::Task<void> spawn_install_task(std::shared_ptr<FirmwareUpdateCoordinator> coordinator, InstallInputs inputs) {
  std::string device_id = inputs.device_id;
  auto executor = coordinator->executor();
  auto body = install_task_future(std::move(device_id), std::move(coordinator), std::move(inputs));
  return runtime::spawn(executor, std::move(body));
}

}  // namespace scrivanta::ipc_server::firmware
