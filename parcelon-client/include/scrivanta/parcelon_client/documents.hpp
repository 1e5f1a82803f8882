#pragma once
// Pure helpers for the JSON documents the settings sync exchanges with Parcelon: removing null
// members, the three-way merge, the merge patch of a write, the `settings` member of an answer
// and the document schema check. Objects keep their members in byte order of the keys; numbers
// keep their text (1 and 1.0 differ).

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "scrivanta/parcelon_client/error.hpp"
#include "scrivanta/protocol/json/value.hpp"

namespace scrivanta::parcelon_client {

using protocol::json::Value;

// Null members of objects go, at every depth; null array elements stay.
Value strip_null_members(const Value& value);
// The same in place: no copy is made.
Value strip_null_members(Value&& value);
// Whether an object at any depth holds a null member.
bool has_null_members(const Value& value);

// "null", "bool", "number", "string", "array", "object".
std::string_view json_kind_name(const Value& value);

namespace user_settings {

struct MergeConflict {
  std::string key;
  Value local;
  Value remote;
  friend bool operator==(const MergeConflict&, const MergeConflict&) = default;
};

struct MergeOutcome {
  std::vector<MergeConflict> conflicts;  // ascending key order
  Value merged;                          // an object; a conflict holds the remote value
};

// Member by member against the last synchronised copy; a side that is not an object counts as
// an empty object.
MergeOutcome three_way_merge(const Value& base, const Value& local, const Value& remote);

// The complete (not minimal) RFC 7396 merge patch that turns `from` into `to`.
Value merge_patch(const Value& from, const Value& to);

struct SettingsDocument {
  std::optional<std::string> etag;
  Value settings;  // an object
};

// The `settings` object of an answer body; the rest of the body is discarded.
std::expected<SettingsDocument, Error> settings_object(std::optional<std::string> etag, Value body);

inline constexpr std::uint32_t kSupportedSchemaVersion = 1;
// Refuses a document whose schema_version is a whole number above 1 that fits 32 bits.
std::expected<void, Error> check_schema_version(const Value& document);

}  // namespace user_settings

}  // namespace scrivanta::parcelon_client
