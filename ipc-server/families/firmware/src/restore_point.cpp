/*
 * Saves a device's keymap to its backup store before a firmware update and, after the update,
 * writes it back if the device came up with factory-default layers. The two halves are separate
 * coroutines that share no memory: the first leaves a pre-update entry in the device's folder
 * under the data root, and the second searches that folder. Both therefore have to derive the
 * folder from the device id in the same way. Ordinary failures end in a warning rather than an
 * error to the caller, so a failed snapshot or restore does not by itself stop an update.
 */
#include "scrivanta/ipc_server/firmware/restore_point.hpp"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "scrivanta/device_driver/trace.hpp"
#include "scrivanta/ipc_server/firmware/install_progress.hpp"
#include "scrivanta/ipc_server/parcelon_sync/backups.hpp"
#include "scrivanta/platform/clock.hpp"
#include "scrivanta/platform/documents/history_lines.hpp"
#include "scrivanta/platform/stores/device_storage.hpp"
#include "scrivanta/platform/stores/keymap_history.hpp"
#include "scrivanta/runtime/runtime.hpp"

namespace scrivanta::ipc_server::firmware {

namespace asio = boost::asio;
namespace dd = device_driver;
namespace ds = platform::device_storage;
namespace trace = device_driver::trace;
using platform::LogLevel;

namespace {

// What the blocking append reports back: the entry's time stamp, or why it was not written.
using AppendOutcome = std::expected<std::uint64_t, std::string>;

// Blocking file work, so it is run through spawn_blocking below. An absent keymap is passed on as
// it is, and a store error is flattened to text because the caller only logs it.
AppendOutcome append_restore_point(const std::filesystem::path& data_root, const std::string& device_id,
                                   const std::string& folder, std::optional<protocol::Keymap> keymap,
                                   std::uint64_t timestamp_ms) {
  const ds::DeviceStorage storage(data_root);
  const auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(timestamp_ms));
  auto written = parcelon_sync::write_pre_update_backup(storage, device_id, folder, std::move(keymap), when);
  if (!written) return std::unexpected(written.error().display());
  return *written;
}

// A description of how the restore transaction ended, for the warning when it did not apply.
std::string describe_outcome(const std::expected<keymap::PersistAnswer, keymap::TransactionLost>& outcome) {
  // The layers are opened from the outside in: transaction lost, error answered by the body,
  // failed write, then the kind of a completed write. Each test makes the dereference after it
  // valid, so the order has to stay.
  if (!outcome) return outcome.error().display();
  if (!*outcome) return outcome->error().display();
  const keymap::PersistResult& result = **outcome;
  if (!result.write) return fmt::format("write failed: {}", result.write.error().display());
  switch (result.write->kind) {
    case dd::KeymapWriteOutcome::Kind::Written: return "written";
    case dd::KeymapWriteOutcome::Kind::VersionConflict: return "not applied: version conflict";
    case dd::KeymapWriteOutcome::Kind::NotRegistered: return "not applied: device not registered";
    case dd::KeymapWriteOutcome::Kind::VersionExhausted: return "not applied: keymap version exhausted";
  }
  return "not applied";
}

// True only for a write that reached the device and was accepted. A version conflict is a
// successful answer at the outer layers, so testing those alone would report a restore that did
// not happen.
bool applied(const std::expected<keymap::PersistAnswer, keymap::TransactionLost>& outcome) {
  return outcome && *outcome && (*outcome)->write && (*outcome)->write->kind == dd::KeymapWriteOutcome::Kind::Written;
}

}  // namespace

std::string restored_text(std::uint64_t snapshot_ms) {
  return fmt::format(
      "your settings were cleared by the update \xE2\x80\x94 Plexo restored your keymap from the pre-update snapshot "
      "({})",
      snapshot_ms);
}

// Parameters are taken by value because the coroutine suspends and the caller's arguments may be
// gone when it resumes.
asio::awaitable<void> write_restore_point(std::shared_ptr<dd::DeviceManager> manager, std::filesystem::path data_root,
                                          std::string device_id, WallClockMs wall_clock_ms) {
  std::optional<protocol::Keymap> keymap;
  auto cached = co_await manager->keymap_cached(device_id);
  if (!cached) {
    trace::log(LogLevel::Warn, kFirmwareTarget, "pre-update keymap read failed; snapshot will omit keymap",
               {{"device_id", device_id}, {"error", cached.error().display()}});
  } else {
    keymap = std::move(*cached);
  }

  // The restore point always lives under the id's own folder name, never the serial's.
  const std::string folder = ds::device_dir_name(device_id);
  // An empty wall_clock_ms falls back to the system clock; a set one lets the caller fix the
  // stamp.
  const std::uint64_t timestamp_ms = wall_clock_ms ? wall_clock_ms() : platform::time::now_unix_ms();

  std::optional<AppendOutcome> outcome;
  std::string task_failure;
  // The closure owns copies of all it needs, so the worker never reaches into this coroutine's
  // frame. It is mutable because the keymap is moved out of the capture.
  auto work = [data_root, device_id, folder, keymap = std::move(keymap), timestamp_ms]() mutable {
    return append_restore_point(data_root, device_id, folder, std::move(keymap), timestamp_ms);
  };
  try {
    outcome.emplace(co_await runtime::spawn_blocking(std::move(work)));
  } catch (const boost::system::system_error& e) {
    // Cancellation has to reach the caller. Swallowed here, it would be logged as a failed
    // snapshot and the update would carry on.
    if (e.code() == asio::error::operation_aborted) throw;
    task_failure = e.what();
  } catch (const std::exception& e) {
    task_failure = e.what();
  }
  // An empty outcome means the task threw; an outcome holding an error means the task ran but the
  // store did not write.
  if (!outcome) {
    trace::log(LogLevel::Warn, kFirmwareTarget, "pre-update snapshot task failed; proceeding without a restore point",
               {{"device_id", device_id}, {"error", task_failure}});
  } else if (!*outcome) {
    trace::log(LogLevel::Warn, kFirmwareTarget, "pre-update snapshot write failed; proceeding without a restore point",
               {{"device_id", device_id}, {"error", outcome->error()}});
  } else {
    trace::log_stored_change(LogLevel::Info, kFirmwareTarget, "wrote pre-update settings snapshot",
                             {{"device_id", device_id}, {"serial", folder}, {"snapshot_ms", **outcome}});
  }
}

