/*
 * Carries out a client's decision on a recorded conflict. The request handler starts the work as a
 * detached task and waits a limited time for its answer, so slow cloud work goes on after the
 * client has been told it is pending. The task claims the record under the status lock, releases
 * the lock for the cloud exchange, and takes it again to note the result. In between a sync pass
 * may replace the record, so the task works on its own copy and looks the record up anew.
 */
#include "scrivanta/ipc_server/parcelon_sync/resolve.hpp"

#include <map>

#include "scrivanta/ipc_server/parcelon_sync/state_file.hpp"
#include "scrivanta/ipc_server/parcelon_sync/sync_scope.hpp"
#include "scrivanta/ipc_server/parcelon_sync/transfer.hpp"
#include "scrivanta/ipc_server/rpc_errors.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::ipc_server::parcelon_sync {

namespace {

namespace ts = parcelon_client::token_store;
using protocol::SyncPick;

// Each answer has exactly one flag set; a failure travels as the error text of the outcome
// instead.
constexpr SyncResolveAnswer kResolved{true, false, false};
constexpr SyncResolveAnswer kReconflicted{false, true, false};
constexpr SyncResolveAnswer kPending{false, false, true};

// The cloud work of an accepted resolution, under the conflict's session.
asio::awaitable<ResolveOutcome> resolve_accepted(SyncServiceHandle service, ConflictRecord record,
                                                 std::map<std::string, SyncPick> picks) {
  SectionList sections = co_await skip_replica_sections(service, record.target);
  SyncStateFile state = load_sync_state(service->dirs().config);

  SCRIVANTA_CO_TRY(auto pulled, co_await pull_scope(service->context(), record.target, sections, state));
  // The picks were made against the recorded account copy. If the account has moved on, nothing is
  // pushed and the conflict is recorded again from the newer copy.
  if (pulled.document != record.remote) {
    co_await rerecord_conflict(service, std::move(record), std::move(pulled.document));
    co_return kReconflicted;
  }

  json::Value resolved = resolved_document(record, picks);
  // The ETag from the pull guards the gap between the comparison above and this write; a change in
  // that gap comes back as LostRace and ends like a changed copy.
  PushOutcome pushed = co_await push_scope(service->context(), record.target, pulled.device_id,
                                           std::move(pulled.received_document), std::move(resolved), pulled.etag);
  if (std::holds_alternative<push_outcome::LostRace>(pushed)) {
    SCRIVANTA_CO_TRY(auto again, co_await pull_scope(service->context(), record.target, sections, state));
    co_await rerecord_conflict(service, std::move(record), std::move(again.document));
    co_return kReconflicted;
  }
  if (auto* failed = std::get_if<push_outcome::Failed>(&pushed)) co_return std::unexpected(std::move(failed->text));

  json::Value written = std::move(std::get<push_outcome::Written>(pushed).document);
  json::Value stored_base = record.stored_base.value_or(json::Value::empty_object());
  // The account is written first and the local sections follow, compared against the values
  // recorded with the conflict. An error here returns before the record is erased, so the conflict
  // stays listed.
  SCRIVANTA_CO_TRY_VOID(co_await apply_sections(service, record.target, std::move(sections), record.local,
                                                std::move(stored_base), std::move(written), state));
  {
    // The inner block frees the status lock before publish_status runs.
    auto guard = co_await service->status_lock().lock();
    std::erase_if(service->status().conflicts, [&](const ConflictRecord& c) { return c.id == record.id; });
  }
  co_await publish_status(service);
  co_return kResolved;
}

}  // namespace

json::Value SyncResolveAnswer::to_value() const {
  return json::Value::object({{"ok", ok}, {"reconflicted", reconflicted}, {"pending", pending}});
}

// Starts from the cleanly merged sections and lays the picks over them. With `a` picked local as 1
// and `b` picked remote but absent there, the result has a = 1 and no `b`. A conflict without a
// pick keeps whatever the merge left, and a merge result that is not an object counts as empty.
json::Value resolved_document(const ConflictRecord& record, const std::map<std::string, SyncPick>& picks) {
  json::Value document = record.merge.merged.is_object() ? record.merge.merged : json::Value::empty_object();
  for (const MergeConflict& conflict : record.merge.conflicts) {
    auto pick = picks.find(conflict.key);
    if (pick == picks.end()) continue;
    const json::Value& chosen = pick->second == SyncPick::local ? conflict.local : conflict.remote;
    if (chosen.is_null()) {
      document.as_object()->erase(conflict.key);
    } else {
      document.set(conflict.key, chosen);
    }
  }
  return document;
}

