#pragma once
// Settings sync and settings replica as the API reports them: parcelon.sync.status and its
// events, parcelon.replica.status and its events, the outcome of an access-token refresh, and
// the member writer the sync-state document uses in its indented text.
//
// Members marked "left out when absent" vanish from the object instead of being null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/protocol/json/writer.hpp"

namespace scrivanta::api {

namespace json = protocol::json;

enum class ReplicaAvailability : std::uint8_t { disabled, signed_out, probing, active, dark, unavailable };
const json::Type& json_type(json::TypeTag<ReplicaAvailability>);
enum class ReplicaTransport : std::uint8_t { none, websocket, poll };
const json::Type& json_type(json::TypeTag<ReplicaTransport>);
enum class RegisterState : std::uint8_t { pending, delivered, applied, conflict, rejected, stale };
const json::Type& json_type(json::TypeTag<RegisterState>);
enum class DevicePresence : std::uint8_t { live, recent };
const json::Type& json_type(json::TypeTag<DevicePresence>);
enum class SyncConflictScope : std::uint8_t { device, user };
const json::Type& json_type(json::TypeTag<SyncConflictScope>);
enum class RefreshOutcome : std::uint8_t { rotated, kept, ended };
const json::Type& json_type(json::TypeTag<RefreshOutcome>);

struct SyncConflictItem {
  std::string key;
  std::string label;
  std::optional<std::string> local_json;   // left out when absent
  std::optional<std::string> remote_json;  // left out when absent
  bool operator==(const SyncConflictItem&) const = default;
};
const json::Type& json_type(json::TypeTag<SyncConflictItem>);

struct SyncConflict {
  std::string id;
  SyncConflictScope scope = SyncConflictScope::user;
  std::optional<std::string> serial;  // left out when absent
  std::string label;
  std::vector<SyncConflictItem> items;
  bool resolving = false;
  std::optional<std::string> resolve_error;  // left out when absent
  bool changed_again = false;

  // A full copy that shares nothing with this entry.
  SyncConflict clone_fields() const { return *this; }
  bool operator==(const SyncConflict&) const = default;
};
const json::Type& json_type(json::TypeTag<SyncConflict>);

struct SyncStatus {
  bool signed_in = false;
  bool syncing = false;
  std::optional<std::string> last_synced_at;  // left out when absent
  std::optional<std::string> last_error;      // left out when absent
  std::vector<SyncConflict> conflicts;

  // A deep copy (the event relay copies the status for each notification).
  SyncStatus clone() const;
  json::Value to_value() const;
  bool operator==(const SyncStatus&) const = default;
};
const json::Type& json_type(json::TypeTag<SyncStatus>);

struct ReplicaDevice {
  std::string udid;
  std::string name;
  bool applied = false;
  DevicePresence presence = DevicePresence::recent;
  std::string label;
  std::string last_connected_ago;
};
const json::Type& json_type(json::TypeTag<ReplicaDevice>);

struct NeverConnectedDevice {
  std::string udid;
  std::string name;
};
const json::Type& json_type(json::TypeTag<NeverConnectedDevice>);

struct ReplicaScope {
  std::string scope;
  double cursor = 0;
  std::optional<double> head_revision;  // left out when absent
  std::optional<double> head_age_ms;    // left out when absent
  std::uint32_t register_count = 0;
};
const json::Type& json_type(json::TypeTag<ReplicaScope>);

struct ReplicaRegister {
  std::string scope;
  std::string key;
  double revision = 0;
  std::string value_json;
  std::string author;
  RegisterState state = RegisterState::pending;
  std::string label;
  std::string detail;
  std::optional<double> pending_since_ms;  // left out when absent
};
const json::Type& json_type(json::TypeTag<ReplicaRegister>);

struct ReplicaJob {
  std::string udid;
  std::string device_name;
  std::string key;
  std::string job_type;
  std::string status;
  double created_at = 0;
  double updated_at = 0;
  std::optional<std::string> error;  // left out when absent
};
const json::Type& json_type(json::TypeTag<ReplicaJob>);

struct ReplicaStatus {
  bool enabled = false;
  bool signed_in = false;
  ReplicaAvailability availability = ReplicaAvailability::disabled;
  ReplicaTransport transport = ReplicaTransport::none;
  bool live = false;
  std::optional<double> head_age_ms;  // left out when absent
  RegisterState state = RegisterState::pending;
  std::string label;
  std::string detail;
  std::vector<ReplicaDevice> devices;
  std::vector<NeverConnectedDevice> never_connected;
  std::uint32_t applied_count = 0;
  std::uint32_t device_count = 0;
  std::uint32_t pending_count = 0;
  std::uint32_t conflict_count = 0;
  std::vector<ReplicaScope> scopes;
  std::vector<ReplicaRegister> registers;
  std::vector<SyncConflict> conflicts;
  std::vector<ReplicaJob> jobs;
  std::optional<std::string> last_error;  // left out when absent
  json::Value to_value() const;
};
const json::Type& json_type(json::TypeTag<ReplicaStatus>);

// Field writers (each replaces an earlier value under its key).
void put_conflicts_field(json::Value& object, const std::vector<SyncConflict>& conflicts);  // "conflicts"
void put_devices_field(json::Value& object, const std::vector<ReplicaDevice>& devices);     // "devices"
void put_never_connected_field(json::Value& object,
                               const std::vector<NeverConnectedDevice>& list);               // "never_connected"
void put_scopes_field(json::Value& object, const std::vector<ReplicaScope>& scopes);         // "scopes"
void put_pending_field(json::Value& object, const std::vector<ReplicaRegister>& registers);  // "registers"
void put_jobs_field(json::Value& object, const std::vector<ReplicaJob>& jobs);               // "jobs"
void put_op_state_field(json::Value& object, RegisterState state);                           // "state"
// "outcome" in the parcelon.auth.accessToken answer, "refresh" in the parcelon.http.request one.
void put_refresh_outcome_field(json::Value& object, std::string_view key, RefreshOutcome outcome);

// One member of the sync-state document's indented text: "user" or "base", then the value in
// its own indented form, or null when absent. The document's writer does not call this for an
// absent value when it leaves the member out.
void put_base_field_pretty(json::TextWriter& out, std::string_view key, const std::optional<json::Value>& value);

}  // namespace scrivanta::api