// Returns the first pre-update entry in the order read_backup_entries gives, so "latest" rests on
// that order. An unreadable list and a list without such an entry both give nullopt.
std::optional<std::uint64_t> latest_pre_update_snapshot(const std::filesystem::path& data_root,
                                                        std::string_view folder) {
  const ds::DeviceStorage storage(data_root);
  auto entries = ds::read_backup_entries(storage, folder);
  if (!entries) return std::nullopt;
  for (const auto& entry : *entries) {
    if (entry.kind == ds::kKindPreUpdate) return static_cast<std::uint64_t>(entry.timestamp_ms);
  }
  return std::nullopt;
}

// Compares layers alone: a keymap that differs from the default in some other member still counts
// as cleared.
bool is_cleared_keymap(const protocol::Keymap& keymap, const std::string& device_id) {
  return keymap.layers == protocol::Keymap::factory_default(device_id).layers;
}

// nullopt means there is nothing to tell the user, whether no restore was needed or none could be
// tried. Text comes back only once a write was attempted.
asio::awaitable<std::optional<std::string>> auto_restore_after_update(keymap::KeymapContext context,
                                                                      std::filesystem::path data_root,
                                                                      std::string device_id) {
  auto session = co_await context.manager->primary_session(device_id);
  if (!session || !*session) co_return std::nullopt;
  auto keyboard = (*session)->as_keyboard_class();
  if (!keyboard) co_return std::nullopt;

  auto current = co_await keyboard->read_keymap();
  if (!current) {
    trace::log(LogLevel::Warn, kFirmwareTarget, "could not read post-update keymap to check for cleared settings",
               {{"device_id", device_id}, {"error", current.error().display()}});
    co_return std::nullopt;
  }
  // Guards settings that survived the update: a keymap with any layer change is left alone.
  if (!is_cleared_keymap(*current, device_id)) co_return std::nullopt;

  const std::string folder = ds::device_dir_name(device_id);
  auto snapshot_ms = latest_pre_update_snapshot(data_root, folder);
  if (!snapshot_ms) co_return std::nullopt;

  const ds::DeviceStorage storage(data_root);
  auto loaded = ds::find_backup_snapshot(storage, folder, *snapshot_ms);
  if (!loaded) {
    trace::log(LogLevel::Warn, kFirmwareTarget, "could not load pre-update snapshot for auto-restore",
               {{"device_id", device_id}, {"error", loaded.error().display()}});
    co_return std::nullopt;
  }
  // The snapshot may be gone, may have been written without a keymap after a failed read, or may
  // itself hold default layers. Restoring the last would change no layer yet announce a restore.
  if (!*loaded || !(*loaded)->keymap || is_cleared_keymap(*(*loaded)->keymap, device_id)) co_return std::nullopt;

  // Named, not temporaries of the awaited call: GCC 12 mishandles those across a suspension.
  protocol::Keymap saved = std::move(*(*loaded)->keymap);
  // The body holds its own copies of the context, id and keymap, and answers through the reply
  // sender instead of a return value.
  keymap::KeymapBody<keymap::PersistAnswer> body = [context, device_id,
                                                    saved](runtime::OneshotSender<keymap::PersistAnswer> reply) {
    return keymap::firmware_auto_restore_body(context, device_id, saved, std::move(reply));
  };
  auto executor = co_await asio::this_coro::executor;
  auto outcome = co_await keymap::run_keymap_transaction<keymap::PersistAnswer>(executor, std::move(body));
  if (applied(outcome)) {
    trace::log_stored_change(LogLevel::Info, kFirmwareTarget,
                             "post-update settings were cleared; auto-restored keymap from pre-update snapshot",
                             {{"device_id", device_id}, {"snapshot_ms", *snapshot_ms}});
    co_return restored_text(*snapshot_ms);
  }
  trace::log(LogLevel::Warn, kFirmwareTarget, "auto-restore write_keymap did not apply",
             {{"device_id", device_id}, {"other", describe_outcome(outcome)}});
  co_return std::string(kNotRestoredText);
}

}  // namespace scrivanta::ipc_server::firmware
