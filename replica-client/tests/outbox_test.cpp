// The replica outbox: merging into unsent writes, the bound, acknowledgement rebasing, scope
// removal, hand-out, and its file.
#include "scrivanta/replica_client/outbox.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace ob = scrivanta::replica_client::outbox;
namespace json = scrivanta::protocol::json;
namespace fs = std::filesystem;
using scrivanta::replica_client::hlc::Stamp;
using scrivanta::testing::file_text;
using scrivanta::testing::LogCapture;
using scrivanta::testing::TempDir;
using scrivanta::testing::write_file;

namespace {

// A push for a scope and key that already has an unsent operation rewrites that operation instead
// of queueing another. The value and the stamp come from the later push; the id, since_ms and
// if_revision stay as the first push set them.
TEST(ReplicaOutbox, TwoWritesBeforeSendingMerge) {
  ob::Outbox box("/x/replica-outbox.json");
  ASSERT_TRUE(box.push("user", "k", 1, 4, Stamp{100, 0, 1}));
  ASSERT_TRUE(box.push("user", "k", 2, 9, Stamp{200, 3, 1}));
  ASSERT_EQ(box.size(), 1u);
  const auto& op = box.ops()[0];
  EXPECT_EQ(op.op_id, 1u);
  EXPECT_EQ(op.value, json::Value(2));
  EXPECT_EQ(op.hlc, (Stamp{200, 3, 1}));
  // since_ms keeps the wall time of the first push (100) although the stamp has moved on to 200,
  // so it tells how long the register has been waiting.
  EXPECT_EQ(op.since_ms, 100u);
  // The merged operation still expects revision 4; the 9 passed by the second push is dropped.
  EXPECT_EQ(op.if_revision, 4u);
  // Merging uses up no id: one operation was created, so the next id is 2 and not 3.
  EXPECT_EQ(box.file().next_op_id, 2u);
}

TEST(ReplicaOutbox, AWriteBehindAnInFlightOneIsRebasedByItsAcknowledgement) {
  ob::Outbox box("/x/replica-outbox.json");
  ASSERT_TRUE(box.push("user", "k", 1, 4, Stamp{100, 0, 1}));
  ASSERT_TRUE(box.push("user", "other", 1, 4, Stamp{100, 1, 1}));
  // Taking the operations marks them in flight, which closes them to merging. Without this step
  // the next push for "k" would rewrite operation 1 instead of queueing operation 3.
  ASSERT_EQ(box.take_unsent().size(), 2u);
  ASSERT_TRUE(box.push("user", "k", 2, 4, Stamp{101, 0, 1}));
  ASSERT_TRUE(box.push("device:a", "k", 2, 4, Stamp{101, 1, 1}));
  ASSERT_EQ(box.size(), 4u);
  EXPECT_EQ(box.ops()[2].op_id, 3u);

  // Operation 1 leaves the queue and 12 becomes the revision its register now has. What remains,
  // in order, is user/other, user/k and device:a/k, and only user/k matches the acknowledged
  // operation in both scope and key, so only it moves from 4 to 12.
  auto acked = box.remove_acknowledged(1, 12);
  ASSERT_TRUE(acked.has_value());
  EXPECT_EQ(acked->op_id, 1u);
  ASSERT_EQ(box.size(), 3u);
  EXPECT_EQ(box.ops()[0].if_revision, 4u) << "another key keeps its revision";
  EXPECT_EQ(box.ops()[1].if_revision, 12u) << "the same register follows the acknowledgement";
  EXPECT_EQ(box.ops()[2].if_revision, 4u) << "another scope keeps its revision";
  // A repeated acknowledgement finds no operation with that id, so it yields nothing and removes
  // nothing.
  EXPECT_EQ(box.remove_acknowledged(1, 13), std::nullopt);
  EXPECT_EQ(box.size(), 3u);
}

// Rebasing also needs the waiting write to expect the same revision as the acknowledged one. Here
// that is 5 against 4, so the acknowledged revision 12 is not applied.
TEST(ReplicaOutbox, OnlyTheSameExpectedRevisionIsRebased) {
  ob::Outbox box("/x/replica-outbox.json");
  ASSERT_TRUE(box.push("user", "k", 1, 4, Stamp{100, 0, 1}));
  box.take_unsent();
  ASSERT_TRUE(box.push("user", "k", 2, 5, Stamp{101, 0, 1}));
  box.remove_acknowledged(1, 12);
  EXPECT_EQ(box.ops()[0].if_revision, 5u);
}

TEST(ReplicaOutbox, TheBoundRefusesNewWritesButNotMerges) {
  ob::Outbox box("/x/replica-outbox.json");
  // Each key is distinct, so no push merges and the queue reaches the limit exactly. It also makes
  // the index match the key number: ops()[5] is "k5".
  for (std::size_t i = 0; i < ob::OUTBOX_LIMIT; ++i)
    ASSERT_TRUE(box.push("user", "k" + std::to_string(i), json::Value(), 0, Stamp{i, 0, 0}));
  // Two in flight, the rest unsent: nothing is collapsed, the new write is refused.
  box.ops()[0].in_flight = box.ops()[1].in_flight = true;
  auto refused = box.push("user", "new", 1, 0, Stamp{1, 0, 0});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().held(), ob::OUTBOX_LIMIT);
  EXPECT_EQ(refused.error().text(), "outbox full (10000 ops awaiting acknowledgement)");
  EXPECT_EQ(box.size(), ob::OUTBOX_LIMIT);
  EXPECT_EQ(box.ops()[2].key, "k2") << "no queued write is dropped";

