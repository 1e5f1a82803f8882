/*
 * Syncs one scope from end to end. It snapshots the local sections, merges them with the account's
 * copy over the base stored last time, pushes the result if it differs, applies it locally and
 * records the new base. A conflict or failure before the apply step leaves the local sections and
 * the stored base alone. Sections are compared in canonical form without null members, so a
 * difference in spelling alone is no change. rerecord_conflict repeats the merge for an open
 * conflict when the account's copy has moved on.
 */
#include "scrivanta/ipc_server/parcelon_sync/sync_scope.hpp"

#include "scrivanta/replica_client/catalogue.hpp"

#include <utility>
#include <vector>

#include "scrivanta/ipc_server/parcelon_sync/backups.hpp"
#include "scrivanta/ipc_server/parcelon_sync/transfer.hpp"
#include "scrivanta/parcelon_client/documents.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::ipc_server::parcelon_sync {

namespace {

using parcelon_client::strip_null_members;
using parcelon_client::user_settings::three_way_merge;

// Null stands for both a document that is no object and a key that is absent.
const json::Value* member_of(const json::Value& document, std::string_view key) {
  const auto* object = document.as_object();
  return object ? object->find(key) : nullptr;
}

void log_key(platform::LogLevel level, std::string_view message, std::string_view key) {
  platform::log_event(level, kTarget, message, {{"key", std::string(key)}});
}

}  // namespace

// Drops the sections that the replica already serves, so that two mechanisms don't write the same
// one. Without a replica, or while it doesn't serve registers, the full list is returned.
asio::awaitable<SectionList> skip_replica_sections(SyncServiceHandle service, SyncTarget target) {
  SectionList sections = sections_for_scope(*service->context(), target);
  if (!service->replica()) co_return sections;
  const bool active = co_await service->replica()->serves_registers();
  if (!active) co_return sections;
  SectionList kept;
  for (SyncSection& section : sections) {
    if (replica_client::catalogue::lookup(section.key)) {
      log_key(platform::LogLevel::Debug, "parcelon.sync: section served by the replica — skipped", section.key);
      continue;
    }
    kept.push_back(std::move(section));
  }
  co_return kept;
}

// Supplies a base for sections that have none stored but still hold their fresh value. With fresh
// 5, here 5 and 9 in the account, the base becomes 5, so the merge sees a change on the account's
// side alone and takes 9. Had the value here been 7, no base would be added and the difference
// would be left to the merge.
json::Value first_sync_base(const SectionList& sections, const json::Value& stored_base, const json::Value& local) {
  json::Value effective = stored_base;
  if (!stored_base.is_object()) return effective;
  for (const SyncSection& section : sections) {
    const json::Value* here = member_of(local, section.key);
    if (member_of(stored_base, section.key) != nullptr || here == nullptr) continue;
    std::optional<json::Value> fresh = section.handler->fresh_value();
    if (!fresh) continue;
    auto canonical = section.handler->canonicalize(*fresh);
    if (!canonical) continue;
    // The snapshot was stripped of null members, so the fresh value needs the same treatment or
    // equal values would look different.
    if (strip_null_members(*canonical) == *here) {
      log_key(platform::LogLevel::Debug, "parcelon.sync: untouched here — the account's copy goes first", section.key);
      effective.set(section.key, *here);
    }
  }
  return effective;
}

