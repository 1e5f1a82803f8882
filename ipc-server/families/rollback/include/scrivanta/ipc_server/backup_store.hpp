#pragma once
// A device's backup history as the rollback methods use it: its snapshot list, one snapshot by
// its time, and the "pre-restore" snapshot a restore keeps. The file work runs on the runtime's
// blocking pool, one task per operation, so a slow disk holds no runtime worker.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/platform/platform_errors.hpp"
#include "scrivanta/platform/stores/device_storage.hpp"
#include "scrivanta/platform/stores/keymap_history.hpp"
#include "scrivanta/platform/stores/stored_codecs.hpp"

namespace scrivanta::ipc_server::rollback {

namespace asio = boost::asio;

using platform::FullDeviceSettings;
using platform::device_storage::BackupListEntry;

inline constexpr std::string_view kPreRestoreKind = platform::device_storage::kKindPreRestore;

// The device's backup history (history/backup.jsonl in its folder). Each operation runs its file
// work as one task on the blocking pool; a task that ends without a result is the storage error
// "storage task failed: <reason>".
class BackupStore {
 public:
  explicit BackupStore(std::shared_ptr<platform::device_storage::DeviceStorage> storage);

  // The "manual", "pre-update" and "pre-restore" entries, newest first. A line whose payload
  // names no device is passed over with the warning "backup history line names no device;
  // skipped" rather than hiding every other snapshot.
  asio::awaitable<std::expected<std::vector<BackupListEntry>, platform::DeviceStoreError>> list(std::string key);
  // The payload of the first entry (file order) at exactly that time, whatever its kind.
  asio::awaitable<std::expected<std::optional<FullDeviceSettings>, platform::DeviceStoreError>> load(
      std::string key, std::uint64_t timestamp_ms);
  // Appends a "pre-restore" entry stamped `now` in whole milliseconds (0 before the epoch) and
  // answers that stamp. The append creates the folders, writes one line and syncs it.
  asio::awaitable<std::expected<std::uint64_t, platform::DeviceStoreError>> write_pre_restore(
      std::string key, FullDeviceSettings settings, std::string summary, std::chrono::system_clock::time_point now);

  const std::shared_ptr<platform::device_storage::DeviceStorage>& storage() const { return storage_; }

 private:
  std::shared_ptr<platform::device_storage::DeviceStorage> storage_;
};

}  // namespace scrivanta::ipc_server::rollback
