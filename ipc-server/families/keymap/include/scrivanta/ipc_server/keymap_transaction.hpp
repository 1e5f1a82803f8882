#pragma once
// Keymap transactions: everything that reads a keyboard's keymap with a possible write-back, or
// changes it, runs as one.
//
// A keyboard's keymap lives in three places kept in step here: the keyboard (bindings and a
// document hash), the device manager's cached keymap, and this computer's copy (keymap.json with
// its history). A transaction is a detached task that inherits its starter's trace scope and log
// span, takes the keyboard's keymap lock (first come, first served, at most 30 s), does its work,
// releases the lock and only then answers on a one-shot channel. A starter that stops waiting
// drops only its side: the body still finishes its write and save.
//
//   KeymapContext ctx{manager, storage};
//   auto answer = co_await run_keymap_transaction<ReconcileAnswer>(
//       executor, [=](auto reply) { return reconcile_body(ctx, device_id, std::move(reply)); });
//   if (!answer) ...                      // "keymap transaction ended without an answer"
//   if (!*answer) ...                     // KeymapBusy
//   LiveKeymap live = std::move(**answer);
//
// Device ids pass the one device-id validator before they reach the lock table or a store, and a
// lock is handed out only for a registered device or one with a stored folder, so the table holds
// no entry a client invented. Lock order: inside a keymap lock a body may take the manager's table
// lock, wait for a stored document and read the catalog; none of those ever waits for a keymap
// lock.

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/device_driver/operation_error.hpp"
#include "scrivanta/ipc_server/rpc_errors.hpp"
#include "scrivanta/platform/platform_errors.hpp"
#include "scrivanta/platform/stores/device_storage.hpp"
#include "scrivanta/protocol/json/value.hpp"
#include "scrivanta/protocol/keymap/keymap.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/mutex.hpp"
#include "scrivanta/runtime/oneshot.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace scrivanta::ipc_server::keymap {

namespace asio = boost::asio;
namespace dd = scrivanta::device_driver;
namespace ds = scrivanta::platform::device_storage;

inline constexpr std::string_view kKeymapTarget = "scrivanta_ipc_server::keymap";
inline constexpr std::string_view kServiceTarget = "scrivanta_plexod";
// How long a transaction waits for its keyboard's lock.
inline constexpr std::chrono::seconds kKeymapLockWait{30};
// How long a save of this computer's copy is waited for before it counts as pending.
inline constexpr std::chrono::seconds kHostCopyWait{5};

// ---- Errors -----------------------------------------------------------------------------------

// A transaction whose lock was not obtained in time.
struct KeymapBusy {
  static constexpr std::string_view kText =
      "another change to this keyboard's keymap is still running; try again once it has ended";
  std::string display() const { return std::string(kText); }
  std::string diagnostic() const { return "KeymapBusy"; }
  // The error mapping's form of it (-32013).
  dispatcher::OperationError to_operation_error() const { return dispatcher::OperationError::keymap_busy(); }
  bool operator==(const KeymapBusy&) const = default;
};

// A transaction whose reply channel closed without an answer (the body failed internally or the
// service is shutting down). Callers answer it as an internal error and never retry.
struct TransactionLost {
  static constexpr std::string_view kText = "keymap transaction ended without an answer";
  std::string display() const { return std::string(kText); }
  bool operator==(const TransactionLost&) const = default;
};

// ---- What the transactions work with ----------------------------------------------------------

struct KeymapContext {
  std::shared_ptr<dd::DeviceManager> manager;
  std::shared_ptr<ds::DeviceStorage> store;  // null: no store (the copy is neither read nor saved)
};

// ---- The lock table ---------------------------------------------------------------------------

// Holds one keyboard's keymap lock; dropping it (or release) frees the lock. Movable into
// another task.
class KeymapLockGuard {
 public:
  KeymapLockGuard() = default;
  explicit KeymapLockGuard(runtime::MutexGuard guard) : guard_(std::move(guard)) {}
  void release() noexcept { guard_.unlock(); }
  bool holds_lock() const noexcept { return guard_.owns_lock(); }

 private:
  runtime::MutexGuard guard_;
};

enum class LockFailure : std::uint8_t {
  TimedOut,       // the lock was not granted within the wait
  InvalidId,      // the id names no device the stores could hold (empty, "x:..", "a/b", ...)
  UnknownDevice,  // neither registered with the manager nor holding a stored folder
};

// The shared lock of a keyboard, creating its (unlocked) entry on first use; entries are never
// removed. Refuses ids the device-id validator refuses; such ids never reach the table.
std::expected<std::shared_ptr<runtime::AsyncMutex>, platform::DeviceStoreError> device_keymap_lock(
    std::string_view device_id);
// The number of entries in the table (for tests).
std::size_t keymap_lock_table_size();

// Waits for the keyboard's lock for at most `wait` on `clock`. A free lock is taken at once
// without a timer firing; a wait that times out leaves the queue.
asio::awaitable<std::expected<KeymapLockGuard, LockFailure>> lock_device_keymap(
    std::string device_id, runtime::Clock& clock, runtime::Clock::duration wait = kKeymapLockWait);
