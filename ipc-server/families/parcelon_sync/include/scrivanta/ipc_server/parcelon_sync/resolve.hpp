#pragma once
// parcelon.sync.resolve: the user's key-by-key decisions applied to the merged document of a
// recorded conflict, written to the account with If-Match and adopted here; when the account
// changed meanwhile, the conflict is recorded anew instead. The work runs as a task of its own
// (it finishes when the caller stops waiting); the method waits for it a bounded time.

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/api/device_params.hpp"
#include "scrivanta/ipc_server/method_router.hpp"
#include "scrivanta/ipc_server/parcelon_sync/sync_record.hpp"
#include "scrivanta/runtime/oneshot.hpp"

namespace scrivanta::ipc_server::parcelon_sync {

inline constexpr std::string_view kUnknownConflict = "unknown or already-resolved conflict id";
inline constexpr std::string_view kAlreadyResolving =
    "this conflict is already being resolved; its outcome follows on the event stream";
inline constexpr std::string_view kResolutionStopped = "the resolution stopped before it finished";

struct SyncResolveAnswer {
  bool ok = false;
  bool reconflicted = false;
  bool pending = false;
  json::Value to_value() const;
  bool operator==(const SyncResolveAnswer&) const = default;
};

using ResolveOutcome = std::expected<SyncResolveAnswer, std::string>;

// The method's handler: starts resolve_body in the request's trace scope and waits at most
// `wait` for it; then {"pending": true} and the work goes on.
asio::awaitable<dispatcher::HandlerResult> handle_resolve(SyncServiceHandle service, std::chrono::seconds wait,
                                                          json::Value params);

// The resolution task; its outcome goes to `reply` (dropped when nobody waits any more) and to
// the status.
asio::awaitable<void> resolve_body(SyncServiceHandle service, std::string conflict_id,
                                   std::vector<api::ParcelonSyncChoice> choices,
                                   runtime::OneshotSender<ResolveOutcome> reply);

// The merged document with each conflicting key set to the picked side (removed when that side
// has none).
json::Value resolved_document(const ConflictRecord& record, const std::map<std::string, protocol::SyncPick>& picks);

}  // namespace scrivanta::ipc_server::parcelon_sync
