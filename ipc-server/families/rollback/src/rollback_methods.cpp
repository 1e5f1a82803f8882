/*
 * Answers the two rollback requests: one lists a device's stored snapshots, the other puts one of
 * them back on the keyboard. Both parse their params and check the device before touching storage,
 * then turn the device id into a history key for the BackupStore. A restore goes on to read the
 * live settings, saves them as a pre-restore snapshot and applies the chosen one last, so a
 * failure at any step ends the request with that step's error. The two handler objects share one
 * immutable RollbackParts, through which the store, the live settings, the device manager and the
 * clock are reached.
 */
#include "scrivanta/ipc_server/rollback_methods.hpp"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/protocol/echo.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::ipc_server::rollback {

namespace {

namespace ds = platform::device_storage;
using dispatcher::HandlerResult;
using dispatcher::kInternalError;
using dispatcher::kInvalidParams;
using dispatcher::rpc_error;
using platform::log_event;
using platform::LogLevel;

// Step names that open the error message of a failed live call, as in "live.current for korrin:S1:
// ...".
constexpr std::string_view kCurrentStep = "live.current";
constexpr std::string_view kApplyStep = "live.apply";
// 2^64: the first value no unsigned 64-bit count holds (exactly representable as a double).
constexpr double kTwoTo64 = 18446744073709551616.0;

// The timestamp as the refusal shows it: NaN, inf, -inf, else the shortest decimal form.
std::string timestamp_text(double value) {
  // Handled apart from the formatter, which would write NaN in lower case.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return fmt::format("{}", value);
}

// The checks both methods make before any storage is read: a device id that is there and names
// a registered device.
asio::awaitable<std::expected<void, protocol::JsonRpcError>> check_device(const RollbackParts& parts,
                                                                          const std::string& device_id) {
  if (device_id.empty()) co_return std::unexpected(rpc_error(kInvalidParams, "device_id is empty"));
  bool registered = false;
  // Without a manager no device counts as registered, and the request ends in the no-such-device
  // refusal.
  if (parts.manager) registered = co_await parts.manager->is_registered(device_id);
  if (!registered) co_return std::unexpected(dispatcher::no_such_device(device_id));
  co_return std::expected<void, protocol::JsonRpcError>();
}

// The failure's own text: a firmware refusal carries only the device's words.
std::string display_text(const RestoreError& error) {
  // Used for the log line alone. The RPC answer is built from the raw error, so for a firmware
  // refusal the log carries this prefix while the client's message does not.
  if (error.kind == RestoreError::Kind::FirmwareUnsupported) return "apply settings to firmware: " + error.text;
  return error.text;
}

json::Value snapshot_value(const BackupListEntry& entry) {
  json::Value v = json::Value::empty_object();
  // The history holds whole milliseconds; they go out as the integers they are.
  v.set("timestamp_ms", json::Value(static_cast<std::uint64_t>(entry.timestamp_ms)));
  v.set("kind", json::Value(entry.kind));
  v.set("summary", json::Value(entry.summary));
  return v;
}

// The coroutine started by call() borrows the parts by reference. The shared pointer held here
// keeps them alive for as long as the handler exists.
class ListHandler final : public dispatcher::MethodHandler {
 public:
  explicit ListHandler(std::shared_ptr<const RollbackParts> parts) : parts_(std::move(parts)) {}
  asio::awaitable<HandlerResult> call(json::Value params, const dispatcher::ConnectionInfo&) override {
    return list_snapshots(*parts_, std::move(params));
  }

 private:
  std::shared_ptr<const RollbackParts> parts_;
};

class RestoreHandler final : public dispatcher::MethodHandler {
 public:
  explicit RestoreHandler(std::shared_ptr<const RollbackParts> parts) : parts_(std::move(parts)) {}
  asio::awaitable<HandlerResult> call(json::Value params, const dispatcher::ConnectionInfo&) override {
    return restore_snapshot(*parts_, std::move(params));
  }

 private:
  std::shared_ptr<const RollbackParts> parts_;
};

}  // namespace

