// The replica engine against the server's messages: sessions, CHANGES (snapshot, continued,
// incremental) with local writes on top, HEAD, ACK and every REJECT, and writes held while a
// scope catches up.
#include "scrivanta/replica_client/engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine_fixture.hpp"
#include "scrivanta/testing/log_capture.hpp"

using namespace replica_test;
using scrivanta::testing::LogCapture;

namespace {

// The saved file lists the scopes out of order, and the engine puts user first and the device
// scopes after it by id. The Hello repeats that order with the cursor of each scope, which tells
// the server where to resume.
TEST(ReplicaEngine, BeginSessionSaysHelloWithEveryScopeAndCursor) {
  Rig rig(
      {{"replica-state.json",
        R"({"schema_version":2,"scopes":{"device:b":{"cursor":4,"registers":{}},"user":{"cursor":9,"registers":{}},"device:a":{"cursor":2,"registers":{}}}})"}});
  EXPECT_EQ(rig.engine.subscriptions(), (std::vector<std::string>{"user", "device:a", "device:b"}));
  // This scope has no saved state, so it enters the Hello with cursor 0. Subscribing comes before
  // the version is read, which leaves the begin_session step as the one counted below.
  rig.engine.subscribe("device:c");
  const auto before = rig.engine.version();
  const auto out = rig.engine.begin_session();
  ASSERT_EQ(out.size(), 2u);
  const auto& hello = std::get<codec::Hello>(std::get<engine::Send>(out[0]).message);
  EXPECT_EQ(hello, (codec::Hello{codec::Surface::plexo,
                                 "1.0.1",
                                 1,
                                 {},
                                 {{"user", 9, 0}, {"device:a", 2, 0}, {"device:b", 4, 0}, {"device:c", 0, 0}}}));
  EXPECT_TRUE(std::holds_alternative<engine::Changed>(out[1]));
  EXPECT_TRUE(rig.engine.online());
  // The four scopes named in the Hello stay in catch-up until their HEAD arrives or the session
  // ends.
  EXPECT_EQ(rig.engine.catching_up().size(), 4u);
  EXPECT_EQ(rig.engine.version(), before + 1);
  EXPECT_EQ(rig.engine.end_session(), kChanged);
  EXPECT_FALSE(rig.engine.online());
  EXPECT_TRUE(rig.engine.catching_up().empty());
}

// A snapshot may come in several CHANGES with from 0. The first replaces the scope's registers,
// later ones merge, and the cursor they reach is kept aside as pending until HEAD confirms that
// the snapshot is complete.
TEST(ReplicaEngine, ASnapshotOverTwoChangesIsCommittedByHead) {
  Rig rig(
      {{"replica-state.json",
        R"({"schema_version":2,"scopes":{"user":{"cursor":3,"registers":{"gone":{"value":1,"revision":3,"hlc":{"wall_ms":1,"counter":0,"node":0},"author":{"surface":"web"}}}}}})"}});
  rig.engine.begin_session();
  // Key a comes twice, at revisions 5 and 6, and the second copy stays. Key gone, loaded from the
  // file, is not among the entries and is dropped.
  EXPECT_EQ(rig.apply(changes("user", 0, 7, {entry("a", "1", 5), entry("b", "2", 7), entry("a", "3", 6)})), kChanged);
  EXPECT_EQ(rig.value("user", "gone"), "<none>") << "keys absent from the snapshot are gone";
  EXPECT_EQ(rig.value("user", "a"), "3") << "the later entry of a key wins";
  // The saved cursor 3 no longer describes the registers, so it falls to 0. A client that stops
  // here asks for the whole scope again instead of resuming from a half-filled one.
  EXPECT_EQ(rig.cursor("user"), 0u);
  EXPECT_EQ(rig.engine.state().pending_cursors.at("user"), 7u);

  // A snapshot is already under way, so this second message with from 0 must not clear what the
  // first one brought. It raises the pending cursor from 7 to 9.
  rig.apply(changes("user", 0, 9, {entry("c", "4", 9)}));
  EXPECT_EQ(rig.value("user", "a"), "3") << "a continued snapshot merges";
  EXPECT_EQ(rig.value("user", "c"), "4");
  EXPECT_EQ(rig.cursor("user"), 0u) << "the cursor waits for HEAD";

  rig.apply(changes("user", 9, 10, {entry("d", "5", 10)}));
  EXPECT_EQ(rig.cursor("user"), 0u) << "an increment during the snapshot leaves the cursor alone";

  const auto out = rig.apply(head("user", 10));
  // The 9 comes from the second part of the snapshot; neither the increment up to 10 nor the
  // revision 10 in HEAD is used for it.
  EXPECT_EQ(rig.cursor("user"), 9u) << "the snapshot's cursor is committed";
  EXPECT_TRUE(rig.engine.state().pending_cursors.empty());
  EXPECT_TRUE(rig.engine.catching_up().empty());
  EXPECT_EQ(rig.engine.heads().at("user"), (engine::HeadRecord{std::nullopt, 10, rig.now, 0}));
  EXPECT_EQ(out, kChanged);
  EXPECT_TRUE(rig.engine.state_dirty());
}

// The pending cursor belongs to the session. Once that has ended, a HEAD has nothing to commit:
// the registers received so far stay, but the cursor stays 0, and the next Hello asks from the
// start.
TEST(ReplicaEngine, EndingASessionAbandonsASnapshot) {
  Rig rig;
  rig.engine.begin_session();
  rig.apply(changes("user", 0, 7, {entry("a", "1", 5)}));
  rig.engine.end_session();
  rig.apply(head("user", 7));
  EXPECT_EQ(rig.value("user", "a"), "1");
  EXPECT_EQ(rig.cursor("user"), 0u);
}

// An increment is decided entry by entry. A lower revision than the register's is skipped, an
// equal or higher one replaces the register, and the logged count of changed keys rises when the
// value differs.
TEST(ReplicaEngine, IncrementalChangesSkipOlderRevisionsAndCountChangedKeys) {
  Rig rig;
  rig.engine.begin_session();
  rig.apply(head("user", 0));
  // The cursor takes the upper end of the range, 5, once the scope is outside a snapshot.
  rig.apply(changes("user", 1, 5, {entry("k", "1", 5), entry("j", "\"x\"", 4)}));
  EXPECT_EQ(rig.cursor("user"), 5u);
  struct Row {
    const char* name;
    codec::ChangeEntry entry;
    const char* value;
    std::uint64_t revision;
    const char* changed;
  };
  // The rows share one Rig and build on each other, so their order matters: k goes from 1 at
  // revision 5 to 3 at 5, then 4 at 8, then null at 9.
  const std::vector<Row> rows = {
      {"lower revision ignored", entry("k", "2", 4), "1", 5, "0"},
      {"equal revision, equal value: replaced, not changed", entry("k", "1", 5, Stamp{5, 5, 5}), "1", 5, "0"},
      {"equal revision, new value", entry("k", "3", 5), "3", 5, "1"},
      {"higher revision", entry("k", "4", 8), "4", 8, "1"},
      {"null value", entry("k", std::nullopt, 9), "null", 9, "1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new capture for each row, so the single folded line found below belongs to this row's
    // message.
    LogCapture logs;
    rig.apply(changes("user", 5, 6, {row.entry}));
    EXPECT_EQ(rig.value("user", "k"), row.value);
    EXPECT_EQ(rig.engine.find_register("user", "k")->revision, row.revision);
    const auto folded = logs.with_message("replica: folded CHANGES");
    ASSERT_EQ(folded.size(), 1u);
    EXPECT_EQ(folded[0].field("changed"), row.changed);
    EXPECT_EQ(folded[0].target, "scrivanta_replica_client::engine");
  }
  EXPECT_EQ(rig.engine.find_register("user", "k")->author.surface, "web");
  EXPECT_EQ(rig.engine.find_register("user", "k")->author.udid, std::optional<std::string>("d1"));
  // The cursor follows the message's range end, 6, even though the last entry itself carried
  // revision 9.
  EXPECT_EQ(rig.cursor("user"), 6u);
}

// A write still in the outbox is laid over what the server sends. The register keeps the local
// value, author and stamp, but takes the server's revision 5, so the screen does not jump back
// while the write waits to be sent.
TEST(ReplicaEngine, LocalWritesStayOnTopOfServerChanges) {
  Rig rig;
  rig.set("user", "k", "\"mine\"");
  rig.engine.begin_session();
  rig.apply(changes("user", 0, 5, {entry("k", "\"theirs\"", 5), entry("other", "1", 4)}));
  const auto* reg = rig.engine.find_register("user", "k");
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(rig.value("user", "k"), "\"mine\"");
  EXPECT_EQ(reg->revision, 5u) << "with the server's revision";
  EXPECT_EQ(reg->author.surface, "plexo");
  EXPECT_EQ(reg->hlc, rig.engine.outbox().ops()[0].hlc);
  EXPECT_EQ(rig.value("user", "other"), "1");
}

// The message is applied as a whole or not at all. The entry for k is good and comes first, yet it
// is not applied either, because the value for j after it does not parse.
TEST(ReplicaEngine, ChangesWithAValueThatIsNotJsonChangeNothing) {
  Rig rig;
  rig.engine.begin_session();
  rig.apply(changes("user", 0, 1, {entry("k", "1", 1)}));
  const auto version = rig.engine.version();
  auto r = rig.engine.apply(changes("user", 1, 2, {entry("k", "2", 2), entry("j", "1x", 2)}), rig.now);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), engine::ReplicaError::Kind::Store);
  EXPECT_TRUE(r.error().text().starts_with("replica store: value is not JSON: ")) << r.error().text();
  EXPECT_EQ(rig.value("user", "k"), "1");
  EXPECT_EQ(rig.engine.version(), version);
}

