#pragma once
// The firmware family's entry point: system.inputActivity.get over the typing-activity clock, and
// firmware.*: the service body's signing keyring, and the bundle fetcher and the channel manifest
// source built once here, are shared read-only (the update server is the built-in one unless
// SCRIVANTA_FIRMWARE_SERVER_BASE names a usable origin). It answers the install coordinator (its claim releases run on
// the service's executor), which the lifecycle preparation and the managed stop look at.

#include <memory>
#include <string>
#include <string_view>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/ipc_server/family_start.hpp"
#include "scrivanta/ipc_server/firmware/coordinator.hpp"
#include "scrivanta/ipc_server/input_activity.hpp"
#include "scrivanta/ipc_server/method_router.hpp"
#include "scrivanta/platform/error_chain.hpp"
#include "scrivanta/platform/stores/device_storage.hpp"
#include "scrivanta/update_orchestrator/signing.hpp"

namespace scrivanta::ipc_server::firmware {

// `service_version` is the running service's version, which the update checks compare against;
// `keyring` the firmware trust root (installs refuse to proceed while it is a placeholder).
platform::ChainResult<std::shared_ptr<FirmwareUpdateCoordinator>> register_family(
    dispatcher::MethodRouter& router, const FamilyStart& start,
    const std::shared_ptr<input_activity::InputActivityClock>& typing,
    const std::shared_ptr<device_driver::DeviceManager>& manager,
    const std::shared_ptr<platform::device_storage::DeviceStorage>& device_storage, std::string_view service_version,
    std::shared_ptr<const update_orchestrator::signing::Keyring> keyring);

}  // namespace scrivanta::ipc_server::firmware
