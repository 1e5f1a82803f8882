#include "scrivanta/api/sync_results.hpp"

namespace scrivanta::api {

namespace {
constexpr json::FieldOptions kLeftOutWhenAbsent{.omit = json::Omit::when_absent};
}  // namespace

const json::Type& json_type(json::TypeTag<ReplicaAvailability>) {
  static const auto type =
      json::unit_enum<ReplicaAvailability>({"disabled", "signed_out", "probing", "active", "dark", "unavailable"});
  return type;
}
const json::Type& json_type(json::TypeTag<ReplicaTransport>) {
  static const auto type = json::unit_enum<ReplicaTransport>({"none", "websocket", "poll"});
  return type;
}
const json::Type& json_type(json::TypeTag<RegisterState>) {
  static const auto type =
      json::unit_enum<RegisterState>({"pending", "delivered", "applied", "conflict", "rejected", "stale"});
  return type;
}
const json::Type& json_type(json::TypeTag<DevicePresence>) {
  static const auto type = json::unit_enum<DevicePresence>({"live", "recent"});
  return type;
}
const json::Type& json_type(json::TypeTag<SyncConflictScope>) {
  static const auto type = json::unit_enum<SyncConflictScope>({"device", "user"});
  return type;
}
const json::Type& json_type(json::TypeTag<RefreshOutcome>) {
  static const auto type = json::unit_enum<RefreshOutcome>({"rotated", "kept", "ended"});
  return type;
}

const json::Type& json_type(json::TypeTag<SyncConflictItem>) {
  using I = SyncConflictItem;
  static const json::RecordType type = json::record<I>("SyncConflictItem")
                                           .field("key", &I::key)
                                           .field("label", &I::label)
                                           .field("local_json", &I::local_json, kLeftOutWhenAbsent)
                                           .field("remote_json", &I::remote_json, kLeftOutWhenAbsent);
  return type;
}

const json::Type& json_type(json::TypeTag<SyncConflict>) {
  using C = SyncConflict;
  static const json::RecordType type = json::record<C>("SyncConflict")
                                           .field("id", &C::id)
                                           .field("scope", &C::scope)
                                           .field("serial", &C::serial, kLeftOutWhenAbsent)
                                           .field("label", &C::label)
                                           .field("items", &C::items)
                                           .field("resolving", &C::resolving)
                                           .field("resolve_error", &C::resolve_error, kLeftOutWhenAbsent)
                                           .field("changed_again", &C::changed_again);
  return type;
}

const json::Type& json_type(json::TypeTag<SyncStatus>) {
  using S = SyncStatus;
  static const json::RecordType type = json::record<S>("SyncStatus")
                                           .field("signed_in", &S::signed_in)
                                           .field("syncing", &S::syncing)
                                           .field("last_synced_at", &S::last_synced_at, kLeftOutWhenAbsent)
                                           .field("last_error", &S::last_error, kLeftOutWhenAbsent)
                                           .field("conflicts", &S::conflicts);
  return type;
}

SyncStatus SyncStatus::clone() const {
  SyncStatus out;
  out.signed_in = signed_in;
  out.syncing = syncing;
  out.last_synced_at = last_synced_at;
  out.last_error = last_error;
  out.conflicts.reserve(conflicts.size());
  for (const auto& c : conflicts) out.conflicts.push_back(c.clone_fields());
  return out;
}

json::Value SyncStatus::to_value() const { return json::to_value(*this); }

const json::Type& json_type(json::TypeTag<ReplicaDevice>) {
  using D = ReplicaDevice;
  static const json::RecordType type = json::record<D>("ReplicaDevice")
                                           .field("udid", &D::udid)
                                           .field("name", &D::name)
                                           .field("applied", &D::applied)
                                           .field("presence", &D::presence)
                                           .field("label", &D::label)
                                           .field("last_connected_ago", &D::last_connected_ago);
  return type;
}

const json::Type& json_type(json::TypeTag<NeverConnectedDevice>) {
  static const json::RecordType type = json::record<NeverConnectedDevice>("NeverConnectedDevice")
                                           .field("udid", &NeverConnectedDevice::udid)
                                           .field("name", &NeverConnectedDevice::name);
  return type;
}

const json::Type& json_type(json::TypeTag<ReplicaScope>) {
  using S = ReplicaScope;
  static const json::RecordType type = json::record<S>("ReplicaScope")
                                           .field("scope", &S::scope)
                                           .field("cursor", &S::cursor)
                                           .field("head_revision", &S::head_revision, kLeftOutWhenAbsent)
                                           .field("head_age_ms", &S::head_age_ms, kLeftOutWhenAbsent)
                                           .field("register_count", &S::register_count);
  return type;
}

const json::Type& json_type(json::TypeTag<ReplicaRegister>) {
  using R = ReplicaRegister;
  static const json::RecordType type = json::record<R>("ReplicaRegister")
                                           .field("scope", &R::scope)
                                           .field("key", &R::key)
                                           .field("revision", &R::revision)
                                           .field("value_json", &R::value_json)
                                           .field("author", &R::author)
                                           .field("state", &R::state)
                                           .field("label", &R::label)
                                           .field("detail", &R::detail)
                                           .field("pending_since_ms", &R::pending_since_ms, kLeftOutWhenAbsent);
  return type;
}

const json::Type& json_type(json::TypeTag<ReplicaJob>) {
  using J = ReplicaJob;
  static const json::RecordType type = json::record<J>("ReplicaJob")
                                           .field("udid", &J::udid)
                                           .field("device_name", &J::device_name)
                                           .field("key", &J::key)
                                           .field("job_type", &J::job_type)
                                           .field("status", &J::status)
                                           .field("created_at", &J::created_at)
                                           .field("updated_at", &J::updated_at)
                                           .field("error", &J::error, kLeftOutWhenAbsent);
  return type;
}

const json::Type& json_type(json::TypeTag<ReplicaStatus>) {
  using S = ReplicaStatus;
  static const json::RecordType type = json::record<S>("ReplicaStatus")
                                           .field("enabled", &S::enabled)
                                           .field("signed_in", &S::signed_in)
                                           .field("availability", &S::availability)
                                           .field("transport", &S::transport)
                                           .field("live", &S::live)
                                           .field("head_age_ms", &S::head_age_ms, kLeftOutWhenAbsent)
                                           .field("state", &S::state)
                                           .field("label", &S::label)
                                           .field("detail", &S::detail)
                                           .field("devices", &S::devices)
                                           .field("never_connected", &S::never_connected)
                                           .field("applied_count", &S::applied_count)
                                           .field("device_count", &S::device_count)
                                           .field("pending_count", &S::pending_count)
                                           .field("conflict_count", &S::conflict_count)
                                           .field("scopes", &S::scopes)
                                           .field("registers", &S::registers)
                                           .field("conflicts", &S::conflicts)
                                           .field("jobs", &S::jobs)
                                           .field("last_error", &S::last_error, kLeftOutWhenAbsent);
  return type;
}
json::Value ReplicaStatus::to_value() const { return json::to_value(*this); }

void put_conflicts_field(json::Value& object, const std::vector<SyncConflict>& conflicts) {
  object.set("conflicts", json::to_value(conflicts));
}
void put_devices_field(json::Value& object, const std::vector<ReplicaDevice>& devices) {
  object.set("devices", json::to_value(devices));
}
void put_never_connected_field(json::Value& object, const std::vector<NeverConnectedDevice>& list) {
  object.set("never_connected", json::to_value(list));
}
void put_scopes_field(json::Value& object, const std::vector<ReplicaScope>& scopes) {
  object.set("scopes", json::to_value(scopes));
}
void put_pending_field(json::Value& object, const std::vector<ReplicaRegister>& registers) {
  object.set("registers", json::to_value(registers));
}
void put_jobs_field(json::Value& object, const std::vector<ReplicaJob>& jobs) {
  object.set("jobs", json::to_value(jobs));
}
void put_op_state_field(json::Value& object, RegisterState state) { object.set("state", json::to_value(state)); }
void put_refresh_outcome_field(json::Value& object, std::string_view key, RefreshOutcome outcome) {
  object.set(key, json::to_value(outcome));
}

void put_base_field_pretty(json::TextWriter& out, std::string_view key, const std::optional<json::Value>& value) {
  out.key(key);
  if (value) {
    out.value(*value);
  } else {
    out.null();
  }
}

}  // namespace scrivanta::api