// The clock takes in remote stamps up to 86 400 000 ms ahead of local time. One millisecond more
// and the stamp is left out of the clock, since it would drag every later local stamp along; the
// change itself still lands with its stamp unaltered.
TEST(ReplicaEngine, RemoteStampsTooFarAheadAreIgnoredButTheirChangesApplied) {
  Rig rig;
  rig.engine.begin_session();
  // 1 000 000 + 86 400 001 gives the 87 400 001 in the expected error text.
  const Stamp far{rig.now + 86'400'001, 0, 9};
  LogCapture logs;
  rig.apply(changes("user", 0, 1, {entry("k", "1", 1, far)}));
  EXPECT_EQ(rig.value("user", "k"), "1");
  EXPECT_EQ(rig.engine.find_register("user", "k")->hlc, far);
  // No local write and no accepted remote stamp came before, so the clock still stands at its
  // initial 0.
  EXPECT_EQ(rig.engine.clock().wall_ms(), 0u) << "the clock stays as it was";
  const auto warned = logs.with_message("ignoring remote HLC");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("key"), "k");
  EXPECT_EQ(warned[0].field("error"), "hlc remote wall 87400001 exceeds local 1000000 by > 86400000 ms");
  rig.apply(changes("user", 1, 2, {entry("k", "1", 2, Stamp{rig.now + 86'400'000, 4, 9})}));
  EXPECT_EQ(rig.engine.clock().wall_ms(), rig.now + 86'400'000) << "exactly a day ahead is merged";
}