// The record type is built on the first call and lives until the program ends, so the returned
// reference stays valid. Its name shows up in parse errors, for example "expected struct
// RollbackListRequest".
const json::Type& json_type(json::TypeTag<RollbackListRequest>) {
  static const json::RecordType type =
      json::record<RollbackListRequest>("RollbackListRequest").field("device_id", &RollbackListRequest::device_id);
  return type;
}

const json::Type& json_type(json::TypeTag<RollbackRestoreRequest>) {
  static const json::RecordType type = json::record<RollbackRestoreRequest>("RollbackRestoreRequest")
                                           .field("device_id", &RollbackRestoreRequest::device_id)
                                           .field("timestamp_ms", &RollbackRestoreRequest::timestamp_ms);
  return type;
}

// Turns the request's floating-point time into the whole milliseconds the history is keyed by. The
// range is tested before the fraction is cut off: 5.9 becomes 5 and -0.0 becomes 0, while -0.5 is
// refused although truncation alone would give 0.
std::expected<std::uint64_t, protocol::JsonRpcError> restore_timestamp(double timestamp_ms) {
  // Written so that NaN fails the test too.
  if (!(timestamp_ms >= 0.0 && timestamp_ms < kTwoTo64)) {
    return std::unexpected(rpc_error(
        kInvalidParams, "timestamp_ms must be a non-negative millisecond value, got " + timestamp_text(timestamp_ms)));
  }
  // The check above is what makes this cast defined: converting a double that does not fit the
  // integer type is undefined behaviour in C++.
  return static_cast<std::uint64_t>(timestamp_ms);
}

// For korrin:S1 a busy keymap during the apply reads "device.rollback.restore for korrin:S1: ...",
// whereas another failure there reads "live.apply for korrin:S1: ...".
protocol::JsonRpcError live_step_error(const RestoreError& error, std::string_view step, std::string_view device_id) {
  // A busy keymap names the method; the other failures name the step that failed.
  if (error.kind == RestoreError::Kind::KeymapBusy) return restore_error_to_rpc(error, kRestoreMethod, device_id);
  return restore_error_to_rpc(error, step, device_id);
}

asio::awaitable<HandlerResult> list_snapshots(const RollbackParts& parts, json::Value params) {
  SCRIVANTA_CO_TRY(auto request, dispatcher::parse_params<RollbackListRequest>(params, kListMethod));
  const std::string device_id = std::move(request.device_id);
  SCRIVANTA_CO_TRY_VOID(co_await check_device(parts, device_id));

  // Storage is addressed by a folder name derived from the id, which can differ from the serial.
  // The id itself is kept for messages and for the answer.
  auto key = ds::checked_device_dir_name(device_id);
  if (!key)
    co_return std::unexpected(rpc_error(
        kInternalError, fmt::format("backup.list for {}: {}", protocol::echoed(device_id), key.error().display())));
  // The key is used once here and can be moved away. The restore passes it by copy to its first
  // store call because it needs the key again for the write.
  auto entries = co_await parts.backups->list(std::move(*key));
  if (!entries) {
    co_return std::unexpected(rpc_error(
        kInternalError, fmt::format("backup.list for {}: {}", protocol::echoed(device_id), entries.error().display())));
  }
  json::Array snapshots;
  snapshots.reserve(entries->size());
  // The order is the store's own, newest first. Payloads stay behind: a client gets time, kind and
  // summary, and names the time to restore.
  for (const BackupListEntry& entry : *entries) snapshots.push_back(snapshot_value(entry));
  json::Value answer = json::Value::empty_object();
  answer.set("device_id", json::Value(device_id));
  answer.set("snapshots", json::Value(std::move(snapshots)));
  co_return answer;
}

