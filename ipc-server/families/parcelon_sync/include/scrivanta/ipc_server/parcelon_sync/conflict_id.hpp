#pragma once
// An open conflict of one scope: its stable id (SipHash-1-3 with zero keys over the scope and the
// conflicting keys and values), the merge it came from, the documents it was computed against and
// the part clients see.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scrivanta/api/sync_results.hpp"
#include "scrivanta/ipc_server/parcelon_sync/sections.hpp"
#include "scrivanta/parcelon_client/documents.hpp"
#include "scrivanta/protocol/json/value.hpp"

namespace scrivanta::ipc_server::parcelon_sync {

using parcelon_client::user_settings::MergeConflict;
using parcelon_client::user_settings::MergeOutcome;

// 16 lower-case hex digits; the same scope, keys and values always give the same id. A side
// that is null counts as absent.
std::string conflict_id(const SyncTarget& target, const std::vector<MergeConflict>& conflicts);

struct ConflictRecord {
  std::uint64_t generation = 0;  // the session generation the pass ran under
  SyncTarget target = SyncTarget::user();
  std::string id;
  MergeOutcome merge;
  // The working documents of the scope.
  json::Value remote;
  std::optional<json::Value> stored_base;
  json::Value effective_base;
  json::Value local;
  api::SyncConflict reported;
};

// The record of a scope's conflicts; item labels come from `sections` (the scope's list), values
// are pretty text, a null side is left out. Placing it in the status is the caller's work.
ConflictRecord new_conflict_record(const SectionList& sections, const SyncTarget& target, std::uint64_t generation,
                                   MergeOutcome merge, json::Value remote, std::optional<json::Value> stored_base,
                                   json::Value effective_base, json::Value local);

}  // namespace scrivanta::ipc_server::parcelon_sync
