#pragma once
// The keymap half of a settings rollback: the snapshot's keymap goes to the attached keyboard
// (and this computer's copy) in one keymap transaction, followed by its slot profiles; for a
// keyboard that is not attached only the slot profiles are restored, without the keymap lock.

#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "scrivanta/ipc_server/keymap_transaction.hpp"

namespace scrivanta::plexod::rollback {

// Applies the snapshot to the device id: its keymap when the id is registered, then its slot
// profiles into that id's slot-profiles.json.
boost::asio::awaitable<ipc_server::keymap::RollbackResult> apply_settings_snapshot(
    std::string device_id, ipc_server::keymap::KeymapSnapshot snapshot, ipc_server::keymap::KeymapContext context,
    boost::asio::any_io_executor executor);

// Applies the snapshot to "korrin:<serial>". Errors: "apply settings to firmware: <error>" when
// the keyboard refused the keymap, the KeymapBusy restore error when its lock was not had within
// 30 s, the slot-profile restore's own errors.
boost::asio::awaitable<ipc_server::keymap::RollbackResult> apply_keymap_snapshot(
    ipc_server::keymap::KeymapSnapshot snapshot, ipc_server::keymap::KeymapContext context,
    boost::asio::any_io_executor executor);

}  // namespace scrivanta::plexod::rollback
