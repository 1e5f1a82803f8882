#include "scrivanta/ipc_server/firmware/firmware_family.hpp"

#include <cstdlib>

#include "scrivanta/ipc_server/firmware/firmware_methods.hpp"
#include "scrivanta/ipc_server/firmware/manifest_source.hpp"
#include "scrivanta/platform/http/url.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/update_orchestrator/download.hpp"
#include "scrivanta/update_orchestrator/signing.hpp"

namespace scrivanta::ipc_server::firmware {
namespace {

// The private folder under the service's cache that channel bundles are downloaded into.
constexpr std::string_view kFirmwareCacheFolder = "firmware-cache";

// The update server's origin: the built-in one, or SCRIVANTA_FIRMWARE_SERVER_BASE when it names
// an https:// origin or a loopback http:// one (a local server, as tests and staging use). Only
// the origin moves: manifests are still verified against the built-in keyring.
constexpr std::string_view kFirmwareServerBaseVariable = "SCRIVANTA_FIRMWARE_SERVER_BASE";

std::string firmware_server_base() {
  const char* given = std::getenv(std::string(kFirmwareServerBaseVariable).c_str());
  if (given == nullptr || *given == '\0') return std::string(kFirmwareServerBase);
  const std::string shown = platform::http::shown_url(given);
  // https:// anywhere, http:// only to a loopback host; no user information, which would be
  // sent and logged with every request.
  auto parsed = platform::http::parse_url(given);
  const bool usable = parsed && !parsed->host.empty() && !parsed->has_user_info &&
                      platform::http::credential_route(given) != protocol::CredentialRoute::Refused;
  if (!usable) {
    platform::log_event(platform::LogLevel::Warn, "scrivanta_plexod::firmware",
                        "ignoring SCRIVANTA_FIRMWARE_SERVER_BASE — using the built-in update server",
                        {{"base", shown}});
    return std::string(kFirmwareServerBase);
  }
  return given;
}

}  // namespace

platform::ChainResult<std::shared_ptr<FirmwareUpdateCoordinator>> register_family(
    dispatcher::MethodRouter& router, const FamilyStart& start,
    const std::shared_ptr<input_activity::InputActivityClock>& typing,
    const std::shared_ptr<device_driver::DeviceManager>& manager,
    const std::shared_ptr<platform::device_storage::DeviceStorage>& device_storage, std::string_view service_version,
    std::shared_ptr<const update_orchestrator::signing::Keyring> keyring) {
  namespace uo = update_orchestrator;
  dispatcher::register_input_activity(router, typing);

  auto source = HttpManifestSource::create(firmware_server_base());
  if (!source) return std::unexpected(platform::ErrorChain::message("firmware manifest source: " + source.error()));
  auto fetcher = std::make_shared<uo::download::BundleFetcher>();
  auto installs = FirmwareUpdateCoordinator::create(start.executor);

  FirmwareMethods methods;
  methods.data_root = start.dirs.config;
  methods.device_manager = manager;
  methods.keyring = std::move(keyring);
  methods.manifest_source = std::move(*source);
  methods.bundle_source = std::make_shared<const uo::download::WholeBodyFetcher>(
      [fetcher](std::string_view url) { return fetcher->fetch(url); });
  methods.service_version = std::string(service_version);
  methods.coordinator = installs;
  methods.cache_dir = start.dirs.cache / kFirmwareCacheFolder;
  methods.typing = typing;
  methods.device_storage = device_storage;
  register_firmware(router, std::move(methods));
  return installs;
}

}  // namespace scrivanta::ipc_server::firmware
