// slot-profiles.json as the store writes and reads it: the exact bytes, the private mode, the
// reader's tolerance and refusals, and a newer build's file left untouched.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "scrivanta/ipc_server/slot_profiles_store.hpp"
#include "scrivanta/testing/files.hpp"
#include "slots_fixture.hpp"

namespace scrivanta::ipc_server::slots::test {
namespace {

// The whole text the writer must give for default_slot_profiles(): two-space indentation, the
// members of a slot in the order slot_index, host_name, os_profile, a missing name spelled as
// null, and no newline after the last brace. It is compared as one string, so even a change of
// spacing fails the first test.
constexpr char kDefaultFile[] = R"({
  "schema_version": 1,
  "data": {
    "slots": [
      {
        "slot_index": 0,
        "host_name": null,
        "os_profile": "unset"
      },
      {
        "slot_index": 1,
        "host_name": null,
        "os_profile": "unset"
      },
      {
        "slot_index": 2,
        "host_name": null,
        "os_profile": "unset"
      },
      {
        "slot_index": 3,
        "host_name": null,
        "os_profile": "unset"
      }
    ]
  }
})";

// The mask keeps the permission bits and drops the file type, so the result can be compared with
// 0600. If stat fails, the zeroed struct gives 0, which no caller expects.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(SlotProfilesFile, DefaultListIsWrittenByteForBytePrivately) {
  testing::TempDir dir;
  // The test creates neither "devices" nor "K1", so the write has to make the parent folders
  // itself.
  const fs::path path = dir.path() / "devices" / "K1" / "slot-profiles.json";
  ASSERT_TRUE(write_slot_profiles_file(path, default_slot_profiles()));
  EXPECT_EQ(testing::file_text(path), kDefaultFile);
  EXPECT_EQ(mode_of(path), 0600u);
  auto read = read_slot_profiles_file(path);
  // A read has two layers: the outer one is false on an error, the inner one is false when there
  // is no file. Both must hold before the double dereference below.
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, default_slot_profiles());
  // Nothing but the document is left in the folder.
  std::size_t entries = 0;
  // Counting every entry would show a temporary file that a write had left beside the document.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(path.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(SlotProfilesFile, NamesAndProfilesRoundTrip) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "slot-profiles.json";
  // Written as given: order, an index above 3 and names with quotes and non-ASCII bytes survive.
  const StoredSlotProfiles profiles{{slot(2, OsProfile::linux_os, "Desk \"B\" \xC3\xA9"), slot(0, OsProfile::macos),
                                     slot(7, OsProfile::android, "x")}};
  ASSERT_TRUE(write_slot_profiles_file(path, profiles));
  const std::string text = testing::file_text(path);
  // Quotes must be stored escaped. The searched text stops before the non-ASCII character, so this
  // line doesn't settle how that one is written; the comparison after the read covers it.
  EXPECT_NE(text.find(R"("host_name": "Desk \"B\" )"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("os_profile": "linux")"), std::string::npos) << text;
  EXPECT_NE(text.back(), '\n');
  auto read = read_slot_profiles_file(path);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, profiles);
}

// Profiles and Absent are successful reads, and the other four are kinds of error. A version above
// 1 is Newer, 0 is MissingMigration, a version that can't be read is Malformed, and a fault inside
// the payload of version 1 is PostParse.
enum class Outcome { Profiles, Absent, Malformed, Newer, MissingMigration, PostParse };

