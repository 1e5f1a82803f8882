// The replica status snapshot: head age, the two-pass register list, jobs, the headline, the
// device view and the scope summaries.
#include "scrivanta/replica_client/snapshot.hpp"

#include <gtest/gtest.h>

#include "engine_fixture.hpp"

using namespace replica_test;
using engine::OpState;

namespace {

// All ages are taken from or added to this time, and it leaves room for the snapshot made 90,000
// ms earlier.
constexpr std::uint64_t kNow = 5'000'000;

// Starts every test with an open session and the clock at kNow, but with no HEAD, so each test
// decides for itself how fresh its scopes are.
struct SnapRig : Rig {
  SnapRig() {
    now = kNow;
    engine.begin_session();
  }
  // The time of the snapshot is a parameter, so a test can look at the same engine later or
  // earlier without moving the rig's clock.
  engine::ReplicaSnapshot snap(std::uint64_t at = kNow) const { return engine.status_snapshot(at); }
  // Passes the time of receipt on its own, which gives each scope a HEAD of any chosen age. A
  // failed ASSERT in here leaves only this helper, not the calling test.
  void head_at(const std::string& scope, std::uint64_t revision, std::uint64_t received) {
    auto r = engine.apply(head(scope, revision), received);
    ASSERT_TRUE(r.has_value());
  }
};

// Flattens the list to "scope/key" texts, so that one comparison checks both its members and their
// order.
std::vector<std::string> keys_of(const engine::ReplicaSnapshot& s) {
  std::vector<std::string> out;
  for (const auto& r : s.registers) out.push_back(r.scope + "/" + r.key);
  return out;
}

// The overall age is that of the oldest HEAD among the subscribed scopes, and there is none as
// long as one scope still waits for its first. A single silent scope is thus enough to make the
// whole snapshot not live.
TEST(ReplicaSnapshot, HeadAgeOverEverySubscribedScope) {
  SnapRig rig;
  auto none = rig.snap();
  EXPECT_EQ(none.head_age_ms, std::nullopt);
  EXPECT_FALSE(none.live);
  EXPECT_EQ(none.state, OpState::stale);

  rig.engine.subscribe("device:a");
  rig.head_at("user", 1, kNow - 10'000);
  EXPECT_EQ(rig.snap().head_age_ms, std::nullopt) << "device:a has no HEAD yet";
  rig.head_at("device:a", 1, kNow - 70'000);
  auto both = rig.snap();
  // The ages are 10,000 and 70,000; the larger counts, and it is past the 60,000 ms window.
  EXPECT_EQ(both.head_age_ms, std::optional<std::uint64_t>(70'000));
  EXPECT_FALSE(both.live);
  // The revision is still 1, yet the HEAD renews the age: word from the server counts even when
  // nothing has changed.
  rig.head_at("device:a", 1, kNow - 60'000);
  EXPECT_TRUE(rig.snap().live);
  // This snapshot is taken before either HEAD was received. Without the clamp to 0 the unsigned
  // difference would wrap to a huge age.
  EXPECT_EQ(rig.snap(kNow - 90'000).head_age_ms, std::optional<std::uint64_t>(0)) << "a future HEAD is age 0";

  const auto scopes = rig.snap().scopes;
  ASSERT_EQ(scopes.size(), 2u);
  // A summary keeps the age of its own scope, 10,000 here and 60,000 for device:a, where the
  // snapshot as a whole shows only the larger.
  EXPECT_EQ(scopes[0], (engine::ScopeSummary{"user", 0, 1, 10'000, 0}));
  EXPECT_EQ(scopes[1], (engine::ScopeSummary{"device:a", 0, 1, 60'000, 0}));
}

// Stored registers with a value are listed first, then keys that so far exist only as pending
// writes. A key that qualifies twice must still appear once, and the result is ordered by scope
// and then by key.
TEST(ReplicaSnapshot, RegisterListInTwoPasses) {
  SnapRig rig;
  rig.head_at("user", 0, kNow);
  // "gone" arrives without a value, which marks it as deleted, so it is missing from the list
  // below.
  rig.apply(changes("user", 1, 3, {entry("b", "1", 2), entry("a", "2", 3), entry("gone", std::nullopt, 3)}));
  rig.apply(changes("device:x", 1, 2, {entry("device_name", "\"X\"", 2)}));
  rig.set("user", "nulled", "null");  // a pending write of null: listed once by the second pass
  rig.set("user", "a", "5");
  rig.engine.take_outgoing();
  rig.set("user", "a", "6");  // one in flight, one unsent: still one entry
  const auto s = rig.snap();
  EXPECT_EQ(keys_of(s), (std::vector<std::string>{"device:x/device_name", "user/a", "user/b", "user/nulled"}));
  const auto& nulled = s.registers.back();
  // No stored register lies behind this entry: the author is the local surface, and the revision
  // is 0 because the server has not assigned one.
  EXPECT_EQ(nulled.author, "plexo");
  EXPECT_EQ(nulled.revision, 0u);
  EXPECT_TRUE(nulled.value.is_null());
  EXPECT_EQ(nulled.status.state, OpState::pending);
  const auto& a = s.registers[1];
  EXPECT_EQ(a.status.op_id, std::optional<std::uint64_t>(3)) << "the newest write";
  // The value shown is already that of the newest local write, while the revision is still the
  // stored 3.
  EXPECT_EQ(a.value, js("6"));
  EXPECT_EQ(a.revision, 3u);
  EXPECT_EQ(s.registers[2].author, "web");
  // Counts writes and not registers: one for nulled and two for a.
  EXPECT_EQ(s.pending_count, 3u);
  EXPECT_EQ(s.version, rig.engine.version());
  EXPECT_TRUE(s.online);
}

// Keys that begin with "job." in a device scope become jobs and leave the register list. The
// latest update comes first and equal times go by key, so job.a stands before job.b although it
// arrived second.
TEST(ReplicaSnapshot, JobsOfDeviceScopes) {
  SnapRig rig;
  rig.head_at("user", 0, kNow);
  rig.engine.set_device_names({{"X", "Printer"}});
  rig.apply(changes("device:X", 1, 5,
                    {entry("job.b", R"({"type":"t","status":"s","updated_at":9,"created_at":1.5})", 1),
                     entry("job.a", R"({"type":"t2","status":"s2","updated_at":9,"created_at":"12","error":"e"})", 2),
                     entry("job.c", R"({"updated_at":5,"created_at":-3})", 3), entry("job.d", "[1]", 4)}));
  rig.apply(changes("user", 1, 2, {entry("job.u", R"({"type":"t"})", 2)}));
  const auto s = rig.snap();
  ASSERT_EQ(s.jobs.size(), 4u);
  // The text "12", the fraction 1.5 and the negative -3 are no valid creation times, and each is
  // read as 0 while the rest of its job is kept.
  EXPECT_EQ(s.jobs[0], (engine::JobEntry{"X", "Printer", "job.a", "t2", "s2", 0, 9, "e"}));
  EXPECT_EQ(s.jobs[1], (engine::JobEntry{"X", "Printer", "job.b", "t", "s", 0, 9, std::nullopt}));
  EXPECT_EQ(s.jobs[2], (engine::JobEntry{"X", "Printer", "job.c", "", "", 0, 5, std::nullopt}));
  // The value is an array and not an object. The job is still listed, with empty texts and zero
  // times, which also sorts it last.
  EXPECT_EQ(s.jobs[3], (engine::JobEntry{"X", "Printer", "job.d", "", "", 0, 0, std::nullopt}));
  EXPECT_EQ(keys_of(s), std::vector<std::string>{"user/job.u"}) << "a job key in the user scope is a register";
}

// The headline shows the most pressing state found: a conflict before anything else, then
// staleness, then pending writes, and applied only when nothing else is left.
TEST(ReplicaSnapshot, Headline) {
  {
    SnapRig rig;
    rig.head_at("user", 0, kNow);
    rig.apply(changes("user", 1, 3, {entry("a", "1", 1), entry("b", "1", 2), entry("c", "1", 3)}));
    rig.set("user", "b", "2");
    rig.set("user", "c", "2");
    const auto s = rig.snap();
    // a is settled, but the unsent writes of b and c are enough to make the whole snapshot
    // pending.
    EXPECT_EQ(s.state, OpState::pending);
    EXPECT_EQ(s.label, "Saving\u2026");
    EXPECT_EQ(s.registers[2].status.op_id, std::optional<std::uint64_t>(2));
    // Not live: stale, with the headline's words.
    const auto later = rig.snap(kNow + 61'000);
    EXPECT_EQ(later.state, OpState::stale);
  }
  {
    SnapRig rig;
    rig.head_at("user", 0, kNow);
    rig.set("user", "a", "1");
    rig.set("user", "z", "1");
    rig.engine.take_outgoing();
    // Refuses op 1, the write of a, and brings the server's revision 4 and value 2 along. That
    // turns the write into a conflict, while op 2 for z stays pending.
    rig.apply(codec::Reject{1, codec::RejectReason::revision_mismatch, 4, std::string("2")});
    const auto s = rig.snap(kNow + 120'000);
    EXPECT_FALSE(s.live);
    EXPECT_EQ(s.state, OpState::conflict) << "a conflict shows even when not live";
    EXPECT_EQ(s.label, "Changed elsewhere");
    ASSERT_EQ(s.conflicts.size(), 1u);
    // The refused local value 1 is kept beside the server's 2, so both can be offered as a choice.
    EXPECT_EQ(s.conflicts[0], (engine::ConflictEntry{"user", "a", js("1"), js("2"), 4}));
    EXPECT_EQ(s.conflict_count, 1u);
  }
  {
    SnapRig rig;
    rig.head_at("user", 0, kNow);
    const auto s = rig.snap();
    // With a fresh HEAD and no registers there is nothing to wait for, so an empty replica counts
    // as saved.
    EXPECT_TRUE(s.registers.empty());
    EXPECT_EQ(s.state, OpState::applied);
    EXPECT_EQ(s.label, "Saved");
    EXPECT_EQ(s.detail, "Saved to the cloud.");
  }
}

TEST(ReplicaSnapshot, DeviceViewAndRefusals) {
  SnapRig rig;
  rig.engine.subscribe("device:A");
  rig.head_at("user", 4, kNow);
  rig.head_at("device:A", 3, kNow);
  rig.apply(changes("device:A", 1, 3,
                    {entry("presence", "\"live\"", 1), entry("last_hello_at", std::to_string(kNow - 5), 2),
                     entry("applied.web", R"({"user": 4})", 3)}));
  rig.apply(changes("device:B", 1, 3, {entry("presence", "\"recent\"", 1), entry("last_hello_at", "1", 2)}));
  rig.set("user", "k", "1");
  rig.engine.take_outgoing();
  rig.apply(codec::Reject{1, codec::RejectReason::forbidden, 0, std::nullopt});
  const auto s = rig.snap();
  ASSERT_EQ(s.devices.size(), 2u);
  EXPECT_EQ(s.devices[0].label, "Applied on A");
  // B has no applied register and so counts as having applied nothing, while A reports user
  // revision 4, the same as the HEAD.
  EXPECT_FALSE(s.devices[1].applied);
  EXPECT_EQ(s.applied_count, 1u);
  EXPECT_EQ(s.device_count, 2u);
  // A forbidden write brings no server value to choose from, so it becomes a refusal and not a
  // conflict. Its key includes the scope, and the message names the reason.
  ASSERT_EQ(s.refusals.size(), 1u);
  EXPECT_EQ(s.refusals[0].key, "user/k");
  EXPECT_EQ(s.refusals[0].message, "The server refused your change to user/k (forbidden) \u2014 it was undone.");
}

// Registers of one scope share descriptions only where revision, applied devices and pending
// write agree; each keeps its own write's id.
TEST(ReplicaSnapshot, EachRegisterKeepsItsOwnStatus) {
  // A has applied 4 and B has applied 3, which splits the user registers: a at revision 4 waits
  // for B, while b at 3 and e at 2 are in effect on both. c and d agree in everything but their
  // pending writes, so a shared description could easily give them the same id.
  SnapRig rig;
  rig.head_at("user", 4, kNow);
  rig.apply(changes("device:A", 1, 3,
                    {entry("presence", "\"live\"", 1), entry("last_hello_at", std::to_string(kNow - 5), 2),
                     entry("applied.web", R"({"user": 4})", 3)}));
  rig.apply(changes("device:B", 1, 3,
                    {entry("presence", "\"live\"", 1), entry("last_hello_at", std::to_string(kNow - 5), 2),
                     entry("applied.web", R"({"user": 3})", 3)}));
  rig.apply(
      changes("user", 1, 4,
              {entry("a", "1", 4), entry("b", "1", 3), entry("c", "1", 4), entry("d", "1", 4), entry("e", "1", 2)}));
  rig.set("user", "c", "2");
  rig.set("user", "d", "2");
  const auto s = rig.snap();
  // Asserted and not just expected, because the fixed positions 6 to 10 used below depend on this
  // order.
  ASSERT_EQ(keys_of(s), (std::vector<std::string>{"device:A/applied.web", "device:A/last_hello_at", "device:A/presence",
                                                  "device:B/applied.web", "device:B/last_hello_at", "device:B/presence",
                                                  "user/a", "user/b", "user/c", "user/d", "user/e"}));
  const auto& a = s.registers[6].status;
  const auto& b = s.registers[7].status;
  const auto& c = s.registers[8].status;
  const auto& d = s.registers[9].status;
  const auto& e = s.registers[10].status;
  EXPECT_EQ(a.label, "Sent to B");
  EXPECT_EQ(a.op_id, std::nullopt);
  EXPECT_EQ(b.label, "Applied on A and B");
  EXPECT_EQ(e.label, "Applied on A and B");
  EXPECT_EQ(b.applied_count, 2u);
  EXPECT_EQ(c.label, "Saving\u2026");
  EXPECT_EQ(c.op_id, std::optional<std::uint64_t>(1));
  EXPECT_EQ(d.op_id, std::optional<std::uint64_t>(2));
  // The second operation in the outbox is the write of d, so its waiting time has to come from
  // there and not from the write of c.
  EXPECT_EQ(d.pending_since_ms, std::optional<std::uint64_t>(rig.engine.outbox().ops()[1].since_ms));
  EXPECT_TRUE(s.live);
  // live looks at the subscribed scopes, while the headline looks at every listed register. The
  // six device registers belong to scopes without a HEAD, and their staleness outranks the pending
  // writes of c and d.
  EXPECT_EQ(s.state, OpState::stale) << "the device scopes' registers have had no HEAD of their own";
  EXPECT_EQ(s.detail, "Not connected to the cloud yet.");
}

}  // namespace
