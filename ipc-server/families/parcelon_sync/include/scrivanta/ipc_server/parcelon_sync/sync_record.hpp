#pragma once
// The settings-sync service: the one long-lived record every pass, resolution, method handler and
// the two background tasks share. It owns the status (with the open conflicts) behind the status
// lock, the 16-slot status broadcast, and the sync lock over the session generation the stored
// sync state belongs to.
//
// Lock order: the sync lock before the status lock, never the other way round. Neither is held
// across a cloud request.
//
//   auto events = SyncEvents::create();
//   auto service = SyncService::create(parts, events);
//   co_await publish_status(service);   // every change clients must see is followed by this

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "scrivanta/api/sync_results.hpp"
#include "scrivanta/ipc_server/parcelon_sync/conflict_id.hpp"
#include "scrivanta/ipc_server/parcelon_sync/sections.hpp"
#include "scrivanta/ipc_server/topics_auth.hpp"
#include "scrivanta/ipc_server/topics_cloud.hpp"
#include "scrivanta/parcelon_client/client.hpp"
#include "scrivanta/protocol/json/value.hpp"
#include "scrivanta/runtime/broadcast.hpp"
#include "scrivanta/runtime/mutex.hpp"

namespace scrivanta::ipc_server::parcelon_sync {

namespace asio = boost::asio;
namespace json = protocol::json;
using parcelon_client::ParcelonClient;
using parcelon_client::token_store::KeychainError;

inline constexpr std::size_t kSyncEventSlots = 16;

// The status broadcast, each status in its API form (what the topic relays send). Sending never
// waits; a receiver more than 16 statuses behind loses the oldest (its relay sends a fresh
// snapshot then).
class SyncEvents {
 public:
  static SyncEvents create() { return SyncEvents(); }
  runtime::BroadcastSender<json::Value>& sender() { return sender_; }
  runtime::BroadcastReceiver<json::Value> subscribe() { return sender_.subscribe(); }

 private:
  SyncEvents() : sender_(kSyncEventSlots) {}
  runtime::BroadcastSender<json::Value> sender_;
};

// Whether the settings replica serves its registers now (it is active); while it does, the sync
// leaves out every section whose key is one of the replica's registers.
class ReplicaSections {
 public:
  virtual ~ReplicaSections() = default;
  virtual asio::awaitable<bool> serves_registers() = 0;
};

// Behind the status lock.
struct StatusRecord {
  std::optional<bool> signed_in;  // unknown until the first successful credential check
  bool syncing = false;           // also the admission flag of a pass
  bool rerun_requested = false;   // a follow-up pass is due; never reported
  std::optional<std::string> last_synced_at;
  std::optional<std::string> last_error;
  std::vector<ConflictRecord> conflicts;  // in insertion order
};

// What the service is built from.
struct SyncParts {
  // The cloud client, the folders, the keyboards' parts, the account sections and the sync lock.
  std::shared_ptr<const SyncContext> context;
  std::shared_ptr<ReplicaSections> replica;  // may be null
  asio::any_io_executor executor;
};

struct SyncHandle;

class SyncService : public std::enable_shared_from_this<SyncService> {
 public:
  // Builds the record and starts the scheduler on `notifications` and the sign-in watcher on
  // `auth_events` (either may be absent); both receivers are taken before this returns.
  static SyncHandle start(SyncParts parts, SyncEvents events,
                          runtime::BroadcastSender<subscription::AuthEvent>* auth_events,
                          std::shared_ptr<subscription::FeedSource> notifications);
  // The sync lock's generation starts as the one current now.
  static std::shared_ptr<SyncService> create(SyncParts parts, SyncEvents events);
  SyncService(const SyncService&) = delete;
  SyncService& operator=(const SyncService&) = delete;

  const std::shared_ptr<const SyncContext>& context() const { return context_; }
  ParcelonClient& client() const { return *context_->client; }
  runtime::Clock& clock() const { return context_->client->clock(); }
  const platform::ServiceDirs& dirs() const { return context_->dirs; }
  const std::shared_ptr<ReplicaSections>& replica() const { return replica_; }
  const asio::any_io_executor& executor() const { return executor_; }
  SyncEvents& events() { return events_; }

  runtime::AsyncMutex& status_lock() { return status_lock_; }
  // Only while status_lock() is held.
  StatusRecord& status() { return status_; }
  runtime::AsyncMutex& sync_lock() { return *context_->sync_lock; }
  // Only while sync_lock() is held.
  std::optional<std::uint64_t>& last_generation() { return last_generation_; }

 private:
  SyncService(SyncParts parts, SyncEvents events);

  std::shared_ptr<const SyncContext> context_;
  std::shared_ptr<ReplicaSections> replica_;
  asio::any_io_executor executor_;
  SyncEvents events_;
  runtime::AsyncMutex status_lock_;
  StatusRecord status_;
  std::optional<std::uint64_t> last_generation_;
};

using SyncServiceHandle = std::shared_ptr<SyncService>;

// Whether a session is stored (recorded in signed_in, nothing published), or the token store's
// failure (signed_in untouched).
asio::awaitable<std::expected<bool, KeychainError>> check_signed_in(SyncServiceHandle service);
// The status as clients see it; checks the credential first while signed_in is unknown (a failed
// check reports false and keeps it unknown).
asio::awaitable<api::SyncStatus> status_snapshot(SyncServiceHandle service);
asio::awaitable<void> publish_status(SyncServiceHandle service);
// Drops the open conflicts and removes the sync state file. The caller holds the sync lock.
asio::awaitable<void> clear_sync_state(SyncServiceHandle service);

// The status (in its API form) with the values of the conflict items left out, for a connection
// that may not read the account's settings.
json::Value without_values(json::Value status);

// The status topic's source: the broadcast and the snapshot, each status in its API form.
std::shared_ptr<subscription::StatusSource> status_source(SyncServiceHandle service);

}  // namespace scrivanta::ipc_server::parcelon_sync
