// Register status and device presence: the rule table with its exact labels, device lines,
// device lists and names, joined names and relative times.
#include "scrivanta/replica_client/register_status.hpp"

#include <gtest/gtest.h>

#include "engine_fixture.hpp"

using namespace replica_test;
using engine::DeviceRecord;
using engine::OpState;
using engine::Presence;

namespace {

// Large enough that the ages taken from it, up to two hours or 7,200,000 ms, never go below zero
// in unsigned arithmetic.
constexpr std::uint64_t kNow = 10'000'000'000;
constexpr std::uint64_t kHour = 3'600'000;

// Uses the id as the display name too, so labels can be read straight from the ids. hello is the
// time of the last connection, empty if there was none, and applied is the highest revision the
// device has put into effect.
DeviceRecord device(std::string id, Presence p, std::optional<std::uint64_t> hello, std::uint64_t applied) {
  return DeviceRecord{id, id, p, hello, applied};
}

// Each row differs from its neighbours in few inputs, so that the table shows which rule wins. A
// conflict comes first, then a missing or old HEAD, then a pending write; only when none of these
// holds do the devices decide the label.
TEST(ReplicaRegisterStatus, RuleTable) {
  // A has applied 4 and B has applied 3. Revision 4 is thus still on its way to B, while revision
  // 3 is in effect on both.
  const std::vector<DeviceRecord> a_live_b_recent = {device("A", Presence::live, kNow - 1000, 4),
                                                     device("B", Presence::recent, kNow - 2 * kHour, 3)};
  // A missing hello and a hello of 0 both mean that the device never connected, even though its
  // presence says live.
  const std::vector<DeviceRecord> never = {device("N", Presence::live, std::nullopt, 0),
                                           device("Z", Presence::live, 0, 0)};
  // Presence alone leaves these two out: their hello is current and their applied revision 9 is
  // above the register's 3, yet neither is counted as having applied it.
  const std::vector<DeviceRecord> absent = {device("X", Presence::absent, kNow, 9),
                                            device("Y", Presence::unknown, kNow, 9)};
  const std::vector<DeviceRecord> none;
  const engine::ConflictView conflict{js("1"), js("2"), 3};
  const engine::PendingWrite pending{7, 123};
  // head_age is in milliseconds before kNow, and an empty one means that no HEAD ever came. The
  // detail text tells those two stale cases apart.
  struct Row {
    const char* name;
    std::uint64_t revision;
    bool with_pending;
    bool with_conflict;
    std::optional<std::uint64_t> head_age;
    const std::vector<DeviceRecord>* devices;
    OpState state;
    const char* label;
    const char* detail;
  };
  // The freshness window is 60,000 ms and includes its end: with the same pending write, an age of
  // 60,000 still gives pending and 61,000 gives stale.
  const std::vector<Row> rows = {
      {"conflict beats staleness and pending", 4, true, true, std::nullopt, &none, OpState::conflict,
       "Changed elsewhere", "This was changed somewhere else while you were editing. Pick which value to keep."},
      {"stale after a HEAD", 4, true, false, 61'000, &none, OpState::stale, "Reconnecting\u2026",
       "No word from the cloud recently \u2014 this may be out of date."},
      {"stale without a HEAD", 4, false, false, std::nullopt, &none, OpState::stale, "Reconnecting\u2026",
       "Not connected to the cloud yet."},
      {"pending while fresh", 4, true, false, 30'000, &none, OpState::pending, "Saving\u2026",
       "Queued on this device \u2014 retrying until it reaches the cloud."},
      {"fresh at exactly the window", 4, true, false, 60'000, &none, OpState::pending, "Saving\u2026",
       "Queued on this device \u2014 retrying until it reaches the cloud."},
      {"delivered to B", 4, false, false, 0, &a_live_b_recent, OpState::delivered, "Sent to B",
       "Saved to the cloud \u2014 not yet in effect on B."},
      {"applied on both", 3, false, false, 0, &a_live_b_recent, OpState::applied, "Applied on A and B",
       "In effect on every connected device."},
      {"never connected", 3, false, false, 0, &never, OpState::applied,
       "Saved \u00b7 your devices pick this up on their next sync",
       "Saved to the cloud. Your devices fetch settings when they next check in."},
      {"all left out", 3, false, false, 0, &absent, OpState::applied, "Saved \u00b7 no device connected",
       "Saved to the cloud. None of your devices has connected recently \u2014 it takes effect when one does."},
      {"no devices", 3, false, false, 0, &none, OpState::applied, "Saved", "Saved to the cloud."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    engine::StatusInputs in;
    in.revision = row.revision;
    if (row.with_pending) in.pending = pending;
    if (row.with_conflict) in.conflict = conflict;
    // Turns the row's age into a time of receipt, so 61,000 becomes kNow - 61,000. Without an age
    // the field stays empty, which stands for no HEAD at all.
    if (row.head_age) in.head_received_at_ms = kNow - *row.head_age;
    in.now_ms = kNow;
    // Only a pointer is handed over, so the device list has to outlive the call that reads it.
    in.devices = row.devices;
    const auto s = engine::describe_status(in);
    EXPECT_EQ(s.state, row.state);
    EXPECT_EQ(s.label, row.label);
    EXPECT_EQ(s.detail, row.detail);
    // live follows from the HEAD's age alone; conflicts, pending writes and devices do not affect
    // it.
    EXPECT_EQ(s.live, row.head_age && *row.head_age <= 60'000);
    // The write's id is reported whenever a write is pending, also in the conflict and stale rows
    // where the label speaks of something else.
    EXPECT_EQ(s.op_id.has_value(), row.with_pending);
    if (row.with_pending) {
      EXPECT_EQ(*s.op_id, 7u);
      EXPECT_EQ(*s.pending_since_ms, 123u);
    }
  }
}

// Five devices give three lines. D never connected and goes to a list of its own, and E is absent
// and appears in neither, so the counts are taken over A, B and C only.
TEST(ReplicaRegisterStatus, DeviceLines) {
  const std::vector<DeviceRecord> devices = {
      device("A", Presence::live, kNow - 1000, 4), device("B", Presence::recent, kNow - 2 * kHour, 3),
      device("C", Presence::live, kNow - 5, 1), DeviceRecord{"D", "  \u3000 ", Presence::live, std::nullopt, 0},
      device("E", Presence::absent, kNow, 9)};
  engine::StatusInputs in;
  in.revision = 4;
  in.head_received_at_ms = kNow;
  in.now_ms = kNow;
  in.devices = &devices;
  const auto s = engine::describe_status(in);
  ASSERT_EQ(s.devices.size(), 3u);
  // A's applied revision 4 reaches the register's revision 4, which makes it the one applied line.
  // The line also carries the time of the last hello.
  EXPECT_EQ(s.devices[0], (engine::DeviceLine{"A", "A", "Applied on A", kNow - 1000, true, Presence::live}));
  // A recent device that lags behind gets a promise together with its last connection, here 2 *
  // kHour ago. A live one that lags, like C with revision 1, is simply waiting.
  EXPECT_EQ(s.devices[1].label, "B will pick this up when it connects \u00b7 last connected 2 hours ago");
  EXPECT_FALSE(s.devices[1].applied);
  EXPECT_EQ(s.devices[2].label, "Waiting");
  EXPECT_EQ(s.not_applied.size(), 2u);
  // D's name is made of spaces and an ideographic space, U+3000, so trimming has to know more than
  // ASCII white space to find it blank.
  EXPECT_EQ(s.never_connected, (std::vector<engine::NeverConnected>{{"D", "D"}})) << "a blank name is the id";
  EXPECT_EQ(s.applied_count, 1u);
  EXPECT_EQ(s.device_count, 3u);
  EXPECT_EQ(s.state, OpState::delivered);
  // The lagging devices are named in list order, and the same joined names are used in the label
  // and in the detail.
  EXPECT_EQ(s.label, "Sent to B and C");
  EXPECT_EQ(s.detail, "Saved to the cloud \u2014 not yet in effect on B and C.");
}

// Names are parted by commas except for the last pair, which takes "and" with no comma before it.
// Times are rounded down to whole units: 119,999 ms is still 1 minute and 120,000 is 2. Everything
// under a minute, negative differences included, reads as just now.
TEST(ReplicaRegisterStatus, JoinNamesAndRelativeTime) {
  EXPECT_EQ(engine::join_names({}), "");
  EXPECT_EQ(engine::join_names({"a"}), "a");
  EXPECT_EQ(engine::join_names({"a", "b"}), "a and b");
  EXPECT_EQ(engine::join_names({"a", "b", "c"}), "a, b and c");
  EXPECT_EQ(engine::join_names({"a", "b", "c", "d"}), "a, b, c and d");
  const std::vector<std::pair<std::int64_t, const char*>> times = {{-5, "just now"},
                                                                   {0, "just now"},
                                                                   {59'999, "just now"},
                                                                   {60'000, "1 minute ago"},
                                                                   {119'999, "1 minute ago"},
                                                                   {120'000, "2 minutes ago"},
                                                                   {3'599'999, "59 minutes ago"},
                                                                   {3'600'000, "1 hour ago"},
                                                                   {7'200'000, "2 hours ago"},
                                                                   {86'399'999, "23 hours ago"},
                                                                   {86'400'000, "1 day ago"},
                                                                   {172'800'000, "2 days ago"}};
  for (const auto& [d, text] : times) EXPECT_EQ(engine::relative_time_text(d), text) << d;
}

// Covers all six states named here, among them rejected, which no row of the rule table produces.
TEST(ReplicaRegisterStatus, StateWords) {
  const std::vector<std::pair<OpState, const char*>> words = {
      {OpState::pending, "pending"},   {OpState::delivered, "delivered"}, {OpState::applied, "applied"},
      {OpState::conflict, "conflict"}, {OpState::rejected, "rejected"},   {OpState::stale, "stale"}};
  for (const auto& [s, w] : words) EXPECT_EQ(engine::op_state_word(s), w);
}

// Device facts come from the device scopes' registers.
struct DeviceRig : Rig {
  // Delivers one register of a device's scope as a change batch of its own. The value is JSON
  // text, which lets a test send the wrong type on purpose. Callers raise the revision with each
  // fact about the same device.
  void fact(const std::string& id, const std::string& key, const std::string& value_json, std::uint64_t revision) {
    apply(changes("device:" + id, 1, revision, {entry(key, value_json, revision)}));
  }
};

// Reads well-formed and badly formed facts side by side. A fact of the wrong type counts as
// missing and does not drop the device or its other facts.
TEST(ReplicaDeviceList, ReadsPresenceHelloAppliedAndNames) {
  DeviceRig rig;
  rig.engine.begin_session();
  // Names from the account list; b is known there but has no name.
  rig.engine.set_device_names({{"a", "Alpha"}, {"b", std::nullopt}, {"c", "Gamma"}});
  rig.fact("a", "presence", "\"live\"", 1);
  rig.fact("a", "last_hello_at", "5000", 2);
  rig.fact("a", "applied.web", R"({"user": 4, "device:a": 9})", 3);
  // A device can report through several applied registers, and the highest revision for the scope
  // counts: 4 from web and 6 from plexo give 6.
  rig.fact("a", "applied.plexo", R"({"user": 6})", 4);
  // The revision is a string here and is ignored. So is the next register, whose key lacks the dot
  // after "applied"; otherwise a would show 7 or 8.
  rig.fact("a", "applied.bad", R"({"user": "7"})", 5);
  rig.fact("a", "appliedx", R"({"user": 8})", 6);
  rig.fact("b", "presence", "\"recent\"", 1);
  // A time in quotes is not a number, so b ends up with no hello at all.
  rig.fact("b", "last_hello_at", "\"5000\"", 2);
  // The surrounding spaces are trimmed, and this register supplies the name that the account list
  // lacks.
  rig.fact("b", "device_name", "\"  Beta  \"", 3);
  // An unfamiliar presence word is read as unknown, and the negative hello that follows as none.
  rig.fact("c", "presence", "\"gone\"", 1);
  rig.fact("c", "last_hello_at", "-3", 2);
  rig.fact("c", "device_name", "\"   \"", 3);
  // Subscribing is enough to put d on the list: it has no registers, so its id serves as the name
  // and everything else has its default.
  rig.engine.subscribe("device:d");
  rig.fact("e", "presence", "\"absent\"", 1);
  rig.fact("e", "last_hello_at", "1.5", 2);

  const auto list = rig.engine.device_list("user");
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0], (DeviceRecord{"a", "Alpha", Presence::live, 5000, 6}));
  EXPECT_EQ(list[1], (DeviceRecord{"b", "Beta", Presence::recent, std::nullopt, 0}));
  EXPECT_EQ(list[2], (DeviceRecord{"c", "Gamma", Presence::unknown, std::nullopt, 0}))
      << "a blank device_name falls back to the account list";
  EXPECT_EQ(list[3], (DeviceRecord{"d", "d", Presence::unknown, std::nullopt, 0}));
  EXPECT_EQ(list[4], (DeviceRecord{"e", "e", Presence::absent, std::nullopt, 0}));

  const auto own = rig.engine.device_list("device:a");
  ASSERT_EQ(own.size(), 1u) << "a device scope concerns its own device only";
  // The 9 comes from the "device:a" member of applied.web, whereas the user list took its figures
  // from the "user" members of the same registers.
  EXPECT_EQ(own[0].applied_revision, 9u);
  EXPECT_EQ(rig.engine.device_list("device:").size(), 1u);
  // An id that is known nowhere is shown as it is.
  EXPECT_EQ(rig.engine.device_display_name("zz"), "zz");
}

// Runs the status rules on an engine's own registers, HEADs and outbox where the rule table fills
// in the inputs by hand.
TEST(ReplicaDeviceList, RegisterStatusFromTheEngine) {
  DeviceRig rig;
  rig.engine.begin_session();
  // Set before the HEAD is applied, since the ages further down count from this time: 30,000 ms
  // later it is still fresh, and 61,000 ms later it is stale.
  rig.now = kNow;
  rig.fact("A", "presence", "\"live\"", 1);
  rig.fact("A", "last_hello_at", std::to_string(kNow - 1000), 2);
  rig.fact("A", "applied.web", R"({"user": 4})", 3);
  rig.fact("B", "presence", "\"recent\"", 1);
  rig.fact("B", "last_hello_at", std::to_string(kNow - 2 * kHour), 2);
  rig.fact("B", "applied.web", R"({"user": 3})", 3);
  rig.apply(head("user", 4));
  // Each register is judged by its own revision and not by the scope's HEAD of 4. B has applied 3,
  // so j at revision 3 is in effect on both devices while k at 4 still has to reach B.
  rig.apply(changes("user", 1, 4, {entry("k", "1", 4), entry("j", "1", 3)}));
  const auto devices = rig.engine.device_list("user");
  auto k = rig.engine.register_status("user", "k", kNow, devices);
  EXPECT_EQ(k.state, OpState::delivered);
  EXPECT_EQ(k.label, "Sent to B");
  auto j = rig.engine.register_status("user", "j", kNow, devices);
  EXPECT_EQ(j.label, "Applied on A and B");

  rig.set("user", "k", "2");
  // Takes the first write out for sending, so that the next set leaves k with two writes, op 1 in
  // flight and op 2 unsent.
  rig.engine.take_outgoing();
  rig.set("user", "k", "3");
  auto pending = rig.engine.register_status("user", "k", kNow + 30'000, devices);
  EXPECT_EQ(pending.state, OpState::pending);
  EXPECT_EQ(pending.op_id, std::optional<std::uint64_t>(2)) << "the newest write of the register";
  auto stale = rig.engine.register_status("user", "k", kNow + 61'000, devices);
  EXPECT_EQ(stale.state, OpState::stale);
  EXPECT_EQ(stale.detail, "No word from the cloud recently \u2014 this may be out of date.");
  // The user scope's fresh HEAD does not help here: device:A has received changes but no HEAD.
  auto other_scope = rig.engine.register_status("device:A", "k", kNow, rig.engine.device_list("device:A"));
  EXPECT_EQ(other_scope.detail, "Not connected to the cloud yet.") << "each scope has its own HEAD";
}

}  // namespace
