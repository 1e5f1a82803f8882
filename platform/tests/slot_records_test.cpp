// client-tokens.json and the stored host-slot records, and restoring a snapshot's slot profiles.

#include "scrivanta/platform/stores/slot_records.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "scrivanta/platform/stores/client_tokens_file.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/temp_home.hpp"

namespace scrivanta::platform {
namespace {

namespace fs = std::filesystem;
namespace json = protocol::json;

constexpr const char* kToken =
    R"({"token_id": "abc123def456", "client_kind": "plugin", "label": "tool", "created_at": "2025-03-01T08:15:30Z",
        "secret_sha256": "00"})";

// Loading succeeds in each of these cases: a file that doesn't fit is set aside whole and gives an
// empty list. A higher schema_version and an unknown member are accepted; a token written as an
// array of six, a missing member and an unknown client_kind are not.
TEST(ClientTokensFile, Loading) {
  struct Case {
    std::string text;
    std::size_t tokens;
    bool set_aside;
  } cases[] = {
      {R"({"schema_version": 1, "tokens": []})", 0, false},
      {std::string(R"({"schema_version": 9, "tokens": [)") + kToken + "]}", 1, false},
      {R"({"schema_version": 1, "tokens": [["id", "plexoctl", "l", "t", "h", "extra"]]})", 0, true},
      {R"({"schema_version": 1, "tokens": [{"token_id": "x", "client_kind": "plugin", "label": "l", "created_at": "t",
           "secret_sha256": "h", "later": 1}]})",
       1, false},
      {R"({"schema_version": 1})", 0, true},
      {R"({"schema_version": 1, "tokens": [{"token_id": "x", "client_kind": "robot", "label": "l", "created_at": "t",
           "secret_sha256": "h"}]})",
       0, true},
      {R"({"schema_version": 1, "tokens": [{"token_id": "x", "client_kind": "plugin", "label": "l", "created_at": "t"}]})",
       0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A new folder per case, so a file set aside by one case can't be taken for the next one's.
    testing::TempDir dir;
    // The temporary stream is closed at the end of this statement, so the text is written out
    // before the load opens the file.
    std::ofstream(dir.path() / client_tokens::kFileName) << c.text;
    auto tokens = client_tokens::load_client_tokens(dir.path() / client_tokens::kFileName);
    ASSERT_TRUE(tokens) << tokens.error().display();
    EXPECT_EQ(tokens->size(), c.tokens);
    EXPECT_EQ(fs::exists(dir.path() / "client-tokens.json.malformed"), c.set_aside);
  }
  testing::TempDir empty;
  // A file that doesn't exist gives an empty list and not an error.
  EXPECT_TRUE(client_tokens::load_client_tokens(empty.path() / client_tokens::kFileName)->empty());
}

// A record may be an object or an array in the order slot_index, host_name, os_profile. A
// host_name of null and one left out read the same.
TEST(StoredSlots, Records) {
  auto slots = slot_records::read_stored_slots(*json::parse(
      R"([{"slot_index": 0, "host_name": null, "os_profile": "macos"}, {"slot_index": 1, "os_profile": "linux"},
          [2, "desk", "windows"]])"));
  ASSERT_TRUE(slots) << slots.error().text();
  ASSERT_EQ(slots->size(), 3u);
  EXPECT_FALSE((*slots)[0].host_name);
  EXPECT_FALSE((*slots)[1].host_name);
  EXPECT_EQ((*slots)[1].os_profile, protocol::OsProfile::linux_os);
  EXPECT_EQ((*slots)[2].host_name, "desk");
  struct Bad {
    const char* text;
    const char* message;
  } bad[] = {
      {R"([{"slot_index": 1}])", "missing field `os_profile`"},
      {R"([{"slot_index": 256, "os_profile": "ios"}])", ""},  // the engine's own range text
      {R"([{"slot_index": 1, "os_profile": "beos"}])", "unknown variant `beos`"},
      {R"({"slots": []})", "invalid type"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.text);
    auto r = slot_records::read_stored_slots(*json::parse(b.text));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(b.message), std::string::npos) << r.error().text();
  }
  // The enclosing record has an array form too: the outer array is the record and its single
  // element the empty slot list.
  EXPECT_TRUE(slot_records::read_stored_slot_profiles(*json::parse(R"([[]])")));
}

TEST(RestoreSlotProfiles, FromASnapshotText) {
  testing::TempDir dir;
  runtime::Runtime rt({.worker_threads = 2, .blocking_threads = 1});
  // Only the part of usb:ABC after the colon appears in the folder name.
  const fs::path target = dir.path() / "devices/ABC/slot-profiles.json";
  auto ok = rt.block_on(slot_records::restore_slot_profiles(
      dir.path(), "usb:ABC", R"({"schema_version": 1, "data": {"slots": [{"slot_index": 0, "os_profile": "ios"}]}})"));
  // Two results are nested: the outer must hold before the inner, which carries the restore's own
  // error, may be looked at.
  ASSERT_TRUE(ok && *ok) << (ok && !*ok ? ok->error().display() : "");
  auto stored = slot_records::read_slot_profiles_file({.path = target});
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->slots.at(0).os_profile, protocol::OsProfile::ios);
  const std::string text = testing::file_text(target);
  // The snapshot left host_name out, so the null shows that the file is written from parsed
  // records and not copied from the given text.
  EXPECT_NE(text.find("\"host_name\": null"), std::string::npos) << text;

  // Versions 0 and 2 are both refused, unlike in client-tokens.json, where 9 still loads. The
  // target holds the earlier restore, so a refusal has to come before the file is written.
  for (const char* refused : {R"({"schema_version": 0, "data": {"slots": []}})", R"({"schema_version": 2, "data": {}})",
                              R"({"schema_version": 1, "data": {"slots": [{"slot_index": 0}]}})", "not json"}) {
    SCOPED_TRACE(refused);
    auto r = rt.block_on(slot_records::restore_slot_profiles(dir.path(), "usb:ABC", refused));
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_NE(r->error().display().find(target.string()), std::string::npos) << "names the target";
    const std::string after = testing::file_text(target);
    EXPECT_EQ(text, after) << "the document is not touched";
  }
}

}  // namespace
}  // namespace scrivanta::platform