asio::awaitable<ScopeOutcome> sync_scope(SyncServiceHandle service, SyncTarget target,
                                         std::optional<std::uint64_t> generation, SyncStateFile& state) {
  SectionList sections = co_await skip_replica_sections(service, target);

  json::Value local = json::Value::object({{"schema_version", 1}});
  for (const SyncSection& section : sections) {
    SnapshotResult snapshot = co_await section.handler->snapshot();
    // One section that can't be read stops the scope, as going on without it would make it look
    // absent here. A snapshot that succeeds with no value is simply left out of local.
    if (!snapshot) co_return scope_outcome::Failed{std::move(snapshot.error())};
    if (*snapshot) local.set(section.key, strip_null_members(**snapshot));
  }

  std::optional<json::Value> stored = base_of(state, target);
  json::Value stored_base = json::Value::empty_object();
  if (stored) {
    auto canonical = canonicalize_document(*stored, sections, Leniency::lenient);
    if (!canonical) co_return scope_outcome::Failed{std::move(canonical.error())};
    stored_base = std::move(*canonical);
    // Replaced by its canonical form only if there was one, so a conflict record can still tell
    // "no base stored" from "an empty base".
    stored = stored_base;
  }
  const json::Value effective_base = first_sync_base(sections, stored_base, local);

  std::optional<json::Value> final_document;
  // Allows for one lost race: attempts 0 and 1 both pull afresh and merge against the new copy,
  // while base and local stay as first read. Losing twice ends in the failure below.
  for (int attempt = 0; attempt < 2 && !final_document; ++attempt) {
    auto pulled = co_await pull_scope(service->context(), target, sections, state);
    if (!pulled) co_return scope_outcome::Failed{std::move(pulled.error())};
    auto merge = three_way_merge(effective_base, local, pulled->document);
    // A conflict in one section ends the whole scope before anything is pushed or applied, so its
    // other sections wait as well.
    if (!merge.conflicts.empty()) {
      ConflictRecord record = new_conflict_record(sections, target, generation.value_or(0), std::move(merge),
                                                  pulled->document, stored, effective_base, local);
      co_return scope_outcome::Conflict{std::move(record)};
    }
    // Nothing here is new to the account, so the push is skipped; the apply step still runs
    // because the account may hold values that are new here.
    if (merge.merged == pulled->document) {
      final_document = std::move(merge.merged);
      break;
    }
    // The etag names the revision the merge was based on, so if the account changed since the
    // pull, the write is refused instead of overwriting that change.
    PushOutcome pushed = co_await push_scope(service->context(), target, pulled->device_id,
                                             std::move(pulled->received_document), merge.merged, pulled->etag);
    if (auto* written = std::get_if<push_outcome::Written>(&pushed)) {
      final_document = std::move(written->document);
    } else if (auto* failed = std::get_if<push_outcome::Failed>(&pushed)) {
      co_return scope_outcome::Failed{std::move(failed->text)};
    } else {
      platform::log_event(platform::LogLevel::Info, kTarget, "parcelon.sync: lost If-Match race — re-pulling",
                          {{"target", target.debug()}, platform::log_unsigned("attempt", attempt)});
    }
  }
  if (!final_document) co_return scope_outcome::Failed{std::string(kKeptLosingRace)};

  auto applied = co_await apply_sections(service, target, std::move(sections), std::move(local), std::move(stored_base),
                                         std::move(*final_document), state);
  if (!applied) co_return scope_outcome::Failed{std::move(applied.error())};
  co_return scope_outcome::Synced{};
}

