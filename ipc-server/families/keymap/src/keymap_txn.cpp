// The keymap lock table, the transaction runner and the saving of this computer's copy.

#include "scrivanta/ipc_server/keymap_transaction.hpp"

#include "scrivanta/device_driver/trace.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/runtime/try.hpp"

#include <filesystem>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <variant>

namespace scrivanta::ipc_server::keymap {

namespace trace = device_driver::trace;
using platform::LogLevel;

namespace {

// One per process, never destroyed: transactions still running at exit may hold its locks.
struct LockTable {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<runtime::AsyncMutex>> locks;
};

LockTable& lock_table() {
  static LockTable* table = new LockTable;
  return *table;
}

bool has_stored_folder(const ds::DeviceStorage& store, std::string_view device_id) {
  auto dir = ds::checked_device_dir_name(device_id);
  if (!dir) return false;
  auto path = ds::device_dir_path(store.root(), *dir);
  if (!path) return false;
  std::error_code ec;
  return std::filesystem::is_directory(*path, ec);
}

}  // namespace

// ---- The lock table ---------------------------------------------------------------------------

std::expected<std::shared_ptr<runtime::AsyncMutex>, platform::DeviceStoreError> device_keymap_lock(
    std::string_view device_id) {
  if (auto checked = ds::checked_device_dir_name(device_id); !checked) return std::unexpected(checked.error());
  LockTable& table = lock_table();
  std::lock_guard lock(table.mutex);
  auto [it, inserted] = table.locks.try_emplace(std::string(device_id));
  if (inserted) it->second = std::make_shared<runtime::AsyncMutex>();
  return it->second;
}

std::size_t keymap_lock_table_size() {
  LockTable& table = lock_table();
  std::lock_guard lock(table.mutex);
  return table.locks.size();
}

asio::awaitable<std::expected<KeymapLockGuard, LockFailure>> lock_device_keymap(std::string device_id,
                                                                                runtime::Clock& clock,
                                                                                runtime::Clock::duration wait) {
  auto lock = device_keymap_lock(device_id);
  if (!lock) co_return std::unexpected(LockFailure::InvalidId);
  // A free lock is taken without arming a timer.
  if (auto free = (*lock)->try_lock()) co_return KeymapLockGuard(std::move(*free));
  auto granted = co_await runtime::timeout(clock, wait, (*lock)->lock());
  if (!granted) co_return std::unexpected(LockFailure::TimedOut);
  co_return KeymapLockGuard(std::move(*granted));
}

asio::awaitable<std::expected<KeymapLockGuard, LockFailure>> lock_device_keymap(const KeymapContext& context,
                                                                                std::string device_id) {
  if (!ds::checked_device_dir_name(device_id)) co_return std::unexpected(LockFailure::InvalidId);
  const bool registered = co_await context.manager->is_registered(device_id);
  if (!registered && !(context.store && has_stored_folder(*context.store, device_id)))
    co_return std::unexpected(LockFailure::UnknownDevice);
  co_return co_await lock_device_keymap(std::move(device_id), context.manager->clock(), kKeymapLockWait);
}

// ---- Running a transaction --------------------------------------------------------------------

namespace detail {

void spawn_transaction(const asio::any_io_executor& executor, std::function<asio::awaitable<void>()> body) {
  auto run = [](std::function<asio::awaitable<void>()> body) -> asio::awaitable<void> { co_await body(); };
  std::move(trace::spawn_traced(executor, run(std::move(body)))).detach();
}

}  // namespace detail

// ---- This computer's copy ---------------------------------------------------------------------

asio::awaitable<std::expected<std::optional<protocol::Keymap>, platform::DeviceStoreError>> load_host_copy(
    ds::DeviceStorage& store, std::string device_id) {
  SCRIVANTA_CO_TRY(auto dir, ds::checked_device_dir_name(device_id));
  co_return co_await store.load_keymap(dir);
}

bool is_read_timeout(const platform::DeviceStoreError& error) {
  const auto* store = std::get_if<platform::DeviceStoreError::Store>(&error.variant());
  return store && std::holds_alternative<platform::PersistenceStatus::Slow>(store->status.variant());
}

asio::awaitable<HostCopyOutcome> save_host_copy(ds::DeviceStorage& store, std::string device_id,
                                                protocol::Keymap keymap, std::string source) {
  auto dir = ds::checked_device_dir_name(device_id);
  if (!dir) co_return HostCopyOutcome{HostCopyOutcome::Kind::Failed, dir.error().display()};
  auto saved = co_await store.save_keymap(*dir, std::move(keymap), std::move(source));
  if (!saved) co_return HostCopyOutcome{HostCopyOutcome::Kind::Failed, saved.error().display()};
  // A pending save goes on in the document's worker; nobody here waits for it any more.
  if (std::holds_alternative<platform::persistence::Saved>(*saved))
    co_return HostCopyOutcome{HostCopyOutcome::Kind::Saved, {}};
  co_return HostCopyOutcome{HostCopyOutcome::Kind::Pending, {}};
}

asio::awaitable<PersistResult> persist_host_copy(const KeymapContext& context, KeymapWriteRequest request,
                                                 std::string device_id, std::string reason) {
  PersistResult result;
  result.write = co_await context.manager->write_keymap(device_id, std::move(request.keymap), request.expected_version);
  // The copy is saved only after the keyboard took the keymap.
  if (!result.write || result.write->kind != dd::KeymapWriteOutcome::Kind::Written || !result.write->keymap ||
      !context.store)
    co_return result;
  result.host_copy = co_await save_host_copy(*context.store, device_id, *result.write->keymap, reason);
  switch (result.host_copy.kind) {
    case HostCopyOutcome::Kind::Pending:
      trace::log(LogLevel::Info, kKeymapTarget,
                 "keymap: the disk is slow to take this computer's copy; it is still being saved",
                 {{"device_id", device_id}, {"reason", reason}});
      break;
    case HostCopyOutcome::Kind::Failed:
      trace::log(LogLevel::Warn, kKeymapTarget,
                 "keymap persist failed; host-resolved chains may not survive a daemon restart",
                 {{"device_id", device_id}, {"error", result.host_copy.error}, {"reason", reason}});
      break;
    case HostCopyOutcome::Kind::Saved:
    case HostCopyOutcome::Kind::NotAttempted: break;
  }
  co_return result;
}

}  // namespace scrivanta::ipc_server::keymap
