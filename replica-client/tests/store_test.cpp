// The replica's stored state: the exact bytes written, the lenient reading rules, the upgrade of
// older layouts, unusable files set aside, and deletion.
#include "scrivanta/replica_client/store.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace store = scrivanta::replica_client::store;
namespace json = scrivanta::protocol::json;
namespace fs = std::filesystem;
using scrivanta::testing::file_text;
using scrivanta::testing::LogCapture;
using scrivanta::testing::TempDir;
using scrivanta::testing::write_file;

namespace {

// Serves as expected output and as input. It has no white space, a fixed member order, and leaves
// out the author's udid and session when they are not set.
constexpr std::string_view kExample =
    R"({"schema_version":2,"scopes":{"user":{"cursor":7,"registers":{"font_size":{"value":14,"revision":7,"hlc":{"wall_ms":90,"counter":0,"node":513},"author":{"surface":"plexo"}}}}}})";

// Compares whole texts, so a changed member order or an added empty member fails here even if the
// file could still be read.
TEST(ReplicaStore, WritesTheDocumentedBytes) {
  store::ReplicaState state;
  store::Register reg;
  reg.value = 14;
  reg.revision = 7;
  reg.hlc = {90, 0, 513};
  reg.author.surface = "plexo";
  state.scopes["user"].cursor = 7;
  state.scopes["user"].registers["font_size"] = reg;
  EXPECT_EQ(store::serialize_state(state), kExample);
}

// Loads each file and serializes the result at once, which shows both what the reader accepts and
// the one form in which it is written back.
TEST(ReplicaStore, ReadsAndWritesBackFilesUnchangedOrNormalised) {
  struct Row {
    const char* name;
    std::string file;
    std::string written;
  };
  // Number text such as 1.50 keeps its digits, while the members of an object value are sorted.
  // Records may also be arrays with their fields in member order. Unknown members are dropped, and
  // of repeated scope or register keys the later one wins. Files of version 0 or 1 keep their
  // registers but restart each cursor at 0, so 42 becomes 0 while the register's revision 42
  // stays.
  const std::vector<Row> rows = {
      {"the example", std::string(kExample), std::string(kExample)},
      {"number text kept",
       R"({"schema_version":2,"scopes":{"u":{"cursor":1,"registers":{"k":{"value":1.50,"revision":1,"hlc":{"wall_ms":1,"counter":2,"node":3},"author":{"surface":"web","udid":"d","session":"s"}}}}}})",
       R"({"schema_version":2,"scopes":{"u":{"cursor":1,"registers":{"k":{"value":1.50,"revision":1,"hlc":{"wall_ms":1,"counter":2,"node":3},"author":{"surface":"web","udid":"d","session":"s"}}}}}})"},
      {"white space, member order, unknown members and null udid",
       " {\n \"extra\": [1,2], \"scopes\": {\"u\": {\"registers\": {\"k\": {\"author\": {\"udid\": null, \"surface\": "
       "\"plexo\", \"x\": 1}, \"hlc\": {\"node\": 3, \"counter\": 2, \"wall_ms\": 1, \"z\": 0}, \"revision\": 5, "
       "\"value\": {\"b\": 1, \"a\": [true]}, \"y\": 2}}, \"cursor\": 9, \"w\": 3}}, \"schema_version\": 2 } \n",
       R"({"schema_version":2,"scopes":{"u":{"cursor":9,"registers":{"k":{"value":{"a":[true],"b":1},"revision":5,"hlc":{"wall_ms":1,"counter":2,"node":3},"author":{"surface":"plexo"}}}}}})"},
      {"records as arrays", R"([2, {"u": [4, {"k": [null, 3, [1, 2, 3], ["plexo", null, "s"]]}]}])",
       R"({"schema_version":2,"scopes":{"u":{"cursor":4,"registers":{"k":{"value":null,"revision":3,"hlc":{"wall_ms":1,"counter":2,"node":3},"author":{"surface":"plexo","session":"s"}}}}}})"},
      {"document array without scopes", "[2]", R"({"schema_version":2,"scopes":{}})"},
      {"only the version", R"({"schema_version":2})", R"({"schema_version":2,"scopes":{}})"},
      {"a repeated scope keeps the later one",
       R"({"schema_version":2,"scopes":{"u":{"cursor":1,"registers":{}},"u":{"cursor":2,"registers":{}}}})",
       R"({"schema_version":2,"scopes":{"u":{"cursor":2,"registers":{}}}})"},
      {"version 1 resets cursors",
       R"({"schema_version":1,"scopes":{"u":{"cursor":42,"registers":{"k":{"value":"v","revision":42,"hlc":{"wall_ms":1,"counter":0,"node":0},"author":{"surface":"web"}}}}}})",
       R"({"schema_version":2,"scopes":{"u":{"cursor":0,"registers":{"k":{"value":"v","revision":42,"hlc":{"wall_ms":1,"counter":0,"node":0},"author":{"surface":"web"}}}}}})"},
      {"version 0 resets cursors", R"({"schema_version":0,"scopes":{"u":{"cursor":3,"registers":{}}}})",
       R"({"schema_version":2,"scopes":{"u":{"cursor":0,"registers":{}}}})"},
      {"registers in any order are written in key order, a repeated one the later",
       R"({"schema_version":2,"scopes":{"u":{"cursor":1,"registers":{)"
       R"("m":{"value":1,"revision":1,"hlc":[0,0,0],"author":["web",null,null]},)"
       R"("b":{"value":2,"revision":1,"hlc":[0,0,0],"author":["web",null,null]},)"
       R"("z":{"value":3,"revision":1,"hlc":[0,0,0],"author":["web",null,null]},)"
       R"("b":{"value":4,"revision":2,"hlc":[0,0,0],"author":["web",null,null]},)"
       R"("a":{"value":5,"revision":1,"hlc":[0,0,0],"author":["web",null,null]}}}}})",
       R"({"schema_version":2,"scopes":{"u":{"cursor":1,"registers":{)"
       R"("a":{"value":5,"revision":1,"hlc":{"wall_ms":0,"counter":0,"node":0},"author":{"surface":"web"}},)"
       R"("b":{"value":4,"revision":2,"hlc":{"wall_ms":0,"counter":0,"node":0},"author":{"surface":"web"}},)"
       R"("m":{"value":1,"revision":1,"hlc":{"wall_ms":0,"counter":0,"node":0},"author":{"surface":"web"}},)"
       R"("z":{"value":3,"revision":1,"hlc":{"wall_ms":0,"counter":0,"node":0},"author":{"surface":"web"}}}}}})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    write_file(dir.path() / "replica-state.json", row.file);
    LogCapture logs;
    const auto state = store::load_state(dir.path());
    // Loading also records where the state belongs, which is the path that deletion uses later.
    EXPECT_EQ(state.path, dir.path() / "replica-state.json");
    // An older file is raised to version 2 in memory during loading, before anything is written.
    EXPECT_EQ(state.schema_version, 2u);
    EXPECT_EQ(store::serialize_state(state), row.written);
    // None of these deviations is worth a warning, not even the upgrade from an older version.
    EXPECT_TRUE(logs.events().empty());
  }
}

// The register table keeps its keys in byte order however they arrive: one at a time anywhere,
// appended, or many merged at once.
TEST(ReplicaRegisterTable, KeepsKeysInByteOrderHoweverTheyArrive) {
  store::RegisterTable table;
  // Reads the table through a reference at each call, so after the swap further down it shows the
  // new contents. The revision is shown with the key to reveal which entry survived.
  auto keys = [&] {
    std::vector<std::string> out;
    for (const auto& [key, reg] : table) out.push_back(key + "=" + std::to_string(reg.revision));
    return out;
  };
  // Sets the revision whether or not the key is new. Adding "m" a second time therefore returns
  // false but still changes its revision from 1 to 4.
  auto add = [&](std::string_view key, std::uint64_t revision) {
    auto [it, added] = table.try_emplace(key);
    it->second.revision = revision;
    return added;
  };
  EXPECT_TRUE(add("m", 1));
  EXPECT_TRUE(add("z", 2));
  EXPECT_TRUE(add("b", 3));
  EXPECT_FALSE(add("m", 4));
  // "zz" sorts after every key present, which is the case append is meant for; the next call shows
  // that a key out of order is still placed correctly.
  table.append("zz").revision = 5;
  table.append("c").revision = 6;  // not after every key: goes where it belongs
  table["a"].revision = 7;
  EXPECT_EQ(keys(), (std::vector<std::string>{"a=7", "b=3", "c=6", "m=4", "z=2", "zz=5"}));

  // Merging adds only keys that are missing: "c" keeps revision 6, and the new ones start at 0.
  // The empty key sorts first. The two bytes of the last key are above all ASCII, so it comes last
  // only if bytes are compared as unsigned.
  table.merge_new_keys({"", "bb", "c", "n", "\xc3\xa9"});
  EXPECT_EQ(keys(),
            (std::vector<std::string>{"=0", "a=7", "b=3", "bb=0", "c=6", "m=4", "n=0", "z=2", "zz=5", "\xc3\xa9=0"}));
  // Six keys were there and four of the five merged ones were new.
  EXPECT_EQ(table.size(), 10u);
  EXPECT_TRUE(table.contains("bb"));
  EXPECT_FALSE(table.contains("bc"));
  EXPECT_EQ(table.find("q"), table.end());
  // No key equals "q", so the search stops at the first one after it; "n" lies before it and "z"
  // after.
  EXPECT_EQ(table.lower_bound("q")->first, "z");
  EXPECT_EQ(table.find("m")->second.revision, 4u);

  store::RegisterTable other;
  other.merge_new_keys({"only"});
  // Both tables trade their whole contents: the single key is now here and the ten are in other.
  table.swap(other);
  EXPECT_EQ(keys(), (std::vector<std::string>{"only=0"}));
  EXPECT_EQ(other.size(), 10u);
  table.clear();
  EXPECT_TRUE(table.empty());
}

// Tells two kinds of unusable file apart by their warning: one that breaks the format and one
// written by a later version. Both give an empty state, and both are moved aside with their bytes
// intact.
TEST(ReplicaStore, MalformedAndNewerFilesWarnAndAreSetAside) {
  const std::string reg_head = R"({"schema_version":2,"scopes":{"u":{"cursor":1,"registers":{"k":)";
  const std::string reg_tail = "}}}}";
  const std::string good_hlc = R"("hlc":{"wall_ms":1,"counter":0,"node":0})";
  const std::string author = R"("author":{"surface":"plexo"})";
  // Wraps the given members in an otherwise valid document, so that a row is refused for the one
  // mistake it contains and for nothing around it.
  auto reg = [&](std::string members) { return reg_head + "{" + members + "}" + reg_tail; };
  struct Row {
    const char* name;
    std::string file;
    const char* message;
  };
  const char* malformed = "replica-state.json malformed \u2014 starting empty";
  const char* newer = "replica-state.json is from a newer build \u2014 starting empty";
  // Revisions must be written as plain integers, so 1.0 and 1e2 fail although their values are
  // whole. A counter of 70000 does not fit 16 bits, and 4294967296 is one past the 32-bit range,
  // which makes it malformed and not newer. The version is judged before the layout: the last
  // row's scopes are unreadable, yet it is reported as newer.
  const std::vector<Row> rows = {
      {"not JSON", "{", malformed},
      {"trailing characters", R"({"schema_version":2} x)", malformed},
      {"register without hlc", reg(R"("value":1,"revision":1,)" + author), malformed},
      {"counter 70000", reg(R"("value":1,"revision":1,"hlc":{"wall_ms":1,"counter":70000,"node":0},)" + author),
       malformed},
      {"negative revision", reg(R"("value":1,"revision":-1,)" + good_hlc + "," + author), malformed},
      {"fractional revision", reg(R"("value":1,"revision":1.0,)" + good_hlc + "," + author), malformed},
      {"exponent revision", reg(R"("value":1,"revision":1e2,)" + good_hlc + "," + author), malformed},
      {"repeated member", reg(R"("value":1,"value":2,"revision":1,)" + good_hlc + "," + author), malformed},
      {"version beyond 32 bits", R"({"schema_version":4294967296})", malformed},
      {"missing version", R"({"scopes":{}})", malformed},
      {"version 3", R"({"schema_version":3,"scopes":{}})", newer},
      {"version 3 in a layout this build cannot read", R"({"schema_version":3,"scopes":[1,2,3]})", newer},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const auto path = dir.path() / "replica-state.json";
    write_file(path, row.file);
    LogCapture logs;
    const auto state = store::load_state(dir.path());
    EXPECT_TRUE(state.scopes.empty());
    EXPECT_EQ(state.schema_version, 2u);
    const auto warned = logs.with_message(row.message);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].target, "scrivanta_replica_client::store");
    // The messages are C strings, so the comparison goes through string_view to compare their text
    // and not their addresses.
    if (std::string_view(row.message) == newer) {
      EXPECT_EQ(warned[0].field("found"), "3");
      EXPECT_EQ(warned[0].field("supported"), "2");
    } else {
      EXPECT_NE(warned[0].field("error"), "<absent>");
      // The parse error has to say where in the file the trouble is.
      EXPECT_NE(warned[0].field("error").find("line"), std::string::npos) << warned[0].field("error");
    }
    // The unusable file is kept beside itself and no longer in the way of the next write.
    EXPECT_FALSE(fs::exists(path));
    // The copy is compared byte for byte, so nothing is lost by starting empty.
    EXPECT_EQ(file_text(dir.path() / "replica-state.json.malformed"), row.file);
  }
}