asio::awaitable<void> resolve_body(SyncServiceHandle service, std::string conflict_id,
                                   std::vector<api::ParcelonSyncChoice> choices,
                                   runtime::OneshotSender<ResolveOutcome> reply) {
  std::map<std::string, SyncPick> picks;
  // When a key is given twice the later choice wins. Keys that are not in conflict are never
  // looked up and have no effect.
  for (auto& choice : choices) picks[choice.key] = choice.pick;

  std::optional<ConflictRecord> accepted;
  std::optional<std::string> refusal;
  {
    auto guard = co_await service->status_lock().lock();
    auto& conflicts = service->status().conflicts;
    auto found = std::ranges::find_if(conflicts, [&](const ConflictRecord& c) { return c.id == conflict_id; });
    if (found == conflicts.end()) {
      refusal = std::string(kUnknownConflict);
    } else {
      for (const MergeConflict& conflict : found->merge.conflicts) {
        // Every conflicting section needs a decision, and this is tested before the check for a
        // resolution already running, so an incomplete request gets this text in either case.
        if (!picks.contains(conflict.key)) {
          refusal = "missing decision for section `" + conflict.key + "`";
          break;
        }
      }
      if (!refusal && found->reported.resolving) refusal = std::string(kAlreadyResolving);
      if (!refusal) {
        // Set under the same lock hold as the check above, so of two simultaneous requests only
        // one is accepted. The copy is taken here too, since `found` is not valid once the lock is
        // released.
        found->reported.resolving = true;
        found->reported.resolve_error.reset();
        found->reported.changed_again = false;
        accepted = *found;
      }
    }
  }
  if (refusal) {
    (void)reply.send(std::unexpected(std::move(*refusal)));
    co_return;
  }
  co_await publish_status(service);

  // Both are read before the record is moved into the coroutine; the target is needed again
  // afterwards.
  const SyncTarget target = accepted->target;
  const std::optional<std::uint64_t> generation = accepted->generation;
  auto work = resolve_accepted(service, std::move(*accepted), std::move(picks));
  ResolveOutcome outcome = co_await ts::in_session_scope(generation, std::move(work));
  (void)reply.send(outcome);

  bool changed = false;
  {
    auto guard = co_await service->status_lock().lock();
    auto& conflicts = service->status().conflicts;
    // Searched by target and not by id, because recording the conflict again can give it a new id.
    // After a success the record is normally gone and nothing needs publishing.
    auto found = std::ranges::find_if(conflicts, [&](const ConflictRecord& c) { return c.target == target; });
    if (found != conflicts.end()) {
      if (!outcome) {
        found->reported.resolving = false;
        found->reported.resolve_error = outcome.error();
        changed = true;
      } else if (outcome->reconflicted) {
        found->reported.changed_again = true;
        changed = true;
      } else if (found->reported.resolving) {
        // A pass replaced the record while this ran; its conflict is a new one to decide.
        found->reported.resolving = false;
        changed = true;
      }
    }
  }
  if (changed) co_await publish_status(service);
}

asio::awaitable<dispatcher::HandlerResult> handle_resolve(SyncServiceHandle service, std::chrono::seconds wait,
                                                          json::Value params) {
  SCRIVANTA_CO_TRY(auto request,
                   dispatcher::parse_params<api::ParcelonSyncResolveRequest>(params, "parcelon.sync.resolve"));

  auto [sender, receiver] = runtime::make_oneshot<ResolveOutcome>();
  auto body = resolve_body(service, std::move(request.conflict_id), std::move(request.choices), std::move(sender));
  // Detached, so the end of the wait below does not cancel the resolution; its result then reaches
  // clients through the published status.
  runtime::spawn(service->executor(), std::move(body), runtime::TaskLocals::Inherited).detach();

  auto received = co_await receiver.receive_until(service->clock(), service->clock().now() + wait);
  std::expected<ResolveOutcome, runtime::OneshotError> reply = std::unexpected(runtime::OneshotError::Empty);
  if (received) {
    reply = std::move(*received);
  } else {
    reply = receiver.try_receive();  // an answer that arrived just as the wait ended
  }
  if (!reply) {
    // Empty means the task is still working, which is not an error. Any other receive error means
    // no answer will come, and the client is told that the resolution stopped.
    if (reply.error() == runtime::OneshotError::Empty) co_return kPending.to_value();
    co_return std::unexpected(dispatcher::rpc_error(dispatcher::kInvalidParams, std::string(kResolutionStopped)));
  }
  // Refusals and failed cloud work arrive here alike, as a text that becomes the message of the
  // RPC error.
  if (!*reply) co_return std::unexpected(dispatcher::rpc_error(dispatcher::kInvalidParams, std::move(reply->error())));
  co_return (*reply)->to_value();
}

}  // namespace scrivanta::ipc_server::parcelon_sync