// HEAD returns Changed whether or not it brought news; the version is what tells a caller that
// something differs.
TEST(ReplicaEngine, HeadChangesTheVersionOnlyWhenSomethingChanged) {
  Rig rig;
  rig.engine.begin_session();
  struct Row {
    codec::Message head;
    bool bumps;
  };
  // Each row is compared with the state the previous one left, so the rows cannot be reordered.
  // The first bumps because it ends the catch-up, and the last because going from marker 2 to no
  // marker is also a change.
  const std::vector<Row> rows = {
      {head("user", 3), true},      // ends the catch-up
      {head("user", 3), false},     // the same again
      {head("user", 4), true},      // new revision
      {head("user", 4, 1), true},   // marker appears
      {head("user", 4, 1), false},  // same marker
      {head("user", 4, 2), true},   // marker changes
      {head("user", 4), true},      // marker goes
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const auto before = rig.engine.version();
    EXPECT_EQ(rig.apply(rows[i].head), kChanged);
    EXPECT_EQ(rig.engine.version(), before + (rows[i].bumps ? 1 : 0));
  }
}

// Writes of a scope in catch-up are held back until its HEAD, so that they go out against the
// revision the server has by then. HEAD itself returns the released writes, and a caller need not
// ask for them separately.
TEST(ReplicaEngine, WritesWaitForTheirScopesHead) {
  Rig rig;
  rig.set("user", "k", "1");
  rig.engine.begin_session();
  EXPECT_TRUE(rig.engine.take_outgoing().empty()) << "every subscribed scope catches up";

  // A scope first written during the session does not catch up: its write goes out at once,
  // the user scope's write still waits.
  rig.set("device:z", "device_name", "\"Desk\"");
  auto first = sets_of(rig.engine.take_outgoing());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].scope, "device:z");

  const auto out = rig.apply(head("user", 0));
  const auto sent = sets_of(out);
  ASSERT_EQ(sent.size(), 1u);
  // This is op 1 although op 2 for device:z went out before it. Holding a scope back does not
  // reorder the outbox, so ops()[0] is still the write to user/k.
  EXPECT_EQ(sent[0], (codec::Set{1, "user", "k", std::string("1"), 0, rig.engine.outbox().ops()[0].hlc}));
  // The Changed output comes first, ahead of the messages to send.
  EXPECT_TRUE(std::holds_alternative<engine::Changed>(out[0]));
  EXPECT_TRUE(rig.engine.take_outgoing().empty()) << "in flight until answered";

  rig.engine.end_session();
  EXPECT_TRUE(rig.engine.take_outgoing().empty()) << "nothing goes out offline";
  // Both writes had been sent and were not answered. Ending the session makes them unsent again,
  // so pending_sets returns them, and it marks them as sent in turn: the second call finds
  // nothing.
  EXPECT_EQ(sets_of(rig.engine.pending_sets()).size(), 2u) << "a poll round sends every unsent write";
  EXPECT_TRUE(rig.engine.pending_sets().empty());
}

// Two writes to one register can be under way, the first sent and the second queued behind it.
// When the first is acknowledged, the second must expect the revision that the first one created,
// or the server would refuse it as outdated.
TEST(ReplicaEngine, AckRebasesAQueuedWriteOfTheSameRegister) {
  Rig rig;
  rig.engine.begin_session();
  rig.apply(head("user", 0));
  rig.set("user", "k", "1");
  ASSERT_EQ(rig.engine.take_outgoing().size(), 1u);
  // The first op is already in flight and can no longer be changed, so this write becomes a second
  // op. Both were made on revision 0.
  rig.set("user", "k", "2");
  ASSERT_EQ(rig.engine.outbox().size(), 2u);

  EXPECT_EQ(rig.apply(codec::Ack{1, 12}), kChanged);
  ASSERT_EQ(rig.engine.outbox().size(), 1u);
  // Ack{1, 12} removes op 1 and moves the condition of op 2 from 0 to 12. The register takes
  // revision 12 but keeps the newer value 2.
  EXPECT_EQ(rig.engine.outbox().ops()[0].if_revision, 12u);
  EXPECT_EQ(rig.engine.find_register("user", "k")->revision, 12u);
  EXPECT_EQ(rig.value("user", "k"), "2");
  // Outside a snapshot an acknowledgement also moves the cursor, since the client already has the
  // change that made revision 12.
  EXPECT_EQ(rig.cursor("user"), 12u);
  EXPECT_TRUE(rig.engine.state_dirty());
  EXPECT_TRUE(rig.engine.outbox_dirty());

  const auto version = rig.engine.version();
  LogCapture logs;
  // Op 1 has left the outbox, so a second answer for it must not push the register on to revision
  // 13.
  EXPECT_TRUE(rig.apply(codec::Ack{1, 13}).empty()) << "an unknown op changes nothing";
  EXPECT_EQ(rig.engine.version(), version);
  EXPECT_EQ(logs.count("replica: ACK for unknown op (already acked?)"), 1u);
}