// The same for a transaction body: validates the id, admits only a registered device or one with
// a stored folder, and waits on the manager's clock.
asio::awaitable<std::expected<KeymapLockGuard, LockFailure>> lock_device_keymap(const KeymapContext& context,
                                                                                std::string device_id);

// ---- Running a transaction --------------------------------------------------------------------

template <class Answer>
using KeymapBody = std::function<asio::awaitable<void>(runtime::OneshotSender<Answer>)>;

namespace detail {
// Starts `body` detached on `executor` inside the caller's trace scope and log span.
void spawn_transaction(const asio::any_io_executor& executor, std::function<asio::awaitable<void>()> body);
}  // namespace detail

// Runs the body as a task of its own and waits for its one answer. The task is not kept: a caller
// that stops waiting leaves it running to its end.
template <class Answer>
asio::awaitable<std::expected<Answer, TransactionLost>> run_keymap_transaction(asio::any_io_executor executor,
                                                                               KeymapBody<Answer> body) {
  auto [sender, receiver] = runtime::make_oneshot<Answer>();
  detail::spawn_transaction(executor,
                            [body = std::move(body), sender = std::make_shared<runtime::OneshotSender<Answer>>(
                                                         std::move(sender))]() mutable -> asio::awaitable<void> {
                              return body(std::move(*sender));
                            });
  auto answer = co_await receiver.receive();
  if (!answer) co_return std::unexpected(TransactionLost{});
  co_return std::move(*answer);
}

// ---- This computer's copy ---------------------------------------------------------------------

struct HostCopyOutcome {
  enum class Kind : std::uint8_t {
    Saved,         // the worker confirmed the save within 5 s
    Pending,       // no answer within 5 s; the worker goes on with it
    Failed,        // the store's error is in `error`
    NotAttempted,  // no store, or the keyboard did not take the keymap
  };
  Kind kind = Kind::NotAttempted;
  std::string error;  // Failed: the store's error text

  bool failed() const { return kind == Kind::Failed; }
  bool pending() const { return kind == Kind::Pending; }
  bool operator==(const HostCopyOutcome&) const = default;
};

// This computer's copy of the keyboard's keymap: none when there is no document yet. The store
// waits at most 5 s for its worker (then Store with Slow).
asio::awaitable<std::expected<std::optional<protocol::Keymap>, platform::DeviceStoreError>> load_host_copy(
    ds::DeviceStorage& store, std::string device_id);
// True for the store's read timeout ("the stored document at ... couldn't be read within ...").
bool is_read_timeout(const platform::DeviceStoreError& error);

// Saves the keymap as this computer's copy; `source` labels the history line. Saved, Pending or
// Failed.
asio::awaitable<HostCopyOutcome> save_host_copy(ds::DeviceStorage& store, std::string device_id,
                                                protocol::Keymap keymap, std::string source);

// What the device manager's write takes.
struct KeymapWriteRequest {
  protocol::Keymap keymap;
  std::optional<std::uint32_t> expected_version;
};

struct PersistResult {
  dd::OpResult<dd::KeymapWriteOutcome> write;  // the manager's answer; an error is a failed write
  HostCopyOutcome host_copy;
};

// Writes the keymap to the keyboard (which refreshes the manager's cache), then, when the keyboard
// took it and a store is given, saves this computer's copy and logs a slow or failed save.
asio::awaitable<PersistResult> persist_host_copy(const KeymapContext& context, KeymapWriteRequest request,
                                                 std::string device_id, std::string reason);

// ---- Attach sync and the live read ------------------------------------------------------------

struct AttachSyncOutcome {
  enum class Kind : std::uint8_t { NoStore, Trusted, Reapplied, Established, Diverged, Unknown };
  Kind kind = Kind::Unknown;
  std::optional<protocol::Keymap> keymap;  // Trusted, Reapplied, Established
  bool loud = false;                       // Diverged

  static AttachSyncOutcome unknown() { return {}; }
  static AttachSyncOutcome no_store() { return {Kind::NoStore, std::nullopt, false}; }
  static AttachSyncOutcome diverged(bool loud) { return {Kind::Diverged, std::nullopt, loud}; }
  static AttachSyncOutcome with_keymap(Kind kind, protocol::Keymap keymap) { return {kind, std::move(keymap), false}; }

  // "no-store", "trusted", "reapplied", "established", "diverged", "diverged-quietly", "unknown".
  std::string_view label() const;
  bool operator==(const AttachSyncOutcome&) const = default;
};

// The keymap a fresh keyboard gets: four layers (the default base layer, then "Function",
// "App Layer 2" and "App Layer 3" empty), no macros, version 0, factory revision 1.
protocol::Keymap factory_keymap_document(std::string device_id);

// The document-hash sync; call with the keyboard's keymap lock held. Never fails: every failure
// ends in an outcome.
asio::awaitable<AttachSyncOutcome> reconcile_keymap_document_at_attach(const KeymapContext& context,
                                                                       std::string device_id);

