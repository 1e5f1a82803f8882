#pragma once
// The settings kept from before a firmware update, and the keymap put back when the update
// cleared it.
//
// Before anything is flashed the install appends a "pre-update" entry to the device's backup
// history (the same history the rollback methods list and restore from). After the device is back
// on its new firmware, a keymap that reads as the plain default while the restore point holds a
// customised one is written back through the device's keymap lock, like any other keymap change.
// Nothing here fails the install: each problem is a warning and, at most, another text in the
// install's last event.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/ipc_server/keymap_transaction.hpp"
#include "scrivanta/protocol/keymap/keymap.hpp"

namespace scrivanta::ipc_server::firmware {

inline constexpr std::string_view kRestorePointSummary = "before firmware update";
inline constexpr std::string_view kNotRestoredText =
    "your settings were cleared by the update \xE2\x80\x94 auto-restore didn't apply; restore manually from the "
    "rollback panel";
// "your settings were cleared by the update — Plexo restored your keymap from the pre-update
// snapshot (<timestamp_ms>)".
std::string restored_text(std::uint64_t snapshot_ms);

// Milliseconds since the Unix epoch (0 before it); the restore point's time stamp.
using WallClockMs = std::function<std::uint64_t()>;

// Reads the device's keymap (the manager's cache, else the keyboard) and appends the restore
// point to history/backup.jsonl of the folder device_dir_name(device_id), on the blocking pool.
// Never fails its caller; a keymap that cannot be read is left out of the restore point.
boost::asio::awaitable<void> write_restore_point(std::shared_ptr<device_driver::DeviceManager> manager,
                                                 std::filesystem::path data_root, std::string device_id,
                                                 WallClockMs wall_clock_ms = {});

// The time stamp of the newest "pre-update" entry of the device folder's backup history; none
// when there is none or the history cannot be read. Reads the file on the calling thread.
std::optional<std::uint64_t> latest_pre_update_snapshot(const std::filesystem::path& data_root,
                                                        std::string_view folder);

// Whether the keymap's layers are exactly those of the device's plain default keymap.
bool is_cleared_keymap(const protocol::Keymap& keymap, const std::string& device_id);

// Once the device is back: when its keymap was cleared and the latest restore point holds one
// that was not, restores it through the keymap transaction (which waits at most 30 s for the
// device's keymap lock). The text for the install's `done` event, or none.
boost::asio::awaitable<std::optional<std::string>> auto_restore_after_update(keymap::KeymapContext context,
                                                                             std::filesystem::path data_root,
                                                                             std::string device_id);

}  // namespace scrivanta::ipc_server::firmware