// While a snapshot is open, an acknowledgement updates the register but not the cursor. Moving it
// to 4 would claim that the scope is complete up to there, although parts of the snapshot may
// still be on their way.
TEST(ReplicaEngine, AckDuringASnapshotLeavesTheCursor) {
  Rig rig;
  rig.engine.begin_session();
  rig.apply(head("user", 0));
  rig.set("user", "k", "1");
  rig.engine.take_outgoing();
  // Without entries this still opens a snapshot. Register k is not in it and survives because its
  // write is still in the outbox.
  rig.apply(changes("user", 0, 3, {}));
  rig.apply(codec::Ack{1, 4});
  EXPECT_EQ(rig.cursor("user"), 0u);
  EXPECT_EQ(rig.engine.find_register("user", "k")->revision, 4u);
}

// One row per REJECT reason for a queued write of user/k (register revision 2, local value 7).
TEST(ReplicaEngine, RejectByReason) {
  // The expected result of one reject: how many ops remain, what the register holds, and whether a
  // conflict or a refusal text is left behind.
  struct Row {
    const char* name;
    codec::Reject reject;
    std::size_t ops_left;
    const char* value;
    std::uint64_t revision;
    bool conflict;
    const char* refusal;  // nullptr: none
  };
  // Quota keeps the op for another try. A mismatch drops the op but keeps the local value 7 at
  // revision 2, with the server's 9 at revision 5 stored as a conflict. Forbidden with a revision
  // puts the server's 9 and 5 into the register. The schema row ends with null at revision 0,
  // which are the missing value and the 0 the reject itself carries.
  const std::vector<Row> rows = {
      {"quota", {1, codec::RejectReason::quota, 0, std::nullopt}, 1, "7", 2, false, nullptr},
      {"revision mismatch", {1, codec::RejectReason::revision_mismatch, 5, std::string("9")}, 0, "7", 2, true, nullptr},
      {"forbidden without a revision",
       {1, codec::RejectReason::forbidden, 0, std::nullopt},
       0,
       "7",
       2,
       false,
       "The server refused your change to user/k (forbidden) \u2014 it was undone."},
      {"forbidden with the server's revision",
       {1, codec::RejectReason::forbidden, 5, std::string("9")},
       0,
       "9",
       5,
       false,
       "The server refused your change to user/k (forbidden) \u2014 it was undone."},
      {"schema",
       {1, codec::RejectReason::schema, 0, std::nullopt},
       0,
       "null",
       0,
       false,
       "The server refused your change to user/k (schema) \u2014 it was undone."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig;
    rig.engine.begin_session();
    // Ends the catch-up first; otherwise take_outgoing below would hold the write back.
    rig.apply(head("user", 0));
    rig.apply(changes("user", 1, 2, {entry("k", "1", 2)}));
    rig.set("user", "k", "7");
    ASSERT_EQ(rig.engine.take_outgoing().size(), 1u);
    const auto version = rig.engine.version();
    EXPECT_EQ(rig.apply(row.reject), kChanged);
    // One reject raises the version once for each reason in the table, quota included, where
    // register and outbox stay as they were.
    EXPECT_EQ(rig.engine.version(), version + 1);
    EXPECT_EQ(rig.engine.outbox().size(), row.ops_left);
    EXPECT_EQ(rig.value("user", "k"), row.value);
    EXPECT_EQ(rig.engine.find_register("user", "k")->revision, row.revision);
    EXPECT_EQ(rig.engine.find_register("user", "k")->author.surface, "plexo") << "author and stamp kept";
    const auto* conflict = rig.engine.find_conflict("user", "k");
    EXPECT_EQ(conflict != nullptr, row.conflict);
    if (conflict) {
      // The conflict holds the local value first, then the server's value and the server's
      // revision.
      EXPECT_EQ(*conflict, (engine::Conflict{js("7"), js("9"), 5}));
    }
    if (row.refusal)
      EXPECT_EQ(rig.engine.refusals().at("user/k"), row.refusal);
    else
      EXPECT_TRUE(rig.engine.refusals().empty());
    if (row.ops_left == 1) {
      // The repeat has the same op id, so to the server it is the same write and not a second one.
      auto again = sets_of(rig.engine.take_outgoing());
      ASSERT_EQ(again.size(), 1u) << "sent again";
      EXPECT_EQ(again[0].op_id, 1u);
    }
  }
}

// A reject for an op the outbox does not hold cannot be tied to a register. A mismatch is dropped
// without a trace; a forbidden one still reports Changed but records no refusal, as there is no
// key to file it under.
TEST(ReplicaEngine, RejectsOfUnknownOpsAndBadValues) {
  Rig rig;
  rig.engine.begin_session();
  rig.apply(head("user", 0));
  auto version = rig.engine.version();
  EXPECT_TRUE(rig.apply(codec::Reject{5, codec::RejectReason::revision_mismatch, 1, std::nullopt}).empty());
  EXPECT_EQ(rig.engine.version(), version);
  EXPECT_EQ(rig.apply(codec::Reject{5, codec::RejectReason::forbidden, 1, std::nullopt}), kChanged);
  EXPECT_TRUE(rig.engine.refusals().empty());

  rig.set("user", "k", "1");
  rig.engine.take_outgoing();
  // The value is a lone brace and does not parse. Because it came with a reject and not with
  // CHANGES, the error kind is FrameValue rather than Store.
  auto bad = rig.engine.apply(codec::Reject{1, codec::RejectReason::revision_mismatch, 3, std::string("{")}, rig.now);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), engine::ReplicaError::Kind::FrameValue);
  EXPECT_TRUE(bad.error().text().starts_with("frame value: value is not JSON: ")) << bad.error().text();
  // Unlike CHANGES with a bad value, a reject is not undone as a whole: the op is removed before
  // the server's value is parsed.
  EXPECT_EQ(rig.engine.outbox().size(), 0u) << "the operation has left the outbox";
}