  // A write that merges into an unsent operation still goes in.
  ASSERT_TRUE(box.push("user", "k5", 7, 0, Stamp{9, 0, 0}));
  EXPECT_EQ(box.ops()[5].value, json::Value(7));

  // All in flight: refused the same way, nothing changes.
  box.take_unsent();
  // "k5" is now in flight, so this push can't merge and would need an entry of its own, which the
  // bound refuses. The value stays 7.
  auto all_in_flight = box.push("user", "k5", 8, 0, Stamp{9, 1, 0});
  ASSERT_FALSE(all_in_flight.has_value());
  EXPECT_EQ(all_in_flight.error().text(), "outbox full (10000 ops awaiting acknowledgement)");
  EXPECT_EQ(box.ops()[5].value, json::Value(7));
}

TEST(ReplicaOutbox, ScopesHandOutAndFlags) {
  ob::Outbox box("/x/replica-outbox.json");
  ASSERT_TRUE(box.push("user", "a", 1, 0, Stamp{1, 0, 0}));
  ASSERT_TRUE(box.push("device:x", "b", 1, 0, Stamp{2, 0, 0}));
  ASSERT_TRUE(box.push("user", "c", 1, 0, Stamp{3, 0, 0}));
  ASSERT_TRUE(box.push("device:x", "d", 1, 0, Stamp{4, 0, 0}));

  auto first = box.take_unsent();
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[0].key, "a");
  EXPECT_EQ(first[3].key, "d");
  // The flag is already set on the operations as they are returned, not just on those in the
  // queue.
  EXPECT_TRUE(first[0].in_flight);
  EXPECT_TRUE(box.take_unsent().empty()) << "handed out once";
  box.mark_all_not_in_flight();
  EXPECT_EQ(box.take_unsent().size(), 4u);

  // Both device:x operations are in flight again at this point, so removing a scope drops sent
  // operations as well as unsent ones. The others keep their order.
  EXPECT_EQ(box.remove_scope("device:x"), 2u);
  ASSERT_EQ(box.size(), 2u);
  EXPECT_EQ(box.ops()[0].key, "a");
  EXPECT_EQ(box.ops()[1].key, "c");
  EXPECT_EQ(box.remove_scope("device:none"), 0u);
}

TEST(ReplicaOutbox, FileBytesAndLoading) {
  TempDir dir;
  ob::Outbox box(dir.path() / "replica-outbox.json");
  // The object is built with "b" first, yet the expected bytes have "a" first: member order in the
  // file doesn't follow the order given here.
  ASSERT_TRUE(box.push("user", "k", *json::Value::object({{"b", 1}, {"a", 2}}).as_object(), 3, Stamp{90, 1, 513}));
  ASSERT_TRUE(box.push("user", "n", json::Value(), 0, Stamp{91, 0, 513}));
  // In-flight state is not part of the file. Both operations are in flight when the bytes are
  // produced, nothing in them shows it, and after loading they count as unsent and can be handed
  // out again.
  box.take_unsent();
  const std::string expected =
      R"({"schema_version":1,"next_op_id":3,"ops":[{"op_id":1,"scope":"user","key":"k","value":{"a":2,"b":1},"if_revision":3,"hlc":{"wall_ms":90,"counter":1,"node":513},"since_ms":90},{"op_id":2,"scope":"user","key":"n","value":null,"if_revision":0,"hlc":{"wall_ms":91,"counter":0,"node":513},"since_ms":91}]})";
  ASSERT_EQ(box.to_json(), std::optional<std::string>(expected));
  EXPECT_EQ(ob::Outbox().to_json(), std::nullopt) << "no path, no bytes";

  write_file(dir.path() / "replica-outbox.json", expected);
  // The capture has to exist before the load, or a warning logged by it would be missed and the
  // check for no events would prove nothing.
  LogCapture logs;
  auto loaded = ob::load_outbox(dir.path());
  EXPECT_EQ(loaded.to_json(), std::optional<std::string>(expected));
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_FALSE(loaded.ops()[0].in_flight);
  EXPECT_TRUE(logs.events().empty());
}