// The version is judged before the payload: the "newer" row holds a string where the slot list
// belongs and still counts as Newer. The outermost value must be an object because schema_version
// is looked up by name, while the payload and its slots may be arrays in member order, so [1,
// "Work", "windows"] reads as slot 1.
TEST(SlotProfilesFile, ReadingTable) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file
    Outcome outcome;
    // An empty string is found in any text, so rows that leave it empty check only the kind of
    // error and the path.
    std::string message;  // part of the error's text
    // Stays empty for the rows that expect an error, and is also the expected result of the row
    // whose slot list is empty.
    StoredSlotProfiles profiles = {};
  } cases[] = {
      {"absent", std::nullopt, Outcome::Absent, ""},
      {"members in any order, unknown ones ignored",
       R"({"data": {"later": [1], "slots": [{"os_profile": "ios", "note": {}, "slot_index": 3, "host_name": "Pad"}]},
           "schema_version": 1, "written_by": "x"})",
       Outcome::Profiles, "", StoredSlotProfiles{{slot(3, OsProfile::ios, "Pad")}}},
      {"positional arrays", R"([1, [[[0, null, "macos"], [1, "Work", "windows"]]]])", Outcome::Malformed,
       "missing or non-integer `schema_version`"},
      {"positional inner arrays", R"({"schema_version": 1, "data": [[[0, null, "macos"], [1, "Work", "windows"]]]})",
       Outcome::Profiles, "", StoredSlotProfiles{{slot(0, OsProfile::macos), slot(1, OsProfile::windows, "Work")}}},
      {"missing host name reads as none", R"({"schema_version": 1, "data": {"slots": [{"slot_index": 1,
           "os_profile": "android"}]}})",
       Outcome::Profiles, "", StoredSlotProfiles{{slot(1, OsProfile::android)}}},
      {"stored exactly, not normalised",
       R"({"schema_version": 1, "data": {"slots": [{"slot_index": 9, "os_profile": "linux", "host_name": "  a "},
           {"slot_index": 2, "os_profile": "macos", "host_name": ""}]}})",
       Outcome::Profiles, "",
       StoredSlotProfiles{{slot(9, OsProfile::linux_os, "  a "), slot(2, OsProfile::macos, "")}}},
      {"white space after the value", "{\"schema_version\": 1, \"data\": {\"slots\": []}}\n\t\r ", Outcome::Profiles,
       ""},
      {"text after the value", R"({"schema_version": 1, "data": {"slots": []}} x)", Outcome::Malformed, ""},
      {"not JSON", "slot 1: mac", Outcome::Malformed, "is malformed JSON"},
      {"newer", R"({"schema_version": 2, "data": {"slots": "whatever"}})", Outcome::Newer,
       "reports schema_version 2, but this build only understands up to 1"},
      {"version 0", R"({"schema_version": 0, "data": {"slots": []}})", Outcome::MissingMigration,
       "advance schema_version 0"},
      {"version missing", R"({"data": {"slots": []}})", Outcome::Malformed, "missing or non-integer `schema_version`"},
      {"version as text", R"({"schema_version": "1", "data": {"slots": []}})", Outcome::Malformed,
       "missing or non-integer `schema_version`"},
      {"negative version", R"({"schema_version": -1, "data": {"slots": []}})", Outcome::Malformed,
       "missing or non-integer `schema_version`"},
      {"fractional version", R"({"schema_version": 1.5, "data": {"slots": []}})", Outcome::Malformed,
       "missing or non-integer `schema_version`"},
      {"top level not an object", R"([{"schema_version": 1}])", Outcome::Malformed,
       "missing or non-integer `schema_version`"},
      {"slot without os_profile", R"({"schema_version": 1, "data": {"slots": [{"slot_index": 0}]}})",
       Outcome::PostParse, "missing field `os_profile`"},
      {"slot without slot_index", R"({"schema_version": 1, "data": {"slots": [{"os_profile": "ios"}]}})",
       Outcome::PostParse, "missing field `slot_index`"},
      {"member given twice",
       R"({"schema_version": 1, "data": {"slots": [{"slot_index": 0, "slot_index": 1, "os_profile": "ios"}]}})",
       Outcome::PostParse, "duplicate field `slot_index`"},
      {"host name of the wrong type",
       R"({"schema_version": 1, "data": {"slots": [{"slot_index": 0, "host_name": 5, "os_profile": "ios"}]}})",
       Outcome::PostParse, "invalid type"},
      {"index beyond 8 bits", R"({"schema_version": 1, "data": {"slots": [{"slot_index": 256, "os_profile": "ios"}]}})",
       Outcome::PostParse, "post-migration payload"},
      {"unknown profile", R"({"schema_version": 1, "data": {"slots": [{"slot_index": 0, "os_profile": "beos"}]}})",
       Outcome::PostParse, "unknown variant `beos`"},
      {"positional slot too short", R"({"schema_version": 1, "data": {"slots": [[0, null]]}})", Outcome::PostParse,
       "invalid length"},
      {"no data", R"({"schema_version": 1})", Outcome::PostParse, "missing field `data`"},
      {"slots not a list", R"({"schema_version": 1, "data": {"slots": {}}})", Outcome::PostParse, "invalid type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path path = dir.path() / "slot-profiles.json";
    // A row without text leaves the folder empty, which is how the absent file is set up.
    if (c.text) testing::write_file(path, *c.text);
    auto read = read_slot_profiles_file(path);
    switch (c.outcome) {
      case Outcome::Profiles:
        ASSERT_TRUE(read && *read) << (read ? "absent" : read.error().display());
        EXPECT_EQ(**read, c.profiles);
        // This continues the loop over the cases, so a successful read skips the error checks; a
        // break would only leave the switch.
        continue;
      case Outcome::Absent:
        ASSERT_TRUE(read);
        EXPECT_FALSE(*read);
        continue;
      default: break;
    }
    // The rows still here expect an error, so a read that succeeds must stop the test before
    // error() is used.
    ASSERT_FALSE(read);
    const auto& error = read.error();
    switch (c.outcome) {
      case Outcome::Malformed: EXPECT_TRUE(error.is<platform::MigrationError::Malformed>()); break;
      case Outcome::Newer: {
        // The pointer is null when the error is of another kind, so it is asserted before its
        // members are read.
        auto* newer = error.get_if<platform::MigrationError::NewerThanSupported>();
        ASSERT_TRUE(newer);
        EXPECT_EQ(newer->found, 2u);
        EXPECT_EQ(newer->current, 1u);
        break;
      }
      case Outcome::MissingMigration: {
        auto* missing = error.get_if<platform::MigrationError::MissingMigration>();
        ASSERT_TRUE(missing);
        // The error carries the version the file has and the one this build needs: 0 and 1 for the
        // "version 0" row.
        EXPECT_EQ(missing->from, 0u);
        EXPECT_EQ(missing->current, 1u);
        break;
      }
      case Outcome::PostParse: EXPECT_TRUE(error.is<platform::MigrationError::PostMigrationParse>()); break;
      default: break;
    }
    EXPECT_NE(error.display().find(c.message), std::string::npos) << error.display();
    // Whatever its kind, an error has to tell the user which file it is about.
    EXPECT_NE(error.display().find(path.string()), std::string::npos) << "names the file: " << error.display();
    // The check guards the dereference; the rows that get this far do have a text.
    if (c.text) {
      EXPECT_EQ(testing::file_text(path), *c.text) << "reading leaves the file as it was";
    }
  }
}

// The write looks at the version already on disk before it replaces anything, so data that only a
// newer build understands survives. 4294967296 is 2^32, which would become 0 if it were cut to 32
// bits, and it must still count as newer.
TEST(SlotProfilesFile, ANewerBuildsFileIsNeverSavedOver) {
  for (const char* stored : {R"({"schema_version": 2, "data": {"slots": [], "hosts": {}}})",
                             R"({"schema_version": 4294967296, "data": {}})"}) {
    SCOPED_TRACE(stored);
    testing::TempDir dir;
    const fs::path path = dir.path() / "slot-profiles.json";
    testing::write_file(path, stored);
    // The same list is written without trouble in the first test, so the refusal comes from the
    // file that is already there.
    auto wrote = write_slot_profiles_file(path, default_slot_profiles());
    ASSERT_FALSE(wrote);
    EXPECT_EQ(testing::file_text(path), stored);
  }
}

}  // namespace
}  // namespace scrivanta::ipc_server::slots::test