// A conflict that is still open keeps up with the server: the local side stays 1, while the other
// side moves from 2 at revision 5 to 3 at revision 6. Resolving it later then works with the
// newest revision.
TEST(ReplicaEngine, ConflictsFollowTheServer) {
  Rig rig;
  rig.engine.begin_session();
  rig.apply(head("user", 0));
  rig.set("user", "k", "1");
  rig.engine.take_outgoing();
  rig.apply(codec::Reject{1, codec::RejectReason::revision_mismatch, 5, std::string("2")});
  rig.apply(changes("user", 5, 6, {entry("k", "3", 6)}));
  EXPECT_EQ(*rig.engine.find_conflict("user", "k"), (engine::Conflict{js("1"), js("3"), 6}));
}

// Op id 0 marks a reject of a scope instead of a write; real ops start at 1. The message does not
// name the scope, so the engine takes the first subscribed one that is still catching up: user
// first, then device:x.
TEST(ReplicaEngine, ScopeLevelRejects) {
  {
    Rig rig;
    LogCapture logs;
    // No session has begun, so no scope is catching up and there is nothing the reject could mean.
    // It is logged, and the subscription stays.
    EXPECT_EQ(rig.apply(codec::Reject{0, codec::RejectReason::forbidden, 0, std::nullopt}), kChanged);
    const auto warned = logs.with_message("replica: scope-level REJECT outside catch-up \u2014 ignored");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("reason"), "forbidden");
    EXPECT_EQ(rig.engine.subscriptions(), std::vector<std::string>{"user"});
  }
  Rig rig(
      {{"replica-state.json",
        R"({"schema_version":2,"scopes":{"user":{"cursor":3,"registers":{}},"device:x":{"cursor":1,"registers":{}}}})"}});
  // Two writes for user and one for device:x, so the count of discarded writes shows whether the
  // engine dropped those of the refused scope and no others.
  rig.set("user", "a", "1");
  rig.set("user", "b", "1");
  rig.set("device:x", "c", "1");
  rig.engine.begin_session();
  LogCapture logs;
  EXPECT_EQ(rig.apply(codec::Reject{0, codec::RejectReason::quota, 0, std::nullopt}), kChanged);
  EXPECT_EQ(rig.engine.subscriptions(), std::vector<std::string>{"device:x"});
  // Registers and cursor go with the subscription; the op that remains is the one for device:x.
  EXPECT_FALSE(rig.engine.state().scopes.contains("user"));
  EXPECT_EQ(rig.engine.outbox().size(), 1u);
  EXPECT_EQ(rig.engine.refusals().at("user"),
            "The server refused access to user (quota) \u2014 it is not being synced. 2 queued change(s) were "
            "discarded.");
  const auto warned = logs.with_message("replica: scope refused by the server \u2014 unsubscribed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("dropped"), "2");
  EXPECT_EQ(warned[0].field("scope"), "user");

  // With user gone, device:x is the next scope in catch-up, so a second reject without a name now
  // hits it.
  rig.apply(codec::Reject{0, codec::RejectReason::forbidden, 0, std::nullopt});
  EXPECT_EQ(rig.engine.refusals().at("device:x"),
            "The server refused access to device:x (forbidden) \u2014 it is not being synced. 1 queued change(s) "
            "were discarded.");
  rig.engine.subscribe("device:x");
  EXPECT_FALSE(rig.engine.refusals().contains("device:x")) << "subscribing again drops the scope's refusal";
}

