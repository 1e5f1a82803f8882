/*
 * Turns the engine's contents and the service's state into the status that clients see, and
 * broadcasts it when it changes. status_snapshot reads the two sources one after the other, each
 * under its own lock, and build_status converts them. publish_status waits for a notification and
 * calls publish_once, which compares the version and a coarse fingerprint with the last mark and
 * sends nothing if both are equal. The broadcast carries the register values; without_values
 * removes them for viewers who may not read them.
 */
#include <cmath>
#include <limits>

#include "scrivanta/ipc_server/parcelon_replica/replica_service.hpp"
#include "scrivanta/ipc_server/parcelon_sync/sync_record.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/replica_client/register_status.hpp"

namespace scrivanta::ipc_server::parcelon_replica {

namespace {

namespace engine = replica_client::engine;

constexpr std::string_view kDevicePrefix = "device:";

api::RegisterState register_state(engine::OpState state) {
  switch (state) {
    case engine::OpState::pending: return api::RegisterState::pending;
    case engine::OpState::delivered: return api::RegisterState::delivered;
    case engine::OpState::applied: return api::RegisterState::applied;
    case engine::OpState::conflict: return api::RegisterState::conflict;
    case engine::OpState::rejected: return api::RegisterState::rejected;
    // Leaves the switch for the shared return, so a value outside the listed states also reads as
    // stale.
    case engine::OpState::stale: break;
  }
  return api::RegisterState::stale;
}

std::optional<double> as_double(const std::optional<std::uint64_t>& value) {
  if (!value) return std::nullopt;
  return static_cast<double>(*value);
}

// Caps instead of wrapping: 4294967296 becomes 4294967295, where a plain cast would give 0.
std::uint32_t clamp32(std::uint64_t value) {
  return value > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                           : static_cast<std::uint32_t>(value);
}

// Whole seconds, halves away from zero; negatives 0, beyond the unsigned range its maximum.
void to_whole_seconds(json::Value& object) {
  auto* members = object.as_object();
  if (!members) return;
  json::Value* age = members->find("head_age_ms");
  if (!age || !age->is_number()) return;
  const auto ms = age->as_f64();
  if (!ms || !std::isfinite(*ms)) return;
  // 1499 ms gives 1 and 1500 ms gives 2. A missing, non-numeric or non-finite age has already
  // returned and stays as it was.
  const double seconds = std::round(*ms / 1000.0);
  std::uint64_t whole = 0;
  // As a double this bound is 2^64, so the cast below sees only values that fit; casting a larger
  // one would be undefined behaviour.
  if (seconds >= 18446744073709551615.0) {
    whole = std::numeric_limits<std::uint64_t>::max();
  } else if (seconds > 0) {
    whole = static_cast<std::uint64_t>(seconds);
  }
  *age = json::Value(whole);
}

// Falls back to the udid both when the device is not in the list and when it is there without a
// name.
std::string group_label(std::string_view udid, const std::vector<api::ReplicaDevice>& devices) {
  for (const auto& device : devices) {
    if (device.udid == udid) {
      if (!device.name.empty()) return device.name;
      break;
    }
  }
  return std::string(udid);
}

}  // namespace

api::ReplicaStatus build_status(const ReplicaServiceState& state, const engine::ReplicaSnapshot& snapshot,
                                std::uint64_t now_ms) {
  api::ReplicaStatus status;
  status.enabled = state.enabled;
  status.signed_in = state.signed_in;
  status.availability = state.availability;
  status.transport = state.transport;
  // Both sides must agree: an engine snapshot that says live is still shown as not live while the
  // availability is, say, probing.
  status.live = state.availability == api::ReplicaAvailability::active && snapshot.live;
  status.head_age_ms = as_double(snapshot.head_age_ms);
  status.state = register_state(snapshot.state);
  status.label = snapshot.label;
  status.detail = snapshot.detail;
  for (const auto& line : snapshot.devices) {
    // Both times are made signed before subtracting, so a hello stamped after now_ms gives a
    // negative age: 1000 minus 1500 is -500, not a huge unsigned number.
    const auto ago = static_cast<std::int64_t>(now_ms) - static_cast<std::int64_t>(line.last_hello_at);
    status.devices.push_back(
        {line.udid, line.name, line.applied,
         line.presence == engine::Presence::live ? api::DevicePresence::live : api::DevicePresence::recent, line.label,
         engine::relative_time_text(ago)});
  }
  for (const auto& device : snapshot.never_connected) status.never_connected.push_back({device.udid, device.name});
  status.applied_count = clamp32(snapshot.applied_count);
  status.device_count = clamp32(snapshot.device_count);
  status.pending_count = clamp32(snapshot.pending_count);
  status.conflict_count = clamp32(snapshot.conflict_count);
  for (const auto& scope : snapshot.scopes) {
    status.scopes.push_back({scope.scope, static_cast<double>(scope.cursor), as_double(scope.head_revision),
                             as_double(scope.head_age_ms), scope.register_count});
  }
  for (const auto& entry : snapshot.registers) {
    status.registers.push_back({entry.scope, entry.key, static_cast<double>(entry.revision), json::to_text(entry.value),
                                entry.author, register_state(entry.status.state), entry.status.label,
                                entry.status.detail, as_double(entry.status.pending_since_ms)});
  }
  for (const auto& conflict : snapshot.conflicts) {
    // Conflicts are grouped by scope: two conflicting keys in "user" become one entry
    // "replica:user" with two items. resolve_body takes the scope back out of this id.
    const std::string id = "replica:" + conflict.scope;
    api::SyncConflictItem item{conflict.key, conflict.key, json::to_pretty_text(conflict.mine),
                               json::to_pretty_text(conflict.theirs)};
    auto group = std::find_if(status.conflicts.begin(), status.conflicts.end(),
                              [&](const api::SyncConflict& c) { return c.id == id; });
    if (group != status.conflicts.end()) {
      group->items.push_back(std::move(item));
      continue;
    }
    api::SyncConflict created;
    created.id = id;
    if (conflict.scope.starts_with(kDevicePrefix)) {
      const std::string udid = conflict.scope.substr(kDevicePrefix.size());
      created.scope = api::SyncConflictScope::device;
      created.serial = udid;
      // Reads status.devices, so the device loop above must have run first. A device listed only
      // in never_connected is labelled with its udid.
      created.label = group_label(udid, status.devices);
    } else {
      created.scope = api::SyncConflictScope::user;
      created.label = "Account settings";
    }
    created.items.push_back(std::move(item));
    status.conflicts.push_back(std::move(created));
  }
  for (const auto& job : snapshot.jobs) {
    status.jobs.push_back({job.udid, job.device_name, job.key, job.job_type, job.status,
                           static_cast<double>(job.created_at), static_cast<double>(job.updated_at), job.error});
  }
  // An error of the service itself hides the refusals; without one, their messages are joined with
  // single spaces.
  if (state.last_error) {
    status.last_error = state.last_error;
  } else if (!snapshot.refusals.empty()) {
    std::string joined;
    for (const auto& refusal : snapshot.refusals) {
      if (!joined.empty()) joined += ' ';
      joined += refusal.message;
    }
    status.last_error = std::move(joined);
  }
  return status;
}

asio::awaitable<StatusSnapshot> status_snapshot(ReplicaServiceHandle service) {
  // Read once, so that the engine's ages and the "ago" texts in build_status refer to the same
  // moment.
  const std::uint64_t now = service->wall_ms();
  engine::ReplicaSnapshot snapshot;
  std::uint64_t version = 0;
  {
    auto guard = co_await service->engine()->lock.lock();
    snapshot = service->engine()->engine.status_snapshot(now);
    // Read under the same guard as the snapshot, so the version belongs to exactly these contents.
    version = service->engine()->engine.version();
  }
  StatusSnapshot answer;
  answer.version = version;
  {
    auto guard = co_await service->state_lock().lock();
    answer.status = build_status(service->state(), snapshot, now);
  }
  co_return answer;
}

// Ages grow between reads, so comparing raw milliseconds would make almost every wake-up look like
// a change. Rounded, 1600 and 2400 ms both count as 2. The work is done on a copy, and the status
// that is sent keeps its milliseconds.
json::Value status_fingerprint(const json::Value& status) {
  json::Value fingerprint = status;
  to_whole_seconds(fingerprint);
  if (auto* members = fingerprint.as_object()) {
    if (json::Value* scopes = members->find("scopes"); scopes && scopes->as_array()) {
      for (json::Value& scope : *scopes->as_array()) to_whole_seconds(scope);
    }
  }
  return fingerprint;
}

asio::awaitable<PublishedMark> publish_once(ReplicaServiceHandle service, std::optional<PublishedMark> last) {
  StatusSnapshot snapshot = co_await status_snapshot(service);
  json::Value value = snapshot.status.to_value();
  PublishedMark mark{snapshot.version, status_fingerprint(value)};
  // Version alone is not enough, because availability and transport live in the service state and
  // can change while the engine stays the same.
  if (last && last->version == mark.version && last->fingerprint == mark.fingerprint) co_return mark;
  auto& sender = service->events().sender();
  // The mark is returned even with no receivers, so this status counts as published and is not
  // broadcast later unless something changes.
  if (sender.receiver_count() > 0) sender.send(std::move(value));
  co_return mark;
}

// The weak pointer is locked only after a wake-up, and the strong one is moved into publish_once,
// so the loop does not keep the service alive while it waits. The notifier has its own shared
// pointer because the wait must stay valid even if the service goes away meanwhile.
asio::awaitable<void> publish_status(std::weak_ptr<ReplicaService> weak, std::shared_ptr<PersistNotifier> notifier) {
  std::optional<PublishedMark> last;
  for (;;) {
    co_await notifier->wait();
    auto service = weak.lock();
    if (!service) co_return;
    last = co_await publish_once(std::move(service), std::move(last));
  }
}

json::Value without_values(json::Value status) {
  status = parcelon_sync::without_values(std::move(status));
  // Register entries stay in the list and lose only value_json, so such a viewer still sees which
  // registers exist and how they stand. A status without a registers array is returned after the
  // first cut.
  json::Value* registers = status.as_object() ? status.as_object()->find("registers") : nullptr;
  if (registers == nullptr || !registers->as_array()) return status;
  for (json::Value& entry : *registers->as_array()) {
    if (auto* members = entry.as_object()) members->erase("value_json");
  }
  return status;
}

}  // namespace scrivanta::ipc_server::parcelon_replica
