#pragma once
// What the user is told about one register: whether a change has reached the cloud and the
// devices that use it. Pure functions of the engine's state at a given moment; the labels and
// details are shown as they are.
//
// Device facts are registers of the scope "device:{id}": `device_name` (a string), `presence`
// ("live", "recent" or "absent"), `last_hello_at` (milliseconds) and `applied.<surface>` (an
// object mapping a scope name to the revision of it the device has put into effect).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scrivanta/protocol/json/value.hpp"

namespace scrivanta::replica_client::engine {

// How long after its last HEAD a scope still counts as fresh.
inline constexpr std::uint64_t kFreshnessWindowMs = 60'000;

enum class Presence : std::uint8_t { live, recent, absent, unknown };

enum class OpState : std::uint8_t { pending, delivered, applied, conflict, rejected, stale };
// "pending", "delivered", "applied", "conflict", "rejected", "stale".
std::string_view op_state_word(OpState state);

struct DeviceRecord {
  std::string udid;
  std::string name;
  Presence presence = Presence::unknown;
  std::optional<std::uint64_t> last_hello_at;
  std::uint64_t applied_revision = 0;
  friend bool operator==(const DeviceRecord&, const DeviceRecord&) = default;
};

// A device that has said hello and is live or recent.
struct DeviceLine {
  std::string udid;
  std::string name;
  std::string label;
  std::uint64_t last_hello_at = 0;
  bool applied = false;
  Presence presence = Presence::live;  // live or recent
  friend bool operator==(const DeviceLine&, const DeviceLine&) = default;
};

struct NeverConnected {
  std::string udid;
  std::string name;
  friend bool operator==(const NeverConnected&, const NeverConnected&) = default;
};

struct PendingWrite {
  std::uint64_t op_id = 0;
  std::uint64_t since_ms = 0;
};

struct ConflictView {
  protocol::json::Value mine;
  protocol::json::Value theirs;
  std::uint64_t theirs_revision = 0;
};

struct StatusInputs {
  std::uint64_t revision = 0;  // the register's (0 without one)
  std::optional<PendingWrite> pending;
  std::optional<ConflictView> conflict;
  // The receive time of the scope's last HEAD, when one came.
  std::optional<std::uint64_t> head_received_at_ms;
  std::uint64_t freshness_window_ms = kFreshnessWindowMs;
  std::uint64_t now_ms = 0;
  const std::vector<DeviceRecord>* devices = nullptr;
};

struct RegisterStatus {
  OpState state = OpState::applied;
  std::string label;
  std::string detail;
  bool live = false;
  std::vector<DeviceLine> devices;
  std::vector<DeviceLine> not_applied;
  std::vector<NeverConnected> never_connected;
  std::uint64_t applied_count = 0;
  std::uint64_t device_count = 0;
  std::optional<std::uint64_t> op_id;
  std::optional<std::uint64_t> pending_since_ms;
  std::optional<ConflictView> conflict;
};

RegisterStatus describe_status(const StatusInputs& inputs);

// "just now", "{n} minute(s) ago", "{n} hour(s) ago", "{n} day(s) ago".
std::string relative_time_text(std::int64_t duration_ms);

// "", "a", "a and b", "a, b and c".
std::string join_names(const std::vector<std::string>& names);

// A JSON number whose text is a non-negative decimal integer (optional leading plus sign,
// digits only, within 64 bits).
std::optional<std::uint64_t> plain_unsigned(const protocol::json::Value& value);

}  // namespace scrivanta::replica_client::engine