// Hello and Set are messages this client sends itself. Receiving one, or a Subscribe, yields no
// outputs and no new version, and is not an error.
TEST(ReplicaEngine, IgnoredMessageKinds) {
  Rig rig;
  const auto version = rig.engine.version();
  EXPECT_TRUE(rig.apply(codec::Hello{}).empty());
  EXPECT_TRUE(rig.apply(codec::Set{}).empty());
  EXPECT_TRUE(rig.apply(codec::Subscribe{}).empty());
  EXPECT_EQ(rig.engine.version(), version);
}

}  // namespace

namespace {

// The register map a snapshot must leave: every key once, the later copy of a repeated key.
std::map<std::string, std::string> expected_snapshot(const std::vector<codec::ChangeEntry>& entries) {
  // Goes by arrival and not by revision: insert_or_assign lets the last copy win even if its
  // revision is lower. Values are taken as they were sent, so the entries must already use
  // canonical text to match what the registers give back.
  std::map<std::string, std::string> out;
  for (const auto& e : entries) out.insert_or_assign(e.key, e.value ? *e.value : "null");
  return out;
}

// Many keys in a seeded shuffle: lengths on both sides of eight bytes past the shared part,
// bytes that differ in every position of the first eight, keys alike in all eight (a NUL byte
// against a shorter key), and a fifth of the keys given again later with another value.
std::vector<codec::ChangeEntry> shuffled_keys(std::size_t count) {
  // The fixed seed makes mt19937 give the same numbers everywhere, so the keys are the same in
  // each run. The order std::shuffle makes of them may differ between standard libraries, which
  // the checks allow for by working from the finished list.
  std::mt19937 rng(20261219);
  // Strings rather than characters, because the accented letter takes two bytes in UTF-8. The NUL
  // is built by length, since as a plain literal it would end up as an empty string.
  const std::vector<std::string> alphabet = {"a", "z",    "0",    "9",      ".",
                                             "~", "\x01", "\x7F", "\u00e9", std::string(1, '\0')};
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < count; ++i) {
    std::string key = "plexo.keymap.";
    // One to fourteen pieces after the shared prefix. Very short keys may repeat by chance, which
    // does no harm because the expected map is worked out from the same list.
    const std::size_t length = 1 + rng() % 14;
    for (std::size_t b = 0; b < length; ++b) key += alphabet[rng() % alphabet.size()];
    keys.push_back(std::move(key));
  }
  // Draws from the first count keys even while the vector grows. For 3000 keys this adds 600
  // repeats.
  for (std::size_t i = 0; i < count / 5; ++i) keys.push_back(keys[rng() % count]);
  std::shuffle(keys.begin(), keys.end(), rng);
  std::vector<codec::ChangeEntry> out;
  // Value and revision come from the position after the shuffle, so the copies of a key differ in
  // value, and the last copy also has the highest revision.
  for (std::size_t i = 0; i < keys.size(); ++i)
    out.push_back(entry(keys[i], std::to_string(i), static_cast<std::uint64_t>(i + 1)));
  return out;
}

// Reads the values back as canonical text. Going through a std::map sorts the keys again, so a
// comparison with this result says nothing about the order the scope keeps them in. A scope that
// is not there makes at() throw.
std::map<std::string, std::string> registers_of(const Rig& rig, const std::string& scope) {
  std::map<std::string, std::string> out;
  for (const auto& [key, reg] : rig.engine.state().scopes.at(scope).registers) out[key] = rig.value(scope, key);
  return out;
}

