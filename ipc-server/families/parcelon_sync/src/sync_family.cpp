/*
 * Wires the settings sync into the server at startup. It gathers the client, folders, device
 * services and account sections into one SyncContext, starts the service from it, hands the two
 * background tasks to the caller's task list and registers the RPC methods. Slot profiles that the
 * sync adopts travel back through a callback stored in that context, which runs the slots family's
 * transaction and flattens its failures into text.
 */
#include "scrivanta/ipc_server/parcelon_sync/sync_family.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "scrivanta/ipc_server/keymap_transaction.hpp"
#include "scrivanta/ipc_server/layer_rules.hpp"
#include "scrivanta/ipc_server/parcelon_sync/scheduler.hpp"
#include "scrivanta/ipc_server/parcelon_sync/sections.hpp"
#include "scrivanta/ipc_server/parcelon_sync/service_parts.hpp"
#include "scrivanta/ipc_server/parcelon_sync/sync_methods.hpp"
#include "scrivanta/runtime/mutex.hpp"

namespace scrivanta::ipc_server::parcelon_sync {
namespace {

// An adopted slot profile reaches the keyboard through the slots family's own set-profile
// transaction, as a profile set by hand would.
asio::awaitable<std::expected<void, std::string>> push_synced_slot_profile(slots::SlotContextHandle slots,
                                                                           std::string device_id,
                                                                           std::uint8_t slot_index,
                                                                           protocol::OsProfile profile) {
  slots::SlotChange change{std::move(device_id), slot_index};
  auto answer = co_await slots::run_set_profile(std::move(slots), std::move(change), std::move(profile));
  if (!answer) co_return std::unexpected(answer.error().display());
  // The answer has two layers: the outer error is the call's own failure, the inner one a variant
  // from the transaction. Busy is tested first and SlotsError taken as the remainder; std::get
  // would throw for a further alternative.
  if (!*answer) {
    const auto& failure = answer->error();
    if (const auto* busy = std::get_if<keymap::KeymapBusy>(&failure)) co_return std::unexpected(busy->display());
    co_return std::unexpected(std::get<api::SlotsError>(failure).display());
  }
  co_return std::expected<void, std::string>();
}

}  // namespace

void register_family(dispatcher::MethodRouter& router, const FamilyStart& start, FamilyTasks& running,
                     const SyncNeeds& needs) {
  SyncHandle handle;
  // In manifest mode, or without an account client, the handle stays empty and no task is started.
  if (!start.manifest_mode && needs.account.client) {
    auto context = std::make_shared<SyncContext>();
    context->client = needs.account.client;
    context->dirs = start.dirs;
    context->sync_lock = std::make_shared<runtime::AsyncMutex>();
    context->devices.manager = needs.manager;
    context->devices.storage = needs.device_storage;
    context->devices.identities = needs.identities;
    // needs.slots is dereferenced without a test, so whoever supplies a client must supply the
    // slots context as well.
    context->devices.slots = needs.slots->service;
    // The callback captures its own copy of the slots handle, so it doesn't depend on needs
    // outliving this call.
    context->devices.push_slot_profile = [slots = needs.slots](std::string device_id, std::uint8_t slot_index,
                                                               protocol::OsProfile profile) {
      return push_synced_slot_profile(slots, std::move(device_id), slot_index, std::move(profile));
    };
    context->devices.layer_rules = layer_rules::device_storage_store(needs.device_storage);
    context->devices.layer_rules_changes = needs.layer_rules_changes;
    context->account_sections =
        account_sections_of(needs.preferences, needs.catalog, needs.focus_manager, start.dirs.config);
    // auth_events is optional and passed as a pointer into needs, null when there is none. The
    // context is moved in here, so it must be complete by this line.
    handle = SyncService::start(SyncParts{std::move(context), needs.replica, start.executor}, SyncEvents::create(),
                                needs.account.auth_events ? &*needs.account.auth_events : nullptr, needs.notifications);
    running.tasks.push_back(handle.scheduler);
    running.tasks.push_back(handle.watcher);
  }
  // Runs whether or not the service started, so the router knows the same methods in both cases;
  // with an empty handle they answer with an error.
  register_parcelon_sync(router, std::move(handle));
}

}  // namespace scrivanta::ipc_server::parcelon_sync