asio::awaitable<std::expected<void, std::string>> apply_sections(SyncServiceHandle service, SyncTarget target,
                                                                 SectionList sections, json::Value local,
                                                                 json::Value stored_base, json::Value final_document,
                                                                 SyncStateFile& state) {
  // Held through the save, so a clearing of the stored state can't slip in between applying the
  // sections and recording their base. The session is checked after the wait for the lock, as it
  // may have ended meanwhile.
  auto guard = co_await service->sync_lock().lock();
  const parcelon_client::ParcelonClient& client = service->client();
  if (auto changed = session_changed_error(client)) co_return std::unexpected(std::move(*changed));

  std::vector<std::pair<std::string, std::optional<json::Value>>> keep;
  for (const SyncSection& section : sections) {
    const json::Value* here = member_of(local, section.key);
    const json::Value* account = member_of(final_document, section.key);
    if (account == nullptr) {
      // A section missing from the account's document is an error when it exists here and nothing
      // to do when it doesn't; deletion is not a result the sync accepts.
      if (here != nullptr) co_return std::unexpected("sync never removes a section (`" + section.key + "`)");
      continue;
    }
    if (here != nullptr && *here == *account) continue;
    // Repeated before each apply, because the previous one suspended and the session may have
    // ended in between.
    if (auto changed = session_changed_error(client)) co_return std::unexpected(std::move(*changed));
    std::optional<json::Value> expected;
    // Tells the handler which value the pass was computed from, so that an edit made since then is
    // reported as ChangedHere rather than overwritten.
    if (here != nullptr) expected = *here;
    SCRIVANTA_CO_TRY(const ApplyOutcome outcome, co_await section.handler->apply(*account, expected));
    switch (outcome) {
      case ApplyOutcome::Adopted:
        platform::log_stored_change(platform::LogLevel::Info, kTarget, "parcelon.sync: adopted remote section locally",
                                    {{"key", section.key}});
        // Saves the replaced value of a device's section; without an earlier value there is
        // nothing to back up, and user sections get no backup.
        if (here != nullptr && !target.is_user()) {
          write_pre_sync_backup(service->dirs().config, target.storage_id(), section.key, *here);
        }
        break;
      case ApplyOutcome::ChangedHere: {
        log_key(platform::LogLevel::Info, "parcelon.sync: section changed here during the pass; left for the next one",
                section.key);
        // Goes back to the stored base so the next pass sees both changes. With base 1, account 2
        // and a fresh edit to 3 here, the base stays 1; recording 2 would make the 3 look like an
        // edit made after 2 was adopted. With no stored base the key is erased.
        const json::Value* based = member_of(stored_base, section.key);
        keep.emplace_back(section.key, based ? std::optional<json::Value>(*based) : std::nullopt);
        break;
      }
      case ApplyOutcome::NotReady:
        log_key(platform::LogLevel::Info, "parcelon.sync: section's owner can't take it yet; left for the next pass",
                section.key);
        // Records the value read here as the base. The next pass then sees no local change and
        // brings the account's value again; with the account's value as base, the old value here
        // would look like an edit and be pushed back.
        keep.emplace_back(section.key, expected);
        break;
    }
  }

  // The base starts as the full final document, and just the sections that were not taken are
  // corrected. An error in the loop returns earlier, so the base never claims agreement on a
  // section that failed to apply.
  json::Value base = std::move(final_document);
  if (auto* object = base.as_object()) {
    for (auto& [key, value] : keep) {
      if (value) {
        object->set(key, std::move(*value));
      } else {
        object->erase(key);
      }
    }
  }
  set_base(state, target, std::move(base));
  // Comes after the sections are applied; a failed save is returned as the scope's failure.
  SCRIVANTA_CO_TRY_VOID(save_sync_state(state, service->dirs()));
  co_return std::expected<void, std::string>();
}

asio::awaitable<void> rerecord_conflict(SyncServiceHandle service, ConflictRecord recorded, json::Value remote) {
  // Uses the base and local values from when the conflict was recorded, not the present ones. If
  // the newer remote copy no longer clashes with them, no new record is made and the old one just
  // goes.
  auto merge = three_way_merge(recorded.effective_base, recorded.local, remote);
  std::optional<ConflictRecord> renewed;
  if (!merge.conflicts.empty()) {
    const SectionList sections = sections_for_scope(*service->context(), recorded.target);
    renewed = new_conflict_record(sections, recorded.target, recorded.generation, std::move(merge), std::move(remote),
                                  recorded.stored_base, recorded.effective_base, recorded.local);
  }
  {
    auto guard = co_await service->status_lock().lock();
    auto& conflicts = service->status().conflicts;
    // Matches by id, so a different conflict recorded for the target in the meantime stays.
    std::erase_if(conflicts, [&](const ConflictRecord& c) { return c.id == recorded.id; });
    // The renewed record is dropped when the session has changed, since it would show one
    // account's values under another.
    if (renewed && !session_changed_error(service->client())) conflicts.push_back(std::move(*renewed));
  }
  co_await publish_status(service);
}

}  // namespace scrivanta::ipc_server::parcelon_sync