// The order of steps is the contract: validate, load the snapshot, read the live settings, save
// them, and only then apply. Moving the apply forward would overwrite settings that no history
// line holds yet.
asio::awaitable<HandlerResult> restore_snapshot(const RollbackParts& parts, json::Value params) {
  // 1 to 4: the params, the device and the timestamp, before anything is read.
  SCRIVANTA_CO_TRY(auto request, dispatcher::parse_params<RollbackRestoreRequest>(params, kRestoreMethod));
  const std::string device_id = std::move(request.device_id);
  SCRIVANTA_CO_TRY_VOID(co_await check_device(parts, device_id));
  SCRIVANTA_CO_TRY(auto timestamp, restore_timestamp(request.timestamp_ms));
  const std::uint64_t restored_ms = timestamp;

  // 5: the snapshot.
  auto key = ds::checked_device_dir_name(device_id);
  if (!key) {
    co_return std::unexpected(rpc_error(
        kInternalError,
        fmt::format("backup.load for {}@{}: {}", protocol::echoed(device_id), restored_ms, key.error().display())));
  }
  auto loaded = co_await parts.backups->load(*key, restored_ms);
  if (!loaded) {
    co_return std::unexpected(rpc_error(
        kInternalError,
        fmt::format("backup.load for {}@{}: {}", protocol::echoed(device_id), restored_ms, loaded.error().display())));
  }
  // A time without an entry is the client's mistake and answers invalid params, unlike a failed
  // read, which is an internal error.
  if (!*loaded) {
    co_return std::unexpected(
        rpc_error(kInvalidParams, fmt::format("no snapshot for {} at {}", protocol::echoed(device_id), restored_ms)));
  }
  FullDeviceSettings snapshot = std::move(**loaded);

  // 6: what the keyboard and this computer hold now; nothing is written before this.
  auto current = co_await parts.live->current(device_id);
  // Leaving here keeps the history as it was, since the pre-restore entry has not been written
  // yet.
  if (!current) co_return std::unexpected(live_step_error(current.error(), kCurrentStep, device_id));

  // 7: kept as the pre-restore snapshot before the keyboard is touched.
  const auto now = parts.wall_clock ? parts.wall_clock() : std::chrono::system_clock::now();
  // Names the requested snapshot, so a later listing shows which restore this entry came before.
  std::string summary = fmt::format("before restore to snapshot {}", restored_ms);
  auto kept = co_await parts.backups->write_pre_restore(*key, std::move(*current), std::move(summary), now);
  // A failed save stops the restore. Going on would change the keyboard with no way back to its
  // present settings.
  if (!kept) {
    co_return std::unexpected(rpc_error(
        kInternalError,
        fmt::format("backup.write_pre_restore for {}: {}", protocol::echoed(device_id), kept.error().display())));
  }
  // Reported in the log and the answer, so the client can undo this restore by asking for that
  // time.
  const std::uint64_t pre_restore_ms = *kept;

  // 8: the snapshot goes back; a failure leaves the pre-restore snapshot in the history.
  auto applied = co_await parts.live->apply(device_id, std::move(snapshot));
  // The caller's error does not mention the saved snapshot, so the log records that it was
  // retained.
  if (!applied) {
    log_event(LogLevel::Warn, kTarget, "rollback apply failed; pre-restore snapshot retained",
              {{"error", display_text(applied.error())}, {"device_id", device_id}});
    co_return std::unexpected(live_step_error(applied.error(), kApplyStep, device_id));
  }
  platform::log_stored_change(LogLevel::Info, kTarget, "rollback restore complete",
                              {{"device_id", device_id},
                               platform::log_unsigned("restored_timestamp_ms", restored_ms),
                               platform::log_unsigned("pre_restore_timestamp_ms", pre_restore_ms)});
  json::Value answer = json::Value::empty_object();
  answer.set("device_id", json::Value(device_id));
  answer.set("restored_timestamp_ms", json::Value(restored_ms));
  answer.set("pre_restore_timestamp_ms", json::Value(pre_restore_ms));
  co_return answer;
}

// Both handlers hold the same const parts, so registering copies only the shared pointer. Listing
// is open to every caller, while restoring needs the DeviceWrite capability and carries a time
// bound, because it changes the keyboard.
void register_methods(dispatcher::MethodRouter& router, RollbackParts parts) {
  auto shared = std::make_shared<const RollbackParts>(std::move(parts));
  router.register_method(kListMethod, dispatcher::Access::Public, ListHandler(shared));
  router
      .register_method(kRestoreMethod, dispatcher::Access::Requires(dispatcher::Capability::DeviceWrite),
                       RestoreHandler(shared))
      .bound(kRestoreBound);
}

}  // namespace scrivanta::ipc_server::rollback
