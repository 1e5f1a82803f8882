// The replica engine's own changes: local writes, conflict resolution, the sign-out wipe and the
// documents handed to the persist writer.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine_fixture.hpp"
#include "scrivanta/replica_client/engine.hpp"

using namespace replica_test;
namespace fs = std::filesystem;

namespace {

// A write is checked before anything is touched: a refused one leaves version and outbox alone, an
// accepted one raises the version by one and queues one op. A device scope with nothing after the
// colon is accepted, while an empty scope is not.
TEST(ReplicaEngineSet, ValidatesScopeAndSize) {
  struct Row {
    const char* name;
    std::string scope;
    json::Value value;
    std::optional<std::string> error;
  };
  // The limit applies to the JSON text, quotes included: 65 534 letters plus two quotes make
  // exactly 65 536 bytes and pass, one letter more makes 65 537 and fails.
  const std::vector<Row> rows = {
      {"fleet scope", "fleet", 1, "invalid scope id fleet"},
      {"account scope", "account", 1, "invalid scope id account"},
      {"empty scope", "", 1, "invalid scope id "},
      {"device scope with an empty id", "device:", 1, std::nullopt},
      {"user scope", "user", 1, std::nullopt},
      {"65 536 bytes", "user", std::string(65'534, 'a'), std::nullopt},
      {"65 537 bytes", "user", std::string(65'535, 'a'), "register value exceeds 65536 bytes"},
      {"null is never too large", "user", json::Value(), std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig;
    const auto version = rig.engine.version();
    auto r = rig.engine.set(row.scope, "k", row.value);
    if (row.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), *row.error);
      EXPECT_EQ(rig.engine.version(), version);
      EXPECT_EQ(rig.engine.outbox().size(), 0u);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, kChanged);
    EXPECT_EQ(rig.engine.version(), version + 1);
    EXPECT_EQ(rig.engine.outbox().size(), 1u);
    EXPECT_EQ(rig.engine.find_register(row.scope, "k")->value, row.value);
  }
}

// A local write shows at once in the register, under this client's name and a new stamp, but keeps
// the last revision the server gave. The queued op carries that revision as its condition, so the
// server can tell whether someone else wrote in between.
TEST(ReplicaEngineSet, WritesTheRegisterAndQueuesACompareAndSet) {
  Rig rig;
  rig.engine.begin_session();
  rig.apply(head("user", 0));
  rig.apply(changes("user", 1, 4, {entry("k", "1", 4)}));
  // Moves the time to 1 000 010, past whatever the clock took in from the changes, so the next
  // stamp starts a new millisecond with counter 0.
  rig.now += 10;
  rig.set("user", "k", "2");
  rig.set("device:q", "device_name", "\"Q\"");
  const auto* reg = rig.engine.find_register("user", "k");
  EXPECT_EQ(reg->value, js("2"));
  EXPECT_EQ(reg->revision, 4u) << "the revision stays until acknowledged";
  EXPECT_EQ(reg->author, (store::AuthorRecord{"plexo", std::nullopt, std::nullopt}));
  EXPECT_EQ(reg->hlc, (Stamp{rig.now, 0, 513}));
  ASSERT_EQ(rig.engine.outbox().size(), 2u);
  const auto& op = rig.engine.outbox().ops()[0];
  EXPECT_EQ(op.if_revision, 4u);
  EXPECT_EQ(op.hlc, reg->hlc);
  // Writing to a scope that was not yet subscribed subscribes it, behind the user scope.
  EXPECT_EQ(rig.engine.subscriptions(), (std::vector<std::string>{"user", "device:q"}));
  EXPECT_TRUE(rig.engine.state_dirty());
  EXPECT_TRUE(rig.engine.outbox_dirty());
}

// A new local write answers whatever was still open for its register. Op ids follow the order of
// the writes, so k is op 1 and j is op 2, and the two rejects below name them by those ids.
TEST(ReplicaEngineSet, ALocalWriteDropsTheConflictAndTheRefusal) {
  Rig rig;
  rig.engine.begin_session();
  rig.apply(head("user", 0));
  rig.set("user", "k", "1");
  rig.set("user", "j", "1");
  rig.engine.take_outgoing();
  // The mismatch leaves a conflict for k with the server's value 2 at revision 5; the forbidden
  // one leaves a refusal text under user/j.
  rig.apply(codec::Reject{1, codec::RejectReason::revision_mismatch, 5, std::string("2")});
  rig.apply(codec::Reject{2, codec::RejectReason::forbidden, 0, std::nullopt});
  ASSERT_NE(rig.engine.find_conflict("user", "k"), nullptr);
  ASSERT_TRUE(rig.engine.refusals().contains("user/j"));
  rig.set("user", "k", "3");
  rig.set("user", "j", "3");
  EXPECT_EQ(rig.engine.find_conflict("user", "k"), nullptr);
  EXPECT_TRUE(rig.engine.refusals().empty());
}

// A write the outbox cannot take leaves register, conflict and refusal as they were.
TEST(ReplicaEngineSet, AFullOutboxChangesNothing) {
  // The rejected first write leaves a conflict on k and an empty outbox, so the loop can fill the
  // outbox to exactly its limit without an error.
  Rig rig;
  rig.engine.begin_session();
  rig.apply(head("user", 0));
  rig.set("user", "k", "1");
  rig.engine.take_outgoing();
  rig.apply(codec::Reject{1, codec::RejectReason::revision_mismatch, 5, std::string("2")});
  for (std::size_t i = 0; i < outbox::OUTBOX_LIMIT; ++i) rig.set("user", "f" + std::to_string(i), "0");
  rig.engine.take_outgoing();  // all in flight
  // A copy, not the pointer: it has to hold the old content when the register is compared after
  // the failed calls.
  const auto register_before = *rig.engine.find_register("user", "k");
  const auto version = rig.engine.version();
  // The time stands still in this test, so a stamp drawn for the refused write would show as a
  // higher counter.
  const auto clock_before = rig.engine.clock().counter();

  // Calls the engine directly, because Rig::set would record the expected error as a test failure.
  auto r = rig.engine.set("user", "k", js("9"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), engine::ReplicaError::Kind::Outbox);
  EXPECT_EQ(r.error().text(), "replica outbox: outbox full (10000 ops awaiting acknowledgement)");
  EXPECT_EQ(*rig.engine.find_register("user", "k"), register_before);
  EXPECT_NE(rig.engine.find_conflict("user", "k"), nullptr);
  EXPECT_EQ(rig.engine.version(), version);
  EXPECT_EQ(rig.engine.clock().counter(), clock_before);

  // Keeping the local value means queuing a new op, so it meets the same full outbox as a plain
  // write and must leave the conflict for a later try.
  auto resolved = rig.engine.resolve("user", "k", false);
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error().kind(), engine::ReplicaError::Kind::Outbox);
  EXPECT_NE(rig.engine.find_conflict("user", "k"), nullptr) << "the conflict stays on record";
  EXPECT_EQ(*rig.engine.find_register("user", "k"), register_before);

  // Taking the server's value needs no room.
  ASSERT_TRUE(rig.engine.resolve("user", "k", true).has_value());
  EXPECT_EQ(rig.value("user", "k"), "2");
}

// Both ways out of a conflict put the register at the server's revision 8 and raise the version
// once. Taking theirs copies the server's value and sends nothing; keeping mine queues the local
// value again, now conditional on revision 8, so the server does not refuse it for the same old
// revision.
TEST(ReplicaEngineResolve, TheirsOrMine) {
  for (bool take_theirs : {true, false}) {
    SCOPED_TRACE(take_theirs);
    Rig rig;
    rig.engine.begin_session();
    rig.apply(head("user", 0));
    rig.set("user", "k", "\"mine\"");
    rig.engine.take_outgoing();
    rig.apply(codec::Reject{1, codec::RejectReason::revision_mismatch, 8, std::string("\"theirs\"")});
    // The rejected op has already left the outbox, so whatever is found there after resolve was
    // queued by resolve.
    ASSERT_EQ(rig.engine.outbox().size(), 0u);
    const auto version = rig.engine.version();
    auto r = rig.engine.resolve("user", "k", take_theirs);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, kChanged);
    EXPECT_EQ(rig.engine.version(), version + 1);
    EXPECT_EQ(rig.engine.find_conflict("user", "k"), nullptr);
    const auto* reg = rig.engine.find_register("user", "k");
    EXPECT_EQ(reg->revision, 8u);
    if (take_theirs) {
      EXPECT_EQ(reg->value, js("\"theirs\""));
      EXPECT_EQ(rig.engine.outbox().size(), 0u) << "nothing queued";
    } else {
      EXPECT_EQ(reg->value, js("\"mine\""));
      ASSERT_EQ(rig.engine.outbox().size(), 1u);
      const auto& op = rig.engine.outbox().ops()[0];
      EXPECT_EQ(op.if_revision, 8u);
      EXPECT_EQ(op.value, js("\"mine\""));
      EXPECT_EQ(op.hlc, reg->hlc);
      // Op 1 was spent on the rejected write; ids go on counting, so a late answer to the old op
      // cannot be taken for one to the new.
      EXPECT_EQ(op.op_id, 2u);
    }
  }
  // Without a conflict there is nothing to choose between, and resolve reports an error that names
  // the register.
  Rig rig;
  auto none = rig.engine.resolve("user", "k", true);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "no conflict on record for user/k");
}

// Fills the parts of the engine that the wipe has to clear: device names, heads, registers in two
// scopes, ops, a conflict and both files on disk.
TEST(ReplicaEngineWipe, EmptiesEverythingAndDeletesBothFiles) {
  Rig rig;
  rig.engine.set_device_names({{"a", "A"}});
  rig.engine.begin_session();
  rig.apply(head("user", 0));
  rig.set("user", "k", "1");
  rig.set("device:a", "k", "1");
  rig.engine.take_outgoing();
  rig.apply(codec::Reject{1, codec::RejectReason::revision_mismatch, 5, std::string("2")});
  // The engine hands out paths and bytes, and the test plays the persist writer, so that there are
  // two files for the wipe to delete.
  auto docs = rig.engine.take_dirty_documents();
  scrivanta::testing::write_file(docs.state->path, docs.state->bytes);
  scrivanta::testing::write_file(docs.outbox->path, docs.outbox->bytes);
  // Makes the engine dirty again after the documents were taken. If the wipe left those flags set,
  // the next documents handed to the writer would bring the files back.
  rig.set("user", "j", "1");

  ASSERT_TRUE(rig.engine.wipe().has_value());
  EXPECT_FALSE(fs::exists(rig.dir.path() / "replica-state.json"));
  EXPECT_FALSE(fs::exists(rig.dir.path() / "replica-outbox.json"));
  EXPECT_TRUE(rig.engine.state().scopes.empty());
  EXPECT_EQ(rig.engine.outbox().size(), 0u);
  EXPECT_EQ(rig.engine.outbox().file().next_op_id, 1u);
  EXPECT_TRUE(rig.engine.heads().empty());
  EXPECT_TRUE(rig.engine.conflicts().empty());
  EXPECT_TRUE(rig.engine.device_names().empty());
  // The device scope's subscription goes with its registers, and the list falls back to the user
  // scope that a new engine starts with.
  EXPECT_EQ(rig.engine.subscriptions(), std::vector<std::string>{"user"});
  EXPECT_FALSE(rig.engine.state_dirty());
  EXPECT_FALSE(rig.engine.outbox_dirty());
  EXPECT_TRUE(rig.engine.take_dirty_documents().empty());
  EXPECT_TRUE(rig.engine.wipe().has_value()) << "no files is fine";
}

TEST(ReplicaEngineWipe, AFileThatCannotGoIsAStoreError) {
  Rig rig;
  // A directory with something in it stands where the state file belongs, which a plain remove
  // cannot delete. It is made after the Rig, so loading the state has not met it.
  fs::create_directories(rig.dir.path() / "replica-state.json" / "x");
  auto r = rig.engine.wipe();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), engine::ReplicaError::Kind::Store);
  EXPECT_TRUE(r.error().text().starts_with("replica store: ")) << r.error().text();
}

