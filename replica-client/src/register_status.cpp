/*
 * Works out what to tell the user about one register: whether its value is saved, waiting, in
 * conflict or in effect on their devices. The engine methods gather the inputs from replicated
 * scopes, the outbox, conflicts and received heads, with device_list building the records that
 * callers pass to register_status. From there status_with packs everything into StatusInputs, and
 * describe_status turns that into state and wording without touching the engine. Time is passed
 * in, so equal inputs give equal results.
 */
#include "scrivanta/replica_client/register_status.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "scrivanta/protocol/utf8.hpp"
#include "scrivanta/replica_client/engine.hpp"

namespace scrivanta::replica_client::engine {

namespace json = protocol::json;

namespace {

constexpr std::string_view kDevicePrefix = "device:";
constexpr std::string_view kAppliedPrefix = "applied.";

// A name that is blank after trimming falls back to the udid, so a line never has an empty label.
std::string line_name(const DeviceRecord& d) {
  const auto trimmed = protocol::trim_unicode_white_space(d.name);
  return trimmed.empty() ? d.udid : std::string(trimmed);
}

// A missing register, a value that is not a string and an unrecognised word all count as unknown,
// which keeps the device out of the status lines.
Presence presence_of(const store::Register* reg) {
  if (reg == nullptr) return Presence::unknown;
  const auto* s = reg->value.as_string();
  if (s == nullptr) return Presence::unknown;
  if (*s == "live") return Presence::live;
  if (*s == "recent") return Presence::recent;
  if (*s == "absent") return Presence::absent;
  return Presence::unknown;
}

}  // namespace

std::string_view op_state_word(OpState state) {
  switch (state) {
    case OpState::pending: return "pending";
    case OpState::delivered: return "delivered";
    case OpState::applied: return "applied";
    case OpState::conflict: return "conflict";
    case OpState::rejected: return "rejected";
    case OpState::stale: return "stale";
  }
  // Reached only for a value outside the enum. Leaving out a default case lets compilers warn when
  // a new state has no word.
  return "";
}

// Accepts whole decimal numbers by their text, so 12 and +12 pass while -1, 1.0 and 1e3 give
// nullopt. Working on the text avoids a detour through floating point, which would round large
// revisions.
std::optional<std::uint64_t> plain_unsigned(const json::Value& value) {
  const auto* n = value.as_number();
  if (n == nullptr) return std::nullopt;
  std::string_view text = n->text();
  // from_chars does not accept a leading plus, so it is removed first. Only one is removed; a
  // second fails the digit check.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t out = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  // All digits can still be too large: anything above 18446744073709551615 reports an error here
  // and gives nullopt.
  if (r.ec != std::errc{} || r.ptr != text.data() + text.size()) return std::nullopt;
  return out;
}

// Units are cut, not rounded: 7,100,000 ms is under two full hours and reads "1 hour ago".
// Negative ages fall into the first branch and read "just now".
std::string relative_time_text(std::int64_t d) {
  if (d < 60'000) return "just now";
  auto plural = [](std::int64_t n) { return n == 1 ? "" : "s"; };
  if (d < 3'600'000) {
    const auto n = d / 60'000;
    return fmt::format("{} minute{} ago", n, plural(n));
  }
  if (d < 86'400'000) {
    const auto n = d / 3'600'000;
    return fmt::format("{} hour{} ago", n, plural(n));
  }
  const auto n = d / 86'400'000;
  return fmt::format("{} day{} ago", n, plural(n));
}

std::string join_names(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  if (names.size() == 1) return names[0];
  std::string head = names[0];
  // Stops before the last name, which the final format joins with "and": A, B, C becomes "A, B and
  // C", and two names skip the loop.
  for (std::size_t i = 1; i + 1 < names.size(); ++i) head += ", " + names[i];
  return fmt::format("{} and {}", head, names.back());
}

// Sorts the devices into lines first, then picks one state by priority: conflict, stale, pending,
// delivered, applied. The order of the branches is the rule, because several can hold at once; a
// queued write on a stale connection shows as stale.
RegisterStatus describe_status(const StatusInputs& in) {
  RegisterStatus out;
  bool fresh = false;
  if (in.head_received_at_ms) {
    // A head stamped later than now counts as age 0 instead of wrapping to a huge unsigned age.
    // With no head at all, fresh stays false.
    const std::uint64_t age = in.now_ms > *in.head_received_at_ms ? in.now_ms - *in.head_received_at_ms : 0;
    fresh = age <= in.freshness_window_ms;
  }
  out.live = fresh;

  static const std::vector<DeviceRecord> kNone;
  const auto& devices = in.devices ? *in.devices : kNone;
  for (const auto& d : devices) {
    const std::string name = line_name(d);
    // Checked before presence, so a device without a hello time lands here even if its presence
    // says live.
    if (!d.last_hello_at || *d.last_hello_at == 0) {
      out.never_connected.push_back({d.udid, name});
      continue;
    }
    // Absent and unknown devices get no line and do not hold back the applied state. They matter
    // only further down, where a non-empty device list with no lines gives "no device connected".
    if (d.presence != Presence::live && d.presence != Presence::recent) continue;
    // A revision at or past the wanted one counts: a device at 9 has applied a change made at 7.
    DeviceLine line{d.udid, name, {}, *d.last_hello_at, d.applied_revision >= in.revision, d.presence};
    if (line.applied)
      line.label = fmt::format("Applied on {}", name);
    else if (d.presence == Presence::recent)
      line.label = fmt::format("{} will pick this up when it connects \u00b7 last connected {}", name,
                               relative_time_text(static_cast<std::int64_t>(in.now_ms - *d.last_hello_at)));
    else
      line.label = "Waiting";
    if (line.applied)
      ++out.applied_count;
    else
      out.not_applied.push_back(line);
    out.devices.push_back(std::move(line));
  }
  out.device_count = out.devices.size();

  auto names_of = [](const std::vector<DeviceLine>& lines) {
    std::vector<std::string> names;
    for (const auto& l : lines) names.push_back(l.name);
    return join_names(names);
  };
  if (in.conflict) {
    out.state = OpState::conflict;
    out.label = "Changed elsewhere";
    out.detail = "This was changed somewhere else while you were editing. Pick which value to keep.";
  } else if (!fresh) {
    out.state = OpState::stale;
    out.label = "Reconnecting\u2026";
    out.detail = in.head_received_at_ms ? "No word from the cloud recently \u2014 this may be out of date."
                                        : "Not connected to the cloud yet.";
  } else if (in.pending) {
    out.state = OpState::pending;
    out.label = "Saving\u2026";
    // From here on the head is fresh and nothing is queued, so only the devices' own progress
    // separates the remaining cases.
    out.detail = "Queued on this device \u2014 retrying until it reaches the cloud.";
  } else if (!out.not_applied.empty()) {
    out.state = OpState::delivered;
    const std::string names = names_of(out.not_applied);
    out.label = fmt::format("Sent to {}", names);
    out.detail = fmt::format("Saved to the cloud \u2014 not yet in effect on {}.", names);
  } else if (!out.devices.empty()) {
    out.state = OpState::applied;
    out.label = fmt::format("Applied on {}", names_of(out.devices));
    out.detail = "In effect on every connected device.";
  } else if (!out.never_connected.empty()) {
    out.state = OpState::applied;
    out.label = "Saved \u00b7 your devices pick this up on their next sync";
    out.detail = "Saved to the cloud. Your devices fetch settings when they next check in.";
  } else if (!devices.empty()) {
    out.state = OpState::applied;
    out.label = "Saved \u00b7 no device connected";
    out.detail =
        "Saved to the cloud. None of your devices has connected recently \u2014 it takes effect when one does.";
  } else {
    out.state = OpState::applied;
    out.label = "Saved";
    out.detail = "Saved to the cloud.";
  }
  // Filled in whatever state was chosen, so a stale or conflicting register still carries the id
  // and start time of its queued write.
  if (in.pending) {
    out.op_id = in.pending->op_id;
    out.pending_since_ms = in.pending->since_ms;
  }
  out.conflict = in.conflict;
  return out;
}

// ---- The engine's side ----

std::string Engine::device_display_name(std::string_view udid) const {
  const std::string scope = std::string(kDevicePrefix) + std::string(udid);
  if (const auto* reg = find_register(scope, "device_name")) {
    if (const auto* s = reg->value.as_string()) {
      const auto trimmed = protocol::trim_unicode_white_space(*s);
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  if (auto it = device_names_.find(std::string(udid)); it != device_names_.end() && it->second) return *it->second;
  return std::string(udid);
}

// A device scope concerns that one device. Any other scope covers every device known from the name
// table, the replicated scopes or the subscriptions; the set drops duplicates and returns them in
// udid order.
std::vector<DeviceRecord> Engine::device_list(std::string_view scope) const {
  std::set<std::string> ids;
  if (scope.starts_with(kDevicePrefix)) {
    ids.insert(std::string(scope.substr(kDevicePrefix.size())));
  } else {
    for (const auto& [id, name] : device_names_) ids.insert(id);
    for (const auto& [name, replica] : state_.scopes)
      if (name.starts_with(kDevicePrefix)) ids.insert(name.substr(kDevicePrefix.size()));
    for (const auto& name : subscriptions_)
      if (name.starts_with(kDevicePrefix)) ids.insert(name.substr(kDevicePrefix.size()));
  }
  std::vector<DeviceRecord> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    DeviceRecord d;
    d.udid = id;
    d.name = device_display_name(id);
    const std::string device_scope = std::string(kDevicePrefix) + id;
    d.presence = presence_of(find_register(device_scope, "presence"));
    if (const auto* hello = find_register(device_scope, "last_hello_at"))
      d.last_hello_at = plain_unsigned(hello->value);
    if (auto s = state_.scopes.find(device_scope); s != state_.scopes.end()) {
      const auto& regs = s->second.registers;
      // Registers are sorted by key, so the applied entries sit together: start at the first key
      // not below the prefix and stop at the first one without it.
      for (auto it = regs.lower_bound(std::string(kAppliedPrefix));
           it != regs.end() && it->first.starts_with(kAppliedPrefix); ++it) {
        const auto* object = it->second.value.as_object();
        if (object == nullptr) continue;
        const auto* member = object->find(scope);
        if (member == nullptr) continue;
        // Each applied register is an object from scope to revision, and the highest one for this
        // scope wins: 4 in one and 7 in another gives 7. Malformed entries are skipped, so one bad
        // register does not hide the rest.
        if (auto revision = plain_unsigned(*member)) d.applied_revision = std::max(d.applied_revision, *revision);
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

// Searches from the back so that, with several ops queued for one register, the latest edit is the
// one shown as pending. In-flight ops count too, since they are still unacknowledged.
RegisterStatus Engine::register_status(std::string_view scope, std::string_view key, std::uint64_t now_ms,
                                       const std::vector<DeviceRecord>& devices) const {
  const auto& ops = outbox_.ops();
  const outbox::OutboxOp* newest = nullptr;
  for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
    if (it->scope == scope && it->key == key) {
      newest = &*it;
      break;
    }
  }
  return status_with(scope, key, now_ms, devices, newest);
}

// Takes the op from the caller, so a status can be built without searching the outbox; null means
// nothing is pending.
RegisterStatus Engine::status_with(std::string_view scope, std::string_view key, std::uint64_t now_ms,
                                   const std::vector<DeviceRecord>& devices, const outbox::OutboxOp* newest_op) const {
  StatusInputs in;
  if (const auto* reg = find_register(scope, key)) in.revision = reg->revision;
  if (newest_op) in.pending = PendingWrite{newest_op->op_id, newest_op->since_ms};
  if (const auto* c = find_conflict(scope, key)) in.conflict = ConflictView{c->mine, c->theirs, c->theirs_revision};
  if (auto h = heads_.find(std::string(scope)); h != heads_.end()) in.head_received_at_ms = h->second.received_at_ms;
  in.now_ms = now_ms;
  // Only borrowed: describe_status reads the list before this call returns and copies what it
  // keeps.
  in.devices = &devices;
  return describe_status(in);
}

}  // namespace scrivanta::replica_client::engine
