#pragma once
// parcelon-sync-state.json in the configuration folder: the base of every scope (the account's
// copy after the last completed sync) and the account id of every claimed keyboard.
//
//   SyncStateFile state = load_sync_state(dirs.config);       // never fails
//   set_base(state, SyncTarget::user(), document);
//   if (auto error = session_changed_error(*client)) return *error;   // before any write
//   auto saved = save_sync_state(state, dirs);

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "scrivanta/api/device_params.hpp"
#include "scrivanta/ipc_server/parcelon_sync/sections.hpp"
#include "scrivanta/platform/paths.hpp"
#include "scrivanta/protocol/json/value.hpp"

namespace scrivanta::ipc_server::parcelon_sync {

using SyncStateFile = api::SyncStateFile;
using SyncStateDevice = api::DeviceEntry;

inline constexpr std::string_view kStateFileName = "parcelon-sync-state.json";
inline constexpr std::uint32_t kStateSchemaVersion = 1;

std::filesystem::path state_file_path(const std::filesystem::path& config_dir);

// An unreadable file is a fresh state without a word; a malformed one, or one written by a newer
// build, is a fresh state with a warning (the file itself stays until the next save sets it aside).
SyncStateFile load_sync_state(const std::filesystem::path& config_dir);

// The state's text: pretty, two-space indent, no final newline, devices in folder-name order.
std::expected<std::string, std::string> sync_state_text(const SyncStateFile& state);

// Writes the file privately and atomically. A file on disk that does not read as a state of this
// version is set aside ("<name>.malformed") first, never overwritten. The error is a text.
std::expected<void, std::string> save_sync_state(const SyncStateFile& state, const platform::ServiceDirs& dirs);

// The account scope sets `user`; a device scope sets its folder's `base`, creating the entry and
// keeping its device id.
void set_base(SyncStateFile& state, const SyncTarget& target, json::Value value);

// The stored base of a scope, none when there is none.
std::optional<json::Value> base_of(const SyncStateFile& state, const SyncTarget& target);

// "the Parcelon session changed while this was running" unless the task runs under the current
// session generation; run right before anything local is written.
std::optional<std::string> session_changed_error(const parcelon_client::ParcelonClient& client);

}  // namespace scrivanta::ipc_server::parcelon_sync