TEST(ReplicaOutbox, LoadingRules) {
  struct Row {
    const char* name;
    std::string file;
    std::optional<std::string> written;  // none: a new outbox with a warning
    const char* warning;
  };
  const char* malformed = "replica-outbox.json malformed \u2014 starting empty";
  const char* newer = "replica-outbox.json is from a newer build \u2014 starting empty";
  // The value is spelled 1.50 on purpose: the accepted rows expect the same digits back, so a
  // number must survive loading and writing without becoming 1.5.
  const std::string op =
      R"({"op_id":4,"scope":"user","key":"k","value":1.50,"if_revision":0,"hlc":{"wall_ms":1,"counter":0,"node":0},"since_ms":1})";
  // Accepted rows show that missing ops mean an empty list, that version 0 is written back as 0,
  // and that structs may also be arrays with the fields in order. In the refused rows one bad
  // operation or a repeated member rejects the whole file; node 65536 is one past the 16-bit
  // maximum.
  const std::vector<Row> rows = {
      {"without ops", R"({"schema_version":1,"next_op_id":17})", R"({"schema_version":1,"next_op_id":17,"ops":[]})",
       nullptr},
      {"version 0 kept", R"({"schema_version":0,"next_op_id":5,"ops":[)" + op + "]}",
       R"({"schema_version":0,"next_op_id":5,"ops":[)" + op + "]}", nullptr},
      {"array forms", R"([1, 5, [[4, "user", "k", 1.50, 0, [1, 0, 0], 1]]])",
       R"({"schema_version":1,"next_op_id":5,"ops":[)" + op + "]}", nullptr},
      {"version 2", R"({"schema_version":2,"next_op_id":1,"ops":[]})", std::nullopt, newer},
      {"missing next id", R"({"schema_version":1,"ops":[]})", std::nullopt, malformed},
      {"op without since",
       R"({"schema_version":1,"next_op_id":1,"ops":[{"op_id":4,"scope":"user","key":"k","value":1,"if_revision":0,"hlc":{"wall_ms":1,"counter":0,"node":0}}]})",
       std::nullopt, malformed},
      {"repeated member", R"({"schema_version":1,"next_op_id":1,"next_op_id":2})", std::nullopt, malformed},
      {"node out of width",
       R"({"schema_version":1,"next_op_id":1,"ops":[{"op_id":4,"scope":"user","key":"k","value":1,"if_revision":0,"hlc":{"wall_ms":1,"counter":0,"node":65536},"since_ms":1}]})",
       std::nullopt, malformed},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new directory for each row keeps a file set aside by one row from satisfying the checks of
    // the next.
    TempDir dir;
    const auto path = dir.path() / "replica-outbox.json";
    write_file(path, row.file);
    LogCapture logs;
    auto box = ob::load_outbox(dir.path());
    EXPECT_EQ(box.path(), path);
    if (row.written) {
      EXPECT_EQ(box.to_json(), row.written);
      EXPECT_EQ(logs.count(malformed) + logs.count(newer), 0u);
      continue;
    }
    // The replacement outbox starts at id 1 whatever the refused file held, and it still has its
    // path, so it can be written.
    EXPECT_EQ(box.to_json(), std::optional<std::string>(R"({"schema_version":1,"next_op_id":1,"ops":[]})"));
    const auto warned = logs.with_message(row.warning);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].target, "scrivanta_replica_client::outbox");
    // Both sides are C strings; the string_view makes this compare characters instead of pointers.
    if (std::string_view(row.warning) == newer)
      EXPECT_EQ(warned[0].field("found"), "2");
    else
      EXPECT_NE(warned[0].field("error"), "<absent>");
    // A refused file is moved aside with its bytes unchanged, and this holds for one from a newer
    // build too, despite the .malformed suffix.
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(file_text(dir.path() / "replica-outbox.json.malformed"), row.file);
  }
}

TEST(ReplicaOutbox, DeleteEmptiesAndRemoves) {
  TempDir dir;
  ob::Outbox box(dir.path() / "replica-outbox.json");
  ASSERT_TRUE(box.push("user", "k", 1, 0, Stamp{1, 0, 0}));
  // Pushing is followed by an explicit write here so that the first delete has a real file to
  // remove.
  write_file(box.path(), *box.to_json());
  ASSERT_TRUE(ob::delete_outbox_file(box).has_value());
  EXPECT_FALSE(fs::exists(box.path()));
  EXPECT_EQ(box.size(), 0u);
  EXPECT_EQ(box.file().next_op_id, 1u);
  EXPECT_EQ(box.file().schema_version, 1u);
  EXPECT_TRUE(ob::delete_outbox_file(box).has_value()) << "already gone is success";
  ASSERT_TRUE(box.push("user", "k", 1, 0, Stamp{1, 0, 0}));
  EXPECT_EQ(box.ops()[0].op_id, 1u) << "ids start again at 1";

  // The explicit length keeps the NUL inside the string; built from the literal alone it would end
  // after "a". The delete must then report an error and not act on the shortened name.
  ob::Outbox nul(std::string("a\0b", 3));
  auto failed = ob::delete_outbox_file(nul);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text, "file name contained an unexpected NUL byte");
}

}  // namespace
