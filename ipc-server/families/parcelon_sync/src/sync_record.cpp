/*
 * Holds the running sync's shared record and turns it into the status that clients see.
 * SyncService owns the context, the event channel and the generation it last worked under.
 * check_signed_in refreshes the signed-in flag, status_snapshot copies the record under
 * status_lock, and publish_status broadcasts that copy. These functions take the lock themselves,
 * so a caller must not hold it.
 */
#include "scrivanta/ipc_server/parcelon_sync/sync_record.hpp"

#include <system_error>

#include "scrivanta/ipc_server/parcelon_sync/state_file.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::ipc_server::parcelon_sync {

namespace ts = parcelon_client::token_store;

// parts.context and its client must be set. last_generation_ reads through context_, so context_
// has to be declared before it in the class. Starting from the current generation lets the first
// pass keep the state stored on disk.
SyncService::SyncService(SyncParts parts, SyncEvents events)
    : context_(std::move(parts.context)),
      replica_(std::move(parts.replica)),
      executor_(std::move(parts.executor)),
      events_(std::move(events)),
      last_generation_(context_->client->token_store().current_generation()) {}

std::shared_ptr<SyncService> SyncService::create(SyncParts parts, SyncEvents events) {
  return std::shared_ptr<SyncService>(new SyncService(std::move(parts), std::move(events)));
}

asio::awaitable<std::expected<bool, KeychainError>> check_signed_in(SyncServiceHandle service) {
  // If the credential can't be read, the error returns from this line and the recorded signed_in
  // keeps its former value.
  SCRIVANTA_CO_TRY(auto bearer, co_await ts::load_bearer(service->client().token_store(), service->clock()));
  const bool signed_in = bearer.has_value();
  {
    auto guard = co_await service->status_lock().lock();
    service->status().signed_in = signed_in;
  }
  co_return signed_in;
}

asio::awaitable<api::SyncStatus> status_snapshot(SyncServiceHandle service) {
  std::optional<bool> known;
  {
    auto guard = co_await service->status_lock().lock();
    // signed_in is empty until a first check succeeds, which distinguishes "not checked yet" from
    // "signed out".
    known = service->status().signed_in;
  }
  bool signed_in = known.value_or(false);
  if (!known) {
    auto checked = co_await check_signed_in(service);
    // A failed check reads as signed out in this snapshot, but the record stays unknown, so the
    // next snapshot tries again.
    signed_in = checked.value_or(false);
  }
  api::SyncStatus status;
  status.signed_in = signed_in;
  auto guard = co_await service->status_lock().lock();
  // The remaining fields are copied under one hold of the lock, so they fit together even while a
  // pass is changing the record.
  const StatusRecord& record = service->status();
  status.syncing = record.syncing;
  status.last_synced_at = record.last_synced_at;
  status.last_error = record.last_error;
  status.conflicts.reserve(record.conflicts.size());
  // Just the reported part goes out; the documents kept with a conflict for resolving it stay in
  // the service.
  for (const ConflictRecord& conflict : record.conflicts) status.conflicts.push_back(conflict.reported);
  co_return status;
}

asio::awaitable<void> publish_status(SyncServiceHandle service) {
  api::SyncStatus status = co_await status_snapshot(service);
  service->events().sender().send(status.to_value());
}

// Forgets the open conflicts and the stored bases together. pass_body calls it under sync_lock
// when the session has changed.
asio::awaitable<void> clear_sync_state(SyncServiceHandle service) {
  {
    auto guard = co_await service->status_lock().lock();
    service->status().conflicts.clear();
  }
  std::error_code error;
  std::filesystem::remove(state_file_path(service->dirs().config), error);
  // An absent file is the wanted result and is not logged; other failures are logged and the
  // caller goes on.
  if (error && error != std::errc::no_such_file_or_directory) {
    platform::log_event(platform::LogLevel::Warn, kTarget, "parcelon.sync: could not clear the sync state",
                        {{"error", error.message()}});
  }
}

// Removes the two value members from each conflict item and leaves the rest, so a viewer still
// learns which items are in conflict. Parts that don't have the expected shape pass through
// unchanged.
json::Value without_values(json::Value status) {
  json::Value* conflicts = status.as_object() ? status.as_object()->find("conflicts") : nullptr;
  if (conflicts == nullptr || !conflicts->as_array()) return status;
  for (json::Value& conflict : *conflicts->as_array()) {
    json::Value* items = conflict.as_object() ? conflict.as_object()->find("items") : nullptr;
    if (items == nullptr || !items->as_array()) continue;
    for (json::Value& item : *items->as_array()) {
      if (auto* members = item.as_object()) {
        members->erase("local_json");
        members->erase("remote_json");
      }
    }
  }
  return status;
}

namespace {

class SyncStatusSource final : public subscription::StatusSource {
 public:
  explicit SyncStatusSource(SyncServiceHandle service) : service_(std::move(service)) {}
  runtime::BroadcastReceiver<json::Value> subscribe() override { return service_->events().subscribe(); }
  asio::awaitable<json::Value> status_snapshot() override {
    // The qualified name is needed, since the member function of the same name hides the free one
    // inside the class.
    api::SyncStatus status = co_await parcelon_sync::status_snapshot(service_);
    co_return status.to_value();
  }

 private:
  SyncServiceHandle service_;
};

}  // namespace

std::shared_ptr<subscription::StatusSource> status_source(SyncServiceHandle service) {
  return std::make_shared<SyncStatusSource>(std::move(service));
}

}  // namespace scrivanta::ipc_server::parcelon_sync