// Keys are chosen to be hard to sort and to merge: alike for many bytes, one the beginning of
// another, with NUL or high bytes inside, empty, or repeated.
TEST(ReplicaEngine, SnapshotsKeepEveryKeyInByteOrderAndTheLaterOfRepeatedKeys) {
  using namespace std::string_literals;
  struct Row {
    const char* name;
    std::vector<codec::ChangeEntry> entries;
  };
  // Keys with a NUL need the s suffix, as a plain literal would be cut off at the first one and
  // turn into "ab". In the row with one key three times the revisions run 1, 2, 1, so the expected
  // value 3 shows that position decides and not revision.
  const std::vector<Row> rows = {
      {"one entry", {entry("k", "1", 1)}},
      {"numbered keys out of byte order",
       {entry("plexo.key.10", "10", 1), entry("plexo.key.9", "9", 2), entry("plexo.key.100", "100", 3),
        entry("plexo.key.1", "1", 4), entry("plexo.key.0", "0", 5)}},
      {"keys alike in their first eight bytes after the shared part",
       {entry("p.abcdefgh2", "2", 1), entry("p.abcdefgh1", "1", 2), entry("p.abcdefgh", "0", 3),
        entry("p.abcdefgh10", "10", 4), entry("p.abcdefgh1", "11", 5)}},
      {"a NUL byte and a shorter key",
       {entry("ab\0"s, "1", 1), entry("ab", "2", 2), entry("ab\0\0"s, "3", 3), entry("a", "4", 4)}},
      {"the empty key and no shared part", {entry("z", "1", 1), entry("", "2", 2), entry("\u00e9", "3", 3)}},
      {"one key three times", {entry("k", "1", 1), entry("k", "2", 2), entry("k", "3", 1)}},
      {"bytes above 0x7F sort after ASCII", {entry("k\u00e9", "1", 1), entry("kz", "2", 2), entry("k~", "3", 3)}},
      {"three thousand shuffled keys", shuffled_keys(3000)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig;
    rig.engine.begin_session();
    rig.apply(changes("user", 0, 9, row.entries));
    EXPECT_EQ(registers_of(rig, "user"), expected_snapshot(row.entries));
    // Walks the entries from the back and looks for the same key among those already passed. If
    // there is one, this copy was replaced later and is skipped, so the revision is compared once
    // per key, with its last copy.
    for (auto it = row.entries.rbegin(); it != row.entries.rend(); ++it) {
      if (std::find_if(row.entries.rbegin(), it, [&](const auto& e) { return e.key == it->key; }) != it) continue;
      EXPECT_EQ(rig.engine.find_register("user", it->key)->revision, it->revision) << "the later copy of " << it->key;
    }
  }
}

// Keys new to a scope arrive among existing ones, many at once: from an incremental CHANGES (a
// repeated one taking the higher revision) and from queued local writes a snapshot left out,
// which come back as this client's own registers even when their value is null.
TEST(ReplicaEngine, NewKeysAmongExistingOnesKeepTheScopeInKeyOrder) {
  // Both local writes are made before the session, so they wait in the outbox while the snapshot,
  // which knows neither key, replaces the registers.
  Rig rig;
  rig.set("user", "local.null", "null");
  rig.set("user", "d.local", "\"mine\"");
  rig.engine.begin_session();
  rig.apply(changes("user", 0, 4, {entry("m", "1", 1), entry("d", "2", 2), entry("x", "3", 3)}));
  rig.apply(head("user", 4));
  const auto ops = rig.engine.outbox().ops();
  for (const char* key : {"local.null", "d.local"}) {
    SCOPED_TRACE(key);
    const auto* reg = rig.engine.find_register("user", key);
    ASSERT_NE(reg, nullptr);
    EXPECT_EQ(reg->author.surface, "plexo");
    // The restored register must carry the stamp of its queued op, not a new one, or register and
    // op would no longer describe the same write.
    const auto op = std::find_if(ops.begin(), ops.end(), [&](const auto& o) { return o.key == key; });
    ASSERT_NE(op, ops.end());
    EXPECT_EQ(reg->hlc, op->hlc);
  }
  EXPECT_EQ(rig.value("user", "local.null"), "null");

  LogCapture logs;
  // The entries come out of key order, and key e comes three times at revisions 5, 8 and 6. The
  // first copy is new, the second replaces it, the third is older than 8 and is skipped. That
  // leaves 8, where a snapshot would have kept the last copy, 10.
  rig.apply(changes("user", 4, 9,
                    {entry("n", "4", 5), entry("a", "5", 6), entry("m", "6", 7), entry("e", "7", 5), entry("e", "8", 8),
                     entry("zz", "9", 9), entry("e", "10", 6), entry("b", "null", 9)}));
  EXPECT_EQ(registers_of(rig, "user"), (std::map<std::string, std::string>{{"a", "5"},
                                                                           {"b", "null"},
                                                                           {"d", "2"},
                                                                           {"d.local", "\"mine\""},
                                                                           {"e", "8"},
                                                                           {"local.null", "null"},
                                                                           {"m", "6"},
                                                                           {"n", "4"},
                                                                           {"x", "3"},
                                                                           {"zz", "9"}}));
  EXPECT_EQ(rig.engine.find_register("user", "e")->revision, 8u) << "the higher revision of a repeated key";
  // Changed: n, a, zz and b are new and m took a new value; e counts for its first copy and for
  // the higher revision that replaced it, while its older third copy is skipped.
  const auto folded = logs.with_message("replica: folded CHANGES");
  ASSERT_EQ(folded.size(), 1u);
  EXPECT_EQ(folded[0].field("changed"), "7");
  std::vector<std::string> order;
  for (const auto& [key, reg] : rig.engine.state().scopes.at("user").registers) order.push_back(key);
  // Sorted and without equal neighbours means strictly ascending, so a repeated key did not end up
  // in the scope twice. This walks the registers themselves, where registers_of would hide a wrong
  // order.
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_EQ(std::adjacent_find(order.begin(), order.end()), order.end());
}

// A snapshot counts differences from what was there before, and a key that disappears is one of
// them: a is gone, c has a new value and d is new, which makes 3, while b came again unchanged.
TEST(ReplicaEngine, ASnapshotOverExistingRegistersCountsEveryKeyThatChanged) {
  Rig rig;
  rig.engine.begin_session();
  rig.apply(changes("user", 0, 3, {entry("a", "1", 1), entry("b", "2", 2), entry("c", "3", 3)}));
  rig.apply(head("user", 3));
  // Starts the catch-up afresh, so the next message with from 0 opens a new snapshot over the
  // registers of the first.
  rig.engine.begin_session();
  LogCapture logs;
  // a goes, b stays, c changes, d comes.
  rig.apply(changes("user", 0, 5, {entry("d", "5", 5), entry("c", "4", 4), entry("b", "2", 2)}));
  const auto folded = logs.with_message("replica: folded CHANGES");
  ASSERT_EQ(folded.size(), 1u);
  EXPECT_EQ(folded[0].field("changed"), "3");
  EXPECT_EQ(registers_of(rig, "user"), (std::map<std::string, std::string>{{"b", "2"}, {"c", "4"}, {"d", "5"}}));
}

// The values are parsed before the old registers are given up, so a bad one leaves register k, the
// version and the pending cursors as they were.
TEST(ReplicaEngine, ASnapshotWithAValueThatIsNotJsonChangesNothing) {
  Rig rig;
  rig.engine.begin_session();
  rig.apply(changes("user", 0, 1, {entry("k", "1", 1)}));
  rig.apply(head("user", 1));
  rig.engine.begin_session();
  const auto version = rig.engine.version();
  // The first bad value in arrival order is the one reported, even in a copy a later one replaces.
  auto r =
      rig.engine.apply(changes("user", 0, 2, {entry("b", "[", 2), entry("a", "1x", 2), entry("b", "2", 2)}), rig.now);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), engine::ReplicaError::Kind::Store);
  // The expected text is made by parsing the same bad value here, so the test does not depend on
  // the parser's wording but does prove which value was reported.
  EXPECT_EQ(r.error().text(), "replica store: " + codec::parse_value_text(std::string("[")).error().text());
  EXPECT_EQ(registers_of(rig, "user"), (std::map<std::string, std::string>{{"k", "1"}}));
  EXPECT_EQ(rig.engine.version(), version);
  EXPECT_TRUE(rig.engine.state().pending_cursors.empty()) << "no snapshot was started";
}

