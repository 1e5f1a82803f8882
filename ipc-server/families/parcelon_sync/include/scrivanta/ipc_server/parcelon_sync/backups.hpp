#pragma once
// What a keyboard's history folder keeps of settings the sync or a firmware update replaces:
// "pre-sync-{key}-{time}.json" files holding a device section's earlier local value (at most 20
// per folder, the oldest by the time in their names going first), and the "pre-update" line of
// history/backup.jsonl that a firmware install appends before it writes any firmware.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "scrivanta/platform/platform_errors.hpp"
#include "scrivanta/platform/stores/device_storage.hpp"
#include "scrivanta/protocol/json/value.hpp"
#include "scrivanta/protocol/keymap/keymap.hpp"

namespace scrivanta::ipc_server::parcelon_sync {

namespace json = protocol::json;

inline constexpr std::size_t kPreSyncBackupsKept = 20;

// "pre-sync-keymap-2026-03-01T09-15-42.307Z.json" for the key and Unix milliseconds.
std::string pre_sync_backup_name(std::string_view key, std::uint64_t unix_ms);

// Keeps `value` as devices/<storage id>/history/pre-sync-...json (pretty, 0600, atomic), then
// prunes the folder's backups to the newest 20. Never fails towards the caller: an invalid id or
// any file failure leaves at most a missing file.
void write_pre_sync_backup(const std::filesystem::path& data_dir, std::string_view storage_id, std::string_view key,
                           const json::Value& value, std::uint64_t now_unix_ms);
void write_pre_sync_backup(const std::filesystem::path& data_dir, std::string_view storage_id, std::string_view key,
                           const json::Value& value);

// The full path of the listing's next "pre-sync-*.json" entry; entries with other names or
// unreadable details are skipped; none when the listing is exhausted.
std::optional<std::filesystem::path> find_pre_sync_backup(std::filesystem::directory_iterator& listing);

// Unix milliseconds of a wall-clock time, truncated; 0 before the epoch.
std::uint64_t unix_ms_of(std::chrono::system_clock::time_point time);

// Appends the "pre-update" entry ("before firmware update", the keymap or null) to the folder's
// backup.jsonl, flushed to disk; answers its timestamp_ms. Blocks: run it on the blocking pool.
std::expected<std::uint64_t, platform::DeviceStoreError> write_pre_update_backup(
    const platform::device_storage::DeviceStorage& storage, std::string_view device_id, std::string_view folder,
    std::optional<protocol::Keymap> keymap, std::chrono::system_clock::time_point now);

}  // namespace scrivanta::ipc_server::parcelon_sync
