#pragma once
// One scope of a pass: the local document from the sections' snapshots, the stored base (with
// untouched sections deferring to the account on a first sync), the account's copy, the merge,
// the conditional write (two attempts against a lost If-Match race), then the adoption section by
// section and the new base. Also the re-merge of a recorded conflict against a newer account copy.

#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/ipc_server/parcelon_sync/conflict_id.hpp"
#include "scrivanta/ipc_server/parcelon_sync/state_file.hpp"
#include "scrivanta/ipc_server/parcelon_sync/sync_record.hpp"

namespace scrivanta::ipc_server::parcelon_sync {

inline constexpr std::string_view kKeptLosingRace = "write kept losing its If-Match race — will retry on the next sync";

namespace scope_outcome {
struct Synced {};
struct Conflict {
  ConflictRecord record;
};
struct Failed {
  std::string text;
};
}  // namespace scope_outcome
using ScopeOutcome = std::variant<scope_outcome::Synced, scope_outcome::Conflict, scope_outcome::Failed>;

// The target's sections without those the settings replica serves while it is active.
asio::awaitable<SectionList> skip_replica_sections(SyncServiceHandle service, SyncTarget target);

// Runs inside the pass's session scope; `state` is the pass's one in-memory sync state.
asio::awaitable<ScopeOutcome> sync_scope(SyncServiceHandle service, SyncTarget target,
                                         std::optional<std::uint64_t> generation, SyncStateFile& state);

// The base the merge runs against: the stored one, where every section the stored base lacks and
// whose local value is still the untouched one takes the local value, so the account's wins.
json::Value first_sync_base(const SectionList& sections, const json::Value& stored_base, const json::Value& local);

// Adopts `final_document` section by section (compare-and-set against `local`), under the sync
// lock, then records and saves the new base. Fails with a text.
asio::awaitable<std::expected<void, std::string>> apply_sections(SyncServiceHandle service, SyncTarget target,
                                                                 SectionList sections, json::Value local,
                                                                 json::Value stored_base, json::Value final_document,
                                                                 SyncStateFile& state);

// Merges `recorded`'s documents with the newer account copy `remote` and replaces the record (by
// id) with the new conflict, if any keys still conflict; publishes the status.
asio::awaitable<void> rerecord_conflict(SyncServiceHandle service, ConflictRecord recorded, json::Value remote);

}  // namespace scrivanta::ipc_server::parcelon_sync
