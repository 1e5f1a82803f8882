/*
 * Turns the conflicts of a merge into a record that clients can be shown and that a later
 * resolution can work from. The id is a hash of the scope and of each conflicting key with both
 * its values, so it changes as soon as one of them does. The record holds the values twice: as
 * pretty text in the reported part, and as whole documents for the comparison, push and adoption
 * that a resolution performs.
 */
#include "scrivanta/ipc_server/parcelon_sync/conflict_id.hpp"

#include <fmt/format.h>

#include <utility>

#include "scrivanta/platform/crypto/siphash.hpp"
#include "scrivanta/protocol/json/writer.hpp"

namespace scrivanta::ipc_server::parcelon_sync {

namespace {

// The byte 0xFF does not occur in valid UTF-8, so for such text the end of a field is unambiguous:
// "ab" then "c" feeds other bytes than "a" then "bc".
constexpr char kSeparator = '\xFF';

// An absent side is fed as the bare word null, which differs from the string "null", whose JSON
// text has quotes.
void feed_value(std::string& message, const json::Value& value) {
  if (value.is_null()) {
    message += "null";
  } else {
    protocol::json::append_text(message, value);
  }
  message += kSeparator;
}

std::optional<std::string> pretty_or_absent(const json::Value& value) {
  if (value.is_null()) return std::nullopt;
  return protocol::json::to_pretty_text(value);
}

}  // namespace

// The base and the cleanly merged sections are not part of the hash, so a change there alone keeps
// the id. The order of `conflicts` does count.
std::string conflict_id(const SyncTarget& target, const std::vector<MergeConflict>& conflicts) {
  // The hash is taken over one message in the order the items are fed, so the same conflict
  // gets the same id on every pass and every computer.
  std::string message;
  if (target.is_user()) {
    message += "user";
    message += kSeparator;
  } else {
    message += "device";
    message += kSeparator;
    message += target.storage_id();
    message += kSeparator;
  }
  for (const MergeConflict& conflict : conflicts) {
    message += conflict.key;
    message += kSeparator;
    feed_value(message, conflict.local);
    feed_value(message, conflict.remote);
  }
  // Padded to 16 hex digits, so a hash of 0x1f becomes "000000000000001f".
  return fmt::format("{:016x}", platform::crypto::siphash13(0, 0, message));
}

ConflictRecord new_conflict_record(const SectionList& sections, const SyncTarget& target, std::uint64_t generation,
                                   MergeOutcome merge, json::Value remote, std::optional<json::Value> stored_base,
                                   json::Value effective_base, json::Value local) {
  ConflictRecord record;
  record.generation = generation;
  record.target = target;
  record.id = conflict_id(target, merge.conflicts);

  api::SyncConflict& reported = record.reported;
  reported.id = record.id;
  if (target.is_user()) {
    reported.scope = api::SyncConflictScope::user;
    reported.label = "Account settings";
  } else {
    reported.scope = api::SyncConflictScope::device;
    reported.serial = target.storage_id();
    reported.label = "Korrin " + target.storage_id();
  }
  for (const MergeConflict& conflict : merge.conflicts) {
    reported.items.push_back(api::SyncConflictItem{.key = conflict.key,
                                                   .label = section_label(sections, conflict.key),
                                                   .local_json = pretty_or_absent(conflict.local),
                                                   .remote_json = pretty_or_absent(conflict.remote)});
  }

  // Moved only now, because the id and the reported items above still read merge.conflicts.
  record.merge = std::move(merge);
  record.remote = std::move(remote);
  record.stored_base = std::move(stored_base);
  record.effective_base = std::move(effective_base);
  record.local = std::move(local);
  return record;
}

}  // namespace scrivanta::ipc_server::parcelon_sync