// The conflict outlives the start of a new session. Key k comes twice in the snapshot, 3 at
// revision 6 and 4 at revision 7; the conflict must take the same copy as the register would, the
// last one.
TEST(ReplicaEngine, ConflictsFollowTheLastCopyInASnapshot) {
  Rig rig;
  rig.engine.begin_session();
  rig.apply(head("user", 0));
  rig.set("user", "k", "1");
  rig.engine.take_outgoing();
  rig.apply(codec::Reject{1, codec::RejectReason::revision_mismatch, 5, std::string("2")});
  rig.engine.begin_session();
  rig.apply(changes("user", 0, 7, {entry("k", "3", 6), entry("j", "0", 1), entry("k", "4", 7)}));
  EXPECT_EQ(*rig.engine.find_conflict("user", "k"), (engine::Conflict{js("1"), js("4"), 7}));
}

// The transport's form: the frame read in place. Every step leaves the same state as the
// owned message does.
TEST(ReplicaEngine, FoldingFromTheFrameMatchesTheOwnedMessage) {
  // The steps pass through a repeated key in a snapshot, a continued snapshot, HEAD, an increment
  // with nulls and an older copy, a scope that was not subscribed when the session began, and an
  // ACK for an op that does not exist.
  const std::vector<codec::Message> steps = {
      changes("user", 0, 4, {entry("b", "2", 2), entry("a", "1", 1), entry("b", "\"two\"", 4)}),
      changes("user", 0, 6, {entry("c", "[1,2]", 6, Stamp{990'000, 3, 9}, codec::Surface::tolvane)}),
      head("user", 6),
      changes("user", 6, 8, {entry("a", "null", 7), entry("c", std::nullopt, 8), entry("a", "5", 5)}),
      changes("device:d1", 0, 2, {entry("presence", "\"live\"", 2)}),
      codec::Ack{99, 3},
      changes("device:d1", 0, 3, {entry("presence", "\"gone\"", 3), entry("applied.web", R"({"user":8})", 1)}),
      head("device:d1", 3),
  };
  Rig owned;
  Rig in_place;
  // Both engines queue the same local write at the same time, so key a in the steps has to be laid
  // over in both forms. The loop uses pointers because a Rig must not be copied.
  for (auto* rig : {&owned, &in_place}) {
    rig->set("user", "a", "\"mine\"");
    rig->engine.begin_session();
  }
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    auto by_owned = owned.engine.apply(steps[i], owned.now);
    // The view points into this string, so the string needs a name and has to live until
    // apply_view has returned; a temporary would leave the view dangling.
    const std::string frame = codec::encode_message(steps[i]);
    auto view = codec::decode_message_view(frame);
    ASSERT_TRUE(view.has_value());
    auto by_view = in_place.engine.apply_view(*view, in_place.now);
    ASSERT_TRUE(by_owned.has_value());
    ASSERT_TRUE(by_view.has_value());
    EXPECT_EQ(*by_view, *by_owned);
    // Compared after each step and not just at the end, so a difference is reported at the step
    // that caused it, before a later message can cover it up.
    EXPECT_EQ(in_place.engine.state().scopes, owned.engine.state().scopes);
    EXPECT_EQ(in_place.engine.state().pending_cursors, owned.engine.state().pending_cursors);
    EXPECT_EQ(in_place.engine.version(), owned.engine.version());
    // The clocks are compared as well, since both ways of reading must take in the same remote
    // stamps; otherwise later local writes would be stamped differently.
    EXPECT_EQ(in_place.engine.clock().wall_ms(), owned.engine.clock().wall_ms());
    EXPECT_EQ(in_place.engine.clock().counter(), owned.engine.clock().counter());
  }
  EXPECT_EQ(in_place.value("user", "a"), "\"mine\"") << "the local write stays on top";
}

}  // namespace
