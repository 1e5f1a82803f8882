#pragma once
// The parcelon.sync.* methods: status, now, subscribe, unsubscribe and resolve. The status is
// Public, but the values of the conflict items (keymaps with macro text, focus profiles, app
// overrides) reach only connections granted Account.

#include "scrivanta/ipc_server/method_router.hpp"
#include "scrivanta/ipc_server/parcelon_sync/scheduler.hpp"

namespace scrivanta::ipc_server::parcelon_sync {

// A null service (the manifest run, which starts no cloud client) registers the same routes,
// which then answer that the settings sync is not running.
void register_parcelon_sync(dispatcher::MethodRouter& router, SyncHandle handle);

}  // namespace scrivanta::ipc_server::parcelon_sync
