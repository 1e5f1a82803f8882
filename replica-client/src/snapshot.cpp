/*
 * Builds a status picture of the replica for one moment out of the engine's stored registers,
 * queued writes, HEAD times, conflicts and refusals. Register statuses are worked out first,
 * because the headline is picked from them, and the overall state then follows from the headline
 * and the freshness of the HEADs. The lookups made on the way hold views and pointers into the
 * engine's own containers, so the engine must not change while the computation runs. Time enters
 * only as now_ms, so all ages in one snapshot refer to the same instant.
 */
#include "scrivanta/replica_client/snapshot.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "scrivanta/replica_client/engine.hpp"

namespace scrivanta::replica_client::engine {

namespace json = protocol::json;

namespace {

constexpr std::string_view kDevicePrefix = "device:";
constexpr std::string_view kJobPrefix = "job.";
constexpr std::string_view kUserScope = "user";

// A (scope, key) pair viewing texts that outlive the snapshot's computation.
struct PairKey {
  std::string_view scope;
  std::string_view key;
  bool operator==(const PairKey&) const = default;
};
struct PairHash {
  // The two hashes are mixed unevenly, so swapping scope and key normally gives a different
  // result; a plain XOR would make such pairs collide.
  std::size_t operator()(const PairKey& p) const noexcept {
    const std::size_t a = std::hash<std::string_view>{}(p.scope);
    const std::size_t b = std::hash<std::string_view>{}(p.key);
    return a ^ (b + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
  }
};

// Orders the states by how much they need attention, for picking the headline. The return after
// the switch covers a value outside the enumerators.
int rank(OpState s) {
  switch (s) {
    case OpState::conflict: return 5;
    case OpState::rejected: return 4;
    case OpState::stale: return 3;
    case OpState::pending: return 2;
    case OpState::delivered: return 1;
    case OpState::applied: return 0;
  }
  return 0;
}

// A member that holds no string reads as an empty string, so a job with a malformed field is still
// listed.
std::string string_member(const json::Value& v, std::string_view name) {
  const auto* s = v[name].as_string();
  return s ? *s : std::string();
}

}  // namespace

ReplicaSnapshot Engine::status_snapshot(std::uint64_t now_ms) const {
  ReplicaSnapshot snap;
  // A HEAD stamped later than now_ms, as after a clock step backwards, counts as age 0; the
  // unsigned subtraction would otherwise wrap to a huge age.
  auto age_of = [&](const HeadRecord& h) { return now_ms > h.received_at_ms ? now_ms - h.received_at_ms : 0; };

  // 1. Head age: the oldest last HEAD, when every subscribed scope has one.
  if (!subscriptions_.empty()) {
    // Ages of 200 and 900 ms give 900. If one subscribed scope has no HEAD yet, head_age_ms stays
    // empty and the snapshot can't be live.
    std::uint64_t oldest = 0;
    bool all = true;
    for (const auto& scope : subscriptions_) {
      auto h = heads_.find(scope);
      if (h == heads_.end()) {
        all = false;
        break;
      }
      oldest = std::max(oldest, age_of(h->second));
    }
    if (all) snap.head_age_ms = oldest;
  }
  snap.live = snap.head_age_ms && *snap.head_age_ms <= kFreshnessWindowMs;

  // The newest write of every register, found in one pass over the outbox.
  std::unordered_map<PairKey, const outbox::OutboxOp*, PairHash> newest;
  newest.reserve(outbox_.size());
  // A later write of the same register overwrites the earlier entry, so the last one in outbox
  // order is kept.
  for (const auto& op : outbox_.ops()) newest[PairKey{op.scope, op.key}] = &op;
  auto newest_of = [&](const PairKey& k) -> const outbox::OutboxOp* {
    auto it = newest.find(k);
    return it == newest.end() ? nullptr : it->second;
  };

  // Device records once per scope.
  std::unordered_map<std::string, std::vector<DeviceRecord>> devices_by_scope;
  auto devices_of = [&](const std::string& scope) -> const std::vector<DeviceRecord>& {
    auto it = devices_by_scope.find(scope);
    // References into an unordered_map survive later insertions, which is why status_of may keep a
    // pointer to this vector while other scopes are added.
    if (it == devices_by_scope.end()) it = devices_by_scope.emplace(scope, device_list(scope)).first;
    return it->second;
  };
  auto head_at_of = [&](const std::string& scope) -> std::optional<std::uint64_t> {
    auto h = heads_.find(scope);
    if (h == heads_.end()) return std::nullopt;
    return h->second.received_at_ms;
  };

  // Within one scope at one moment a register's status depends on its revision only through
  // which devices have applied it, and on whether a write is pending or a conflict recorded:
  // each combination is described once and copied for every register of that shape.
  struct Described {
    std::string scope;
    const std::vector<DeviceRecord>* devices = nullptr;
    std::unordered_map<std::uint64_t, RegisterStatus> by_shape;
  };
  Described described;
  auto lean = [](RegisterStatus s) {
    s.devices.clear();
    s.not_applied.clear();
    s.never_connected.clear();
    return s;
  };
  auto status_of = [&](const std::string& scope, const std::string& key, std::uint64_t revision,
                       const outbox::OutboxOp* op) {
    // The cache serves one scope at a time. Another scope has other devices, so the same shape
    // bits would mean something else and the entries have to go.
    if (described.scope != scope || described.devices == nullptr) {
      described.scope = scope;
      described.devices = &devices_of(scope);
      described.by_shape.clear();
    }
    StatusInputs in;
    in.revision = revision;
    if (op) in.pending = PendingWrite{op->op_id, op->since_ms};
    in.head_received_at_ms = head_at_of(scope);
    in.now_ms = now_ms;
    in.devices = described.devices;
    const Conflict* conflict = conflicts_.empty() ? nullptr : find_conflict(scope, key);
    const auto& devices = *described.devices;
    // A conflict carries its own values, so its description can't be shared. The size limit keeps
    // the shape within 64 bits: bit 0 is the pending write and device i takes bit i + 1.
    if (conflict || devices.size() >= 63) {
      if (conflict) in.conflict = ConflictView{conflict->mine, conflict->theirs, conflict->theirs_revision};
      return lean(describe_status(in));
    }
    std::uint64_t shape = op ? 1 : 0;
    // For revision 5 with a pending write and devices at 7, 4 and 9, the bits are 1, 2 and 8, so
    // the shape is 11.
    for (std::size_t i = 0; i < devices.size(); ++i)
      if (devices[i].applied_revision >= revision) shape |= std::uint64_t{2} << i;
    auto it = described.by_shape.find(shape);
    if (it == described.by_shape.end()) it = described.by_shape.emplace(shape, lean(describe_status(in))).first;
    // The cached entry was made for the first register of this shape, so the copy must get the
    // write id and time of its own register.
    RegisterStatus s = it->second;
    s.op_id = in.pending ? std::optional<std::uint64_t>(op->op_id) : std::nullopt;
    s.pending_since_ms = in.pending ? std::optional<std::uint64_t>(op->since_ms) : std::nullopt;
    return s;
  };

  // 2. Registers of the stored scopes, by scope then key; device jobs apart.
  std::vector<JobEntry> jobs;
  // Must agree with the filter in the loop below: a register skipped there but counted as listed
  // here would lose its queued write from the snapshot.
  auto is_listed_register = [](const std::string& scope, const std::string& key, const store::Register& reg) {
    if (reg.value.is_null()) return false;
    return !(std::string_view(scope).starts_with(kDevicePrefix) && std::string_view(key).starts_with(kJobPrefix));
  };
  for (const auto& [scope, replica] : state_.scopes) {
    const bool device_scope = std::string_view(scope).starts_with(kDevicePrefix);
    for (const auto& [key, reg] : replica.registers) {
      if (reg.value.is_null()) continue;
      if (device_scope && std::string_view(key).starts_with(kJobPrefix)) {
        JobEntry job;
        job.udid = scope.substr(kDevicePrefix.size());
        job.device_name = device_display_name(job.udid);
        job.key = key;
        job.job_type = string_member(reg.value, "type");
        job.status = string_member(reg.value, "status");
        job.created_at = plain_unsigned(reg.value["created_at"]).value_or(0);
        job.updated_at = plain_unsigned(reg.value["updated_at"]).value_or(0);
        if (const auto* e = reg.value["error"].as_string()) job.error = *e;
        jobs.push_back(std::move(job));
        continue;
      }
      // The status lookup covers the register's own queued write, so part 3 can pass over it.
      const auto* op = newest.empty() ? nullptr : newest_of(PairKey{scope, key});
      snap.registers.push_back(RegisterEntry{status_of(scope, key, reg.revision, op), scope, key, reg.author.surface,
                                             reg.value, reg.revision});
    }
  }

  // 3. Queued writes without a listed register (a pending write of null, say), once each.
  std::unordered_set<PairKey, PairHash> added;
  for (const auto& op : outbox_.ops()) {
    const auto* reg = find_register(op.scope, op.key);
    // Job keys count as unlisted, so a queued write to a device job gets a register entry here
    // even if the job itself is among the jobs.
    if (reg && is_listed_register(op.scope, op.key, *reg)) continue;
    const PairKey k{op.scope, op.key};
    if (!added.insert(k).second) continue;
    auto status = status_of(op.scope, op.key, reg ? reg->revision : 0, newest_of(k));
    snap.registers.push_back(RegisterEntry{std::move(status), op.scope, op.key, "plexo", op.value, 0});
  }

  // 4. Jobs, newest first.
  std::stable_sort(jobs.begin(), jobs.end(), [](const JobEntry& a, const JobEntry& b) {
    if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
    return a.key < b.key;
  });
  snap.jobs = std::move(jobs);

  // 5. The headline: the highest rank, the last of equals.
  RegisterStatus headline;
  if (snap.registers.empty()) {
    const std::string user(kUserScope);
    headline = register_status(user, "", now_ms, devices_of(user));
  } else {
    const RegisterEntry* best = &snap.registers.front();
    // Using >= moves the choice on to later equals: ranks 2, 4, 4, 1 select the third entry.
    for (const auto& e : snap.registers)
      if (rank(e.status.state) >= rank(best->status.state)) best = &e;
    headline = best->status;
  }

  // 6. The device view of the user scope.
  {
    const std::string user(kUserScope);
    StatusInputs in;
    auto h = heads_.find(user);
    in.revision = h == heads_.end() ? 0 : h->second.head_revision;
    // Turns the oldest age back into a receive time. An age never exceeds now_ms, so this can't
    // wrap.
    if (snap.head_age_ms) in.head_received_at_ms = now_ms - *snap.head_age_ms;
    in.now_ms = now_ms;
    in.devices = &devices_of(user);
    // This description isn't passed through lean, so its device lists are still there to be moved
    // out.
    auto view = describe_status(in);
    snap.devices = std::move(view.devices);
    snap.never_connected = std::move(view.never_connected);
    snap.applied_count = view.applied_count;
    snap.device_count = view.device_count;
  }

  // 7. State.
  snap.state = (snap.live || headline.state == OpState::conflict) ? headline.state : OpState::stale;
  snap.label = std::move(headline.label);
  snap.detail = std::move(headline.detail);

  // 8. Scopes.
  for (const auto& scope : subscriptions_) {
    ScopeSummary s;
    s.scope = scope;
    if (auto r = state_.scopes.find(scope); r != state_.scopes.end()) {
      s.cursor = r->second.cursor;
      s.register_count = static_cast<std::uint32_t>(r->second.registers.size());
    }
    if (auto h = heads_.find(scope); h != heads_.end()) {
      s.head_revision = h->second.head_revision;
      s.head_age_ms = age_of(h->second);
    }
    snap.scopes.push_back(std::move(s));
  }

  // 9. The rest.
  for (const auto& [scope, by_key] : conflicts_) {
    for (const auto& [key, c] : by_key) {
      snap.conflicts.push_back(ConflictEntry{scope, key, c.mine, c.theirs, c.theirs_revision});
      ++snap.conflict_count;
    }
  }
  for (const auto& [key, message] : refusals_) snap.refusals.push_back(RefusalEntry{key, message});
  // Counts queued writes, not the registers they touch.
  snap.pending_count = outbox_.size();
  snap.version = version_;
  snap.online = online_;
  return snap;
}

}  // namespace scrivanta::replica_client::engine
