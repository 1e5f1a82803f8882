/*
 * Starts the family: it reads the saved flag, builds the shared context from it, registers the
 * methods on the router, then spawns the attach watcher on that same context. In manifest mode the
 * methods are still registered, but no file is read, no stored document is set and no watcher
 * runs.
 */
#include "scrivanta/ipc_server/known_devices_family.hpp"

#include <string>

#include "scrivanta/platform/stores/known_devices.hpp"

namespace scrivanta::ipc_server::known_devices {

platform::ChainResult<KnownDevices> register_family(dispatcher::MethodRouter& router, const FamilyStart& start,
                                                    FamilyTasks& running,
                                                    const std::shared_ptr<device_driver::DeviceManager>& manager) {
  KnownDevicesParts parts;
  parts.executor = start.executor;
  bool known = false;
  if (!start.manifest_mode) {
    const auto path = start.dirs.config / platform::known_devices::kFileName;
    auto read = read_known_for_start(path);
    if (!read) {
      // A failed read ends here, before anything is registered or spawned.
      return std::unexpected(platform::ErrorChain::from_source(read.error()).context(std::string(kReadFailedContext)));
    }
    known = read->known;
    parts.stored = platform::known_devices::known_devices_document(start.dirs.config);
  }
  auto context = KnownDevicesContext::create(std::move(parts), known);
  KnownDevices offered{context, context->flag()};
  register_methods(router, context);
  if (!start.manifest_mode) running.spawn(run_attach_watcher(context, manager));
  return offered;
}

}  // namespace scrivanta::ipc_server::known_devices
