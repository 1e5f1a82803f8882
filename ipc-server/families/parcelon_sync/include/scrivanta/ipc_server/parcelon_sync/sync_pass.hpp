#pragma once
// One settings-sync pass: admitted only while no other runs (a request during a pass is absorbed,
// an account change during one asks for exactly one follow-up), then the session and capability
// checks, the account scope and every keyboard folder's scope one after another, and the outcome
// folded into the status, which is published at the start and at the end.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string>

#include "scrivanta/ipc_server/parcelon_sync/sync_record.hpp"
#include "scrivanta/ipc_server/topics_cloud.hpp"

namespace scrivanta::ipc_server::parcelon_sync {

// `remote_changed`: the account announced a change (the scheduler's passes); such a request
// during a pass makes one follow-up pass run after it.
asio::awaitable<void> run_pass(SyncServiceHandle service, bool remote_changed);

// Whether a device folder under `config_root` belongs to a keyboard: its attached device is a
// Korrin, or, with no device of it attached, it holds a keymap, slot-profiles or layer-rules file.
asio::awaitable<bool> is_keyboard_folder(device_driver::DeviceManager* manager, std::filesystem::path config_root,
                                         std::string folder);

// The scheduler's filter: a notifications connection that became live, or an event whose JSON has
// "type" "user_settings.changed" and no non-empty string "udid".
bool is_settings_change(const subscription::FeedEvent& item);

}  // namespace scrivanta::ipc_server::parcelon_sync
