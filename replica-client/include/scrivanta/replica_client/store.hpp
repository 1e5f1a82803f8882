#pragma once
// The replica's stored state: every followed scope's registers with the server revision, clock
// stamp and author of the write that produced each value, and the scope's cursor; kept in
// replica-state.json in the service's configuration folder.
//
// Reading is lenient (white space, members in any order, unknown members ignored, records also
// as arrays of their members' values); writing is one compact object with the members in a
// fixed order, numbers with the exact text they were read with. A file that cannot be read
// starts an empty state; a malformed file or one from a newer build is set aside, with a warning,
// before an empty state takes its place, so the next write never destroys it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scrivanta/platform/io_error.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/protocol/json/value.hpp"
#include "scrivanta/replica_client/hlc.hpp"

namespace scrivanta::replica_client::hlc {
// The stored form of a stamp (found by argument-dependent lookup, so it sits beside the stamp).
const protocol::json::Type& json_type(protocol::json::TypeTag<Stamp>);
}  // namespace scrivanta::replica_client::hlc

namespace scrivanta::replica_client::store {

inline constexpr std::uint32_t kStateSchemaVersion = 2;
inline constexpr std::string_view kStateFileName = "replica-state.json";

// The stored form of a clock stamp: wall_ms, counter, node.
using HlcRecord = hlc::Stamp;

struct AuthorRecord {
  std::string surface;  // a surface name ("plexo" for writes made here)
  std::optional<std::string> udid;
  std::optional<std::string> session;
  friend bool operator==(const AuthorRecord&, const AuthorRecord&) = default;
};

struct Register {
  protocol::json::Value value;
  std::uint64_t revision = 0;  // 0: written here, not acknowledged yet
  HlcRecord hlc;
  AuthorRecord author;
  friend bool operator==(const Register&, const Register&) = default;
};

// The registers of one scope in key order (byte order): one sorted array instead of a node per
// register, so a scope of thousands of registers is built with one allocation and walked in
// memory order. A look-up is a binary search; a key added in the middle moves the ones after
// it, so many new keys go in together through merge_new_keys, in one pass.
class RegisterTable {
 public:
  using Entry = std::pair<std::string, Register>;
  using iterator = std::vector<Entry>::iterator;
  using const_iterator = std::vector<Entry>::const_iterator;

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }
  void reserve(std::size_t count) { entries_.reserve(count); }
  void swap(RegisterTable& other) noexcept { entries_.swap(other.entries_); }

  // The first entry whose key is not less than `key`.
  const_iterator lower_bound(std::string_view key) const;
  iterator lower_bound(std::string_view key);
  const_iterator find(std::string_view key) const;
  iterator find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != end(); }
  // The register under `key`, added empty when missing; whether it was added.
  std::pair<iterator, bool> try_emplace(std::string_view key);
  Register& operator[](std::string_view key) { return try_emplace(key).first->second; }
  // The register under a key, added at the end: for building a table in key order, `key` sorting
  // after every key held (otherwise it is added where it belongs).
  Register& append(std::string_view key);
  // Adds the keys the table lacks, given in key order without repeats, as empty registers.
  void merge_new_keys(const std::vector<std::string_view>& keys);

  friend bool operator==(const RegisterTable&, const RegisterTable&) = default;

 private:
  std::vector<Entry> entries_;
};

struct ScopeReplica {
  std::uint64_t cursor = 0;  // highest revision fully taken in; 0 = from the beginning
  RegisterTable registers;
  friend bool operator==(const ScopeReplica&, const ScopeReplica&) = default;
};

struct ReplicaState {
  std::uint32_t schema_version = kStateSchemaVersion;
  std::map<std::string, ScopeReplica> scopes;

  // In memory only: the file, and the cursors of snapshots still arriving (scope -> cursor to
  // commit at the scope's next HEAD).
  std::filesystem::path path;
  std::map<std::string, std::uint64_t> pending_cursors;
};

const protocol::json::Type& json_type(protocol::json::TypeTag<AuthorRecord>);
const protocol::json::Type& json_type(protocol::json::TypeTag<Register>);
const protocol::json::Type& json_type(protocol::json::TypeTag<RegisterTable>);
const protocol::json::Type& json_type(protocol::json::TypeTag<ScopeReplica>);
const protocol::json::Type& json_type(protocol::json::TypeTag<ReplicaState>);

// Reads replica-state.json from the configuration folder. Never fails: every problem ends in an
// empty state (schema version 2, the path set). Versions 0 and 1 keep their registers with every
// cursor reset to 0, so the next session takes each scope in from the beginning.
ReplicaState load_state(const std::filesystem::path& config_folder);

// The document's bytes: compact, members in their fixed order.
std::string serialize_state(const ReplicaState& state);

// Empties the state (keeping its path) and removes the file; a missing file is success.
std::expected<void, platform::IoError> delete_state_file(ReplicaState& state);

// Removes a file, a missing one being success; a path holding a NUL byte fails with "file name
// contained an unexpected NUL byte".
std::expected<void, platform::IoError> remove_file_if_present(const std::filesystem::path& path);

// Keeps an unusable document beside itself (the set-aside name) and removes it, so that the
// fresh document written later cannot destroy it; failures are logged under `log_target`.
void set_aside_unusable(const std::filesystem::path& path, std::string_view problem, std::string_view log_target);

}  // namespace scrivanta::replica_client::store