// A missing file is normal on a first start, and a folder in its place cannot be read as a file.
// Both give an empty state at the current version with nothing logged.
TEST(ReplicaStore, UnreadableFilesStartEmptyWithoutAWord) {
  TempDir dir;
  LogCapture logs;
  auto missing = store::load_state(dir.path());
  EXPECT_TRUE(missing.scopes.empty());
  EXPECT_EQ(missing.schema_version, 2u);
  fs::create_directory(dir.path() / "replica-state.json");
  auto folder = store::load_state(dir.path());
  EXPECT_TRUE(folder.scopes.empty());
  EXPECT_TRUE(logs.events().empty());
}

TEST(ReplicaStore, Delete) {
  TempDir dir;
  write_file(dir.path() / "replica-state.json", kExample);
  auto state = store::load_state(dir.path());
  ASSERT_EQ(state.scopes.size(), 1u);
  // The loaded file has no pending cursors, so one is put in by hand to show that deletion clears
  // them along with the scopes.
  state.pending_cursors["user"] = 3;
  ASSERT_TRUE(store::delete_state_file(state).has_value());
  EXPECT_TRUE(state.scopes.empty());
  EXPECT_TRUE(state.pending_cursors.empty());
  // The path outlives the deletion, so the emptied state still knows its file and can be deleted
  // again below.
  EXPECT_EQ(state.path, dir.path() / "replica-state.json");
  EXPECT_FALSE(fs::exists(dir.path() / "replica-state.json"));
  EXPECT_TRUE(store::delete_state_file(state).has_value()) << "already gone is success";

  store::ReplicaState nul;
  // The explicit length of 3 keeps the zero byte inside the string; without it the name would end
  // after "a".
  nul.path = std::string("a\0b", 3);
  auto failed = store::delete_state_file(nul);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text, "file name contained an unexpected NUL byte");

  // Anything else that keeps the file from going is an error.
  store::ReplicaState folder;
  folder.path = dir.path() / "sub";
  // A folder that is not empty cannot be removed the way a single file is, so the deletion fails
  // for a reason other than the file being gone already.
  fs::create_directories(folder.path / "x");
  EXPECT_FALSE(store::delete_state_file(folder).has_value());
}

}  // namespace
