/*
 * Reads and extends the per-device backup history by packing each operation into a closure and
 * awaiting it on the runtime's blocking pool. The closures own their key and a shared pointer to
 * the storage, so while one runs it relies neither on the BackupStore object nor on the caller's
 * variables. Listing and loading also collect the numbers of history lines the reader passed over
 * and log one warning per line. Storage failures and pool calls that ended without a result come
 * back as the same DeviceStoreError type, so callers test a single expected value.
 */
#include "scrivanta/ipc_server/backup_store.hpp"

#include <exception>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "scrivanta/platform/clock.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/runtime/runtime.hpp"

namespace scrivanta::ipc_server::rollback {

namespace {

namespace ds = platform::device_storage;
using platform::DeviceStoreError;

constexpr std::string_view kTarget = "scrivanta_ipc_server::rollback";

DeviceStoreError task_failed(std::string reason) { return DeviceStoreError(DeviceStoreError::Task{std::move(reason)}); }

// Runs `work` (which answers std::expected<T, DeviceStoreError>) on the blocking pool. A call
// that ends without a result (the pool dropped it, or it threw) is the storage task error; an
// abort of the waiting task goes on unwinding it.
template <class T, class Work>
asio::awaitable<std::expected<T, DeviceStoreError>> on_blocking_pool(Work work) {
  // Stays empty until the pool call returns. That is how the check after the try block tells a
  // call with no result from one whose answer is itself a storage error.
  std::optional<std::expected<T, DeviceStoreError>> answer;
  std::string failure;
  try {
    answer.emplace(co_await runtime::spawn_blocking(std::move(work)));
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!answer) co_return std::unexpected(task_failed(std::move(failure)));
  co_return std::move(*answer);
}

void warn_skipped(const ds::DeviceStorage& storage, std::string_view key, const std::vector<std::size_t>& lines) {
  if (lines.empty()) return;
  // The path only serves the log text. If it cannot be built, the key takes its place and the
  // warnings still go out.
  auto path = ds::backup_history_path(storage, key);
  const std::string path_text = path ? path->string() : std::string(key);
  for (std::size_t line : lines) {
    platform::log_event(platform::LogLevel::Warn, kTarget, "backup history line names no device; skipped",
                        {{"path", path_text}, platform::log_unsigned("line", line)});
  }
}

}  // namespace

BackupStore::BackupStore(std::shared_ptr<ds::DeviceStorage> storage) : storage_(std::move(storage)) {}

asio::awaitable<std::expected<std::vector<BackupListEntry>, DeviceStoreError>> BackupStore::list(std::string key) {
  // Named, not a temporary argument of the awaited call: GCC 12 mishandles those.
  auto work = [storage = storage_,
               key = std::move(key)]() -> std::expected<std::vector<BackupListEntry>, DeviceStoreError> {
    std::vector<std::size_t> skipped;
    auto entries = ds::read_backup_entries(*storage, key, &skipped);
    // Runs before the result is looked at, so lines skipped ahead of a later read error are
    // reported as well.
    warn_skipped(*storage, key, skipped);
    return entries;
  };
  co_return co_await on_blocking_pool<std::vector<BackupListEntry>>(std::move(work));
}

asio::awaitable<std::expected<std::optional<FullDeviceSettings>, DeviceStoreError>> BackupStore::load(
    std::string key, std::uint64_t timestamp_ms) {
  auto work = [storage = storage_, key = std::move(key),
               timestamp_ms]() -> std::expected<std::optional<FullDeviceSettings>, DeviceStoreError> {
    std::vector<std::size_t> skipped;
    auto found = ds::find_backup_snapshot(*storage, key, timestamp_ms, &skipped);
    warn_skipped(*storage, key, skipped);
    // Three outcomes reach the caller: an error, an empty optional when no entry has that time, or
    // the settings.
    return found;
  };
  co_return co_await on_blocking_pool<std::optional<FullDeviceSettings>>(std::move(work));
}

asio::awaitable<std::expected<std::uint64_t, DeviceStoreError>> BackupStore::write_pre_restore(
    std::string key, FullDeviceSettings settings, std::string summary, std::chrono::system_clock::time_point now) {
  platform::history::HistoryEntry entry;
  // Digits below a millisecond are dropped and a time before the epoch becomes 0, so 999,999 ns is
  // stamped 0.
  entry.timestamp_ms = platform::time::unix_ms(now);
  entry.kind = std::string(kPreRestoreKind);
  entry.summary = std::move(summary);
  entry.payload = std::move(settings);
  auto work = [storage = storage_, key = std::move(key),
               entry = std::move(entry)]() -> std::expected<std::uint64_t, DeviceStoreError> {
    auto path = ds::backup_history_path(*storage, key);
    if (!path) return std::unexpected(std::move(path.error()));
    if (auto appended = ds::append_line(*path, entry); !appended)
      return std::unexpected(DeviceStoreError(DeviceStoreError::Persistence{std::move(appended.error())}));
    // Reached once the line has been appended, so a returned stamp means that the history holds
    // the entry.
    return entry.timestamp_ms;
  };
  co_return co_await on_blocking_pool<std::uint64_t>(std::move(work));
}

}  // namespace scrivanta::ipc_server::rollback