// Overlays this computer's copy onto a keymap read from the keyboard: plexo-chain bindings get the
// stored binding, bare bindings with the stored primary get the stored pre and post steps, and
// a keyboard keymap without macros takes the stored ones.
void reconcile_with_host_store(protocol::Keymap& live, const protocol::Keymap& stored);

// A keymap, none (the manager has no such device), or the error of the read.
using LiveKeymap = std::expected<std::optional<protocol::Keymap>, dd::OperationError>;

// The live keymap read; call with the keymap lock held.
asio::awaitable<LiveKeymap> read_live_keymap(const KeymapContext& context, std::string device_id);

// ---- Transaction bodies -----------------------------------------------------------------------
// Each takes the lock, does its work, releases the lock and then answers. An id the lock refuses
// (invalid, or no registered device and no stored folder) is answered as the device missing.

// none: the lock was not obtained.
using AttachSyncAnswer = std::optional<AttachSyncOutcome>;
asio::awaitable<void> attach_sync_transaction(KeymapContext context, std::string device_id,
                                              runtime::OneshotSender<AttachSyncAnswer> reply);
// Runs the attach sync as a transaction on `executor`; a busy lock logs warn "keymap:
// stored-document sync skipped" and answers unknown.
asio::awaitable<AttachSyncOutcome> sync_keymap_at_attach(asio::any_io_executor executor, KeymapContext context,
                                                         std::string device_id);

using ReconcileAnswer = std::expected<LiveKeymap, KeymapBusy>;
// The live read (keymap.get and the other readers).
asio::awaitable<void> reconcile_body(KeymapContext context, std::string device_id,
                                     runtime::OneshotSender<ReconcileAnswer> reply);

using PersistAnswer = std::expected<PersistResult, KeymapBusy>;
// keymap.set: persist_host_copy with the request, reason "keymap.set".
asio::awaitable<void> set_body(KeymapContext context, std::string device_id, KeymapWriteRequest request,
                               runtime::OneshotSender<PersistAnswer> reply);
// Puts back the keymap kept from before a firmware update, reason "firmware auto-restore".
asio::awaitable<void> firmware_auto_restore_body(KeymapContext context, std::string device_id, protocol::Keymap keymap,
                                                 runtime::OneshotSender<PersistAnswer> reply);

// The import review a keymap from the account passes before it is adopted: the number of flags
// it raises (keymap.reviewImport's review). An empty review adopts nothing.
using ImportReview = std::function<std::size_t(const protocol::Keymap&)>;

struct AdoptRequest {
  protocol::Keymap account_keymap;
  std::string label;                                   // the history label, "settings sync"
  std::optional<protocol::json::Value> expected_base;  // what the sync believes the keyboard holds
  ImportReview review;
};

struct AdoptOutcome {
  enum class Kind : std::uint8_t {
    NotAttached,  // the read found no such device
    ReadFailed,   // `error` is the read's error
    Diverged,     // the live keymap is not the expected base; nothing written
    Flagged,      // the review flagged the account's keymap; nothing written
    Persisted,    // `persisted` is persist_host_copy's result
  };
  Kind kind = Kind::NotAttached;
  std::optional<dd::OperationError> error;
  std::size_t flag_count = 0;
  std::optional<PersistResult> persisted;
};
using AdoptAnswer = std::expected<AdoptOutcome, KeymapBusy>;
// The settings sync's adoption of the account's keymap. `confirmed_unsafe_scheme` is never taken
// from the account: it is cleared on every launcher URL before the review and the write.
asio::awaitable<void> adopt_account_keymap_body(KeymapContext context, std::string device_id, AdoptRequest request,
                                                runtime::OneshotSender<AdoptAnswer> reply);

// The keymap as a JSON value, and a copy of a value without the object members that are null.
std::optional<protocol::json::Value> keymap_to_value(const protocol::Keymap& keymap);
protocol::json::Value strip_null_members(const protocol::json::Value& value);
// Clears `confirmed_unsafe_scheme` on every launcher URL action of the keymap; the number cleared.
std::size_t clear_confirmed_unsafe_schemes(protocol::Keymap& keymap);

// The keymap half of a settings rollback.
struct KeymapSnapshot {
  std::string serial;
  std::optional<protocol::Keymap> keymap;
  std::optional<std::string> slot_profiles;  // slot-profiles.json's text
};
using RollbackResult = std::expected<void, rollback::RestoreError>;
// Writes the snapshot's keymap (reason "settings rollback"), then restores its slot profiles; a
// failed keyboard write ends it with "apply settings to firmware: <error>" and leaves the slot
// profiles as they were. A busy lock answers the KeymapBusy restore error.
asio::awaitable<void> rollback_write_transaction(KeymapContext context, std::string device_id, KeymapSnapshot snapshot,
                                                 runtime::OneshotSender<RollbackResult> reply);
// Restores a snapshot's slot-profiles text into the device's slot-profiles.json (no keymap lock).
asio::awaitable<RollbackResult> restore_snapshot_slot_profiles(const KeymapContext& context, std::string device_id,
                                                               std::string slot_profiles);

}  // namespace scrivanta::ipc_server::keymap
