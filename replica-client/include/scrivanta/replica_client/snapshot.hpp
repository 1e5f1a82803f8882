#pragma once
// The replica's half of the service's status record: how fresh the replica is, one headline,
// the devices that took the account's settings in, every listed register with its own status,
// the scopes, conflicts, refusals and the jobs devices report. Built from the engine at one
// moment (Engine::status_snapshot); it owns copies of everything it holds.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scrivanta/protocol/json/value.hpp"
#include "scrivanta/replica_client/register_status.hpp"

namespace scrivanta::replica_client::engine {

struct ScopeSummary {
  std::string scope;
  std::uint64_t cursor = 0;
  std::optional<std::uint64_t> head_revision;
  std::optional<std::uint64_t> head_age_ms;
  std::uint32_t register_count = 0;
  friend bool operator==(const ScopeSummary&, const ScopeSummary&) = default;
};

struct RegisterEntry {
  // The register's status without its device lines (the snapshot's device view holds those);
  // the counts stay.
  RegisterStatus status;
  std::string scope;
  std::string key;
  std::string author;  // the surface name of the register's author
  protocol::json::Value value;
  std::uint64_t revision = 0;
};

struct ConflictEntry {
  std::string scope;
  std::string key;
  protocol::json::Value mine;
  protocol::json::Value theirs;
  std::uint64_t theirs_revision = 0;
  friend bool operator==(const ConflictEntry&, const ConflictEntry&) = default;
};

struct RefusalEntry {
  std::string key;  // a scope name, or scope and key joined by "/"
  std::string message;
  friend bool operator==(const RefusalEntry&, const RefusalEntry&) = default;
};

// A `job.<id>` register of a device scope.
struct JobEntry {
  std::string udid;
  std::string device_name;
  std::string key;
  std::string job_type;
  std::string status;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::optional<std::string> error;
  friend bool operator==(const JobEntry&, const JobEntry&) = default;
};

struct ReplicaSnapshot {
  std::optional<std::uint64_t> head_age_ms;
  bool live = false;
  OpState state = OpState::stale;
  std::string label;
  std::string detail;
  std::vector<DeviceLine> devices;
  std::vector<NeverConnected> never_connected;
  std::uint64_t applied_count = 0;
  std::uint64_t device_count = 0;
  std::vector<ScopeSummary> scopes;
  std::vector<RegisterEntry> registers;
  std::vector<ConflictEntry> conflicts;
  std::vector<RefusalEntry> refusals;
  std::vector<JobEntry> jobs;
  std::uint64_t pending_count = 0;
  std::uint64_t conflict_count = 0;
  std::uint64_t version = 0;
  bool online = false;
};

}  // namespace scrivanta::replica_client::engine
