#pragma once
// The firmware.* methods of the local API: installs, channel manifests, the update channel,
// pre-flight status, the latest progress of an install and the critical-update subscription.
//
//   FirmwareMethods state{.data_root = config, .device_manager = manager, .keyring = keyring, ...};
//   state.typing = input_activity_clock;                   // before registering
//   register_firmware(router, std::move(state));
//
// Every handler keeps a copy of the shared state; the coordinator is shared with the lifecycle
// preparation, which closes it to new installs.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/ipc_server/connection.hpp"
#include "scrivanta/ipc_server/firmware/coordinator.hpp"
#include "scrivanta/ipc_server/firmware/device_lookups.hpp"
#include "scrivanta/ipc_server/firmware/manifest_source.hpp"
#include "scrivanta/ipc_server/input_activity.hpp"
#include "scrivanta/ipc_server/method_router.hpp"
#include "scrivanta/platform/stores/device_storage.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/mutex.hpp"
#include "scrivanta/update_orchestrator/download.hpp"
#include "scrivanta/update_orchestrator/signing.hpp"

namespace scrivanta::ipc_server::firmware {

inline constexpr std::string_view kLogTarget = "scrivanta_ipc_server::firmware";
inline constexpr std::int32_t kCannotUpdateNow = -32005;
inline constexpr std::int32_t kCallerCanAnswer = -32010;
inline constexpr std::int32_t kDeviceBusy = -32011;
inline constexpr std::size_t kMaxBundleBase64 = 134217728;
inline constexpr std::chrono::seconds kDownloadLimit{120};
inline constexpr std::size_t kDfuChunkSize = 256;
inline constexpr std::chrono::seconds kChannelSaveLimit{5};

// The subscribers of firmware.criticalUpdate.subscribe, in the order they subscribed.
struct CriticalUpdateEntry {
  std::string subscription_id;
  dispatcher::NotificationSink sink;
};
struct CriticalUpdateList {
  runtime::AsyncMutex mutex;
  std::vector<CriticalUpdateEntry> entries;  // under mutex
};

struct FirmwareMethods {
  // The folder under which each device has devices/<device key>/.
  std::filesystem::path data_root;
  std::shared_ptr<device_driver::DeviceManager> device_manager;
  std::shared_ptr<const update_orchestrator::signing::Keyring> keyring;
  std::shared_ptr<ManifestSource> manifest_source;
  // The whole-body bundle fetch of the update server; runs on a blocking worker.
  std::shared_ptr<const update_orchestrator::download::WholeBodyFetcher> bundle_source;
  std::string service_version;
  std::shared_ptr<FirmwareUpdateCoordinator> coordinator;
  std::shared_ptr<CriticalUpdateList> critical_updates = std::make_shared<CriticalUpdateList>();
  // The private folder channel bundles are downloaded into (and the free-space check measures).
  std::filesystem::path cache_dir;
  // The domain channel bundles must come from (tests name their own).
  std::string update_domain = std::string(update_orchestrator::download::kUpdateDomain);
  std::chrono::seconds download_limit = kDownloadLimit;
  // The service's one typing clock; none: nobody types.
  std::shared_ptr<input_activity::InputActivityClock> typing;
  std::size_t chunk_size = kDfuChunkSize;
  // The monotonic clock of the manifest and download limits.
  runtime::Clock* clock = &runtime::steady_clock();
  // The install task's pauses and come-back limits; null: the device manager's clock.
  runtime::Clock* install_clock = nullptr;
  // This computer's keymap copies, which the keymap put back after an update is saved to.
  std::shared_ptr<platform::device_storage::DeviceStorage> device_storage;
};

void register_firmware(dispatcher::MethodRouter& router, FirmwareMethods methods);

// The version a decoded bundle's manifest names, read without the rest of the bundle.
std::expected<std::string, std::string> peek_bundle_version(std::string_view bundle);

}  // namespace scrivanta::ipc_server::firmware