// Taking the documents clears the dirty marks, so a second take with no change in between is
// empty. The expected texts are compared byte for byte, which fixes the order of the fields and
// that absent author fields are left out.
TEST(ReplicaEngineDocuments, TakenOnceAfterEachChange) {
  Rig rig;
  EXPECT_TRUE(rig.engine.take_dirty_documents().empty());
  // Set before the first write, so the stamp and since_ms in both files are 90.
  rig.now = 90;
  rig.set("user", "font_size", "14");
  auto docs = rig.engine.take_dirty_documents();
  ASSERT_TRUE(docs.state.has_value());
  ASSERT_TRUE(docs.outbox.has_value());
  EXPECT_EQ(docs.state->path, rig.dir.path() / "replica-state.json");
  EXPECT_EQ(
      docs.state->bytes,
      R"({"schema_version":2,"scopes":{"user":{"cursor":0,"registers":{"font_size":{"value":14,"revision":0,"hlc":{"wall_ms":90,"counter":0,"node":513},"author":{"surface":"plexo"}}}}}})");
  EXPECT_EQ(docs.outbox->path, rig.dir.path() / "replica-outbox.json");
  // The write took op id 1, and the file stores 2 as the next one, so ids go on from there after a
  // restart.
  EXPECT_EQ(
      docs.outbox->bytes,
      R"({"schema_version":1,"next_op_id":2,"ops":[{"op_id":1,"scope":"user","key":"font_size","value":14,"if_revision":0,"hlc":{"wall_ms":90,"counter":0,"node":513},"since_ms":90}]})");
  EXPECT_TRUE(rig.engine.take_dirty_documents().empty()) << "nothing changed in between";

  rig.engine.begin_session();
  rig.apply(head("user", 0));
  rig.engine.take_outgoing();
  // The server accepted op 1 as revision 7. Register revision and scope cursor both move from 0 to
  // 7, while value, stamp and author stay as the local write left them.
  rig.apply(codec::Ack{1, 7});
  auto acked = rig.engine.take_dirty_documents();
  ASSERT_TRUE(acked.state.has_value());
  EXPECT_EQ(
      acked.state->bytes,
      R"({"schema_version":2,"scopes":{"user":{"cursor":7,"registers":{"font_size":{"value":14,"revision":7,"hlc":{"wall_ms":90,"counter":0,"node":513},"author":{"surface":"plexo"}}}}}})");
}

}  // namespace
