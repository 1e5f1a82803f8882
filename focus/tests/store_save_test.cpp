// Saving focus-profiles.json: what lands on disk and with which rights, the history line each
// save appends, and the failures a save reports or only logs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "scrivanta/focus/profiles.hpp"
#include "scrivanta/platform/clock.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace scrivanta::focus {
namespace {

namespace fs = std::filesystem;
using platform::LogLevel;
using platform::MigrationError;
using testing::file_text;
using testing::write_file;

// The mask drops the file type and keeps the permission bits along with setuid, setgid and sticky:
// 0100600 becomes 0600. If stat fails, the expectation is recorded as failed and the zeroed struct
// gives 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Timer and launches stay unset and so do not appear in the saved text, while `dnd` keeps its
// default, which is written as "toggle". Without an active id the document is written with
// `active_id` null.
FocusProfilesDoc one_profile(std::optional<std::string> active) {
  FocusProfilesDoc doc;
  FocusProfile p;
  p.id = "mine";
  p.name = "Mine";
  p.schema_version = 2;
  p.effects.tallyglass = TallyglassEffect{true, 250};
  doc.profiles.push_back(p);
  doc.active_id = std::move(active);
  return doc;
}

// Neither "a" nor "b" exists beforehand, so the rights are checked on each folder the save had to
// create, not just on the innermost.
TEST(StoreSave, WritesPrivatelyIntoFoldersItCreatesPrivately) {
  testing::TempDir tmp;
  const fs::path dir = tmp.path() / "a" / "b";
  FocusStore store(dir);
  auto saved = store.save(one_profile("mine"));
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(mode_of(tmp.path() / "a"), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(store.path()), 0600u);
  EXPECT_EQ(mode_of(store.history_path()), 0600u);
  EXPECT_EQ(file_text(store.path()), render_profiles_file(one_profile("mine")));
  // The document ends without a line feed, whereas each line of the history ends with one.
  EXPECT_FALSE(file_text(store.path()).ends_with("\n"));
  // No temporary is left beside the document.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // The match is exact, so a plain save must not leave a lock file either, unlike a load that
  // recovers a document.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("focus-profiles.json", "focus-profiles-history.jsonl"));
}

TEST(StoreSave, LeavesAnExistingFolderAsItIs) {
  testing::TempDir tmp;
  fs::create_directories(tmp.path() / "cfg");
  // Set explicitly because the rights create_directories gives depend on the process's umask.
  fs::permissions(tmp.path() / "cfg", fs::perms(0755));
  FocusStore store(tmp.path() / "cfg");
  ASSERT_TRUE(store.save(one_profile("mine")));
  EXPECT_EQ(mode_of(tmp.path() / "cfg"), 0755u);
}

TEST(StoreSave, AppendsOneCompactHistoryLinePerSaveEvenWhenNothingChanged) {
  testing::TempDir tmp;
  FocusStore store(tmp.path());
  testing::LogCapture logs(LogLevel::Debug);
  const std::uint64_t before = platform::time::now_unix_ms();
  // The first two saves are identical on purpose: the second must add its line although the
  // document is the same.
  ASSERT_TRUE(store.save(one_profile("mine")));
  ASSERT_TRUE(store.save(one_profile("mine")));
  ASSERT_TRUE(store.save(one_profile(std::nullopt)));
  const std::uint64_t after = platform::time::now_unix_ms();

  const std::string text = file_text(store.history_path());
  // Has to stop the test when it fails: without a last feed, find() in the loop below would return
  // npos, `end + 1` would wrap to 0 and the loop would start over forever.
  ASSERT_TRUE(text.ends_with("\n"));
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 3u);
  // Compact form, with no blanks between members. The last two braces close the payload and then
  // the whole line.
  const std::string payload_active =
      R"("payload":{"profiles":[{"id":"mine","name":"Mine","schema_version":2,"effects":{"dnd":"toggle",)"
      R"("tallyglass":{"reset":true,"target":250}}}],"active_id":"mine"}})";
  const std::string payload_none =
      R"("payload":{"profiles":[{"id":"mine","name":"Mine","schema_version":2,"effects":{"dnd":"toggle",)"
      R"("tallyglass":{"reset":true,"target":250}}}],"active_id":null}})";
  // Each entry begins at the comma after the time stamp, the one part of a line that can't be
  // known beforehand. The raw strings use the delimiter x because the summary contains a closing
  // parenthesis followed by a quote, which would end a plain raw string.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {R"x(,"kind":"focus-profiles","summary":"1 profiles (mine active)",)x", payload_active},
      {R"x(,"kind":"focus-profiles","summary":"1 profiles (mine active)",)x", payload_active},
      {R"x(,"kind":"focus-profiles","summary":"1 profiles (<none> active)",)x", payload_none},
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    const std::string& line = lines[i];
    ASSERT_TRUE(line.starts_with(R"({"timestamp_ms":)"));
    auto digits_end = line.find(',');
    // 16 is the length of the opening brace, the quoted `timestamp_ms` and the colon, so the
    // digits run from there to the first comma.
    const std::uint64_t stamp = std::stoull(line.substr(16, digits_end - 16));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(line.substr(digits_end), expected[i].first + expected[i].second);
  }

  auto wrote = logs.with_message("wrote focus-profiles.json");
  ASSERT_EQ(wrote.size(), 3u);
  EXPECT_EQ(wrote[0].level, LogLevel::Debug);
  EXPECT_EQ(wrote[0].target, "scrivanta_focus::store");
  EXPECT_EQ(wrote[0].field("path"), store.path().string());
  EXPECT_EQ(wrote[0].field("profiles"), "1");
  EXPECT_EQ(wrote[0].field("active"), "mine");
}

TEST(StoreSave, AFailedHistoryAppendIsOnlyLogged) {
  testing::TempDir tmp;
  FocusStore store(tmp.path());
  // Opening a folder for appending fails with "Is a directory", whatever rights the test runs
  // with.
  fs::create_directories(store.history_path());  // a folder where the history file goes
  testing::LogCapture logs(LogLevel::Debug);
  auto saved = store.save(one_profile("mine"));
  // The document is what counts for the caller: the save succeeds and logs its "wrote" event
  // although the history line is lost, which leaves only a warning.
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(file_text(store.path()), render_profiles_file(one_profile("mine")));
  auto warned = logs.with_message("failed to append focus-profiles history entry");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, LogLevel::Warn);
  EXPECT_EQ(warned[0].target, "scrivanta_focus::store");
  EXPECT_EQ(warned[0].field("error"), "Is a directory (os error 21)");
  EXPECT_EQ(logs.count("wrote focus-profiles.json"), 1u);
}

// Whether every line of the history reads as a JSON object; the first one that does not, if any.
::testing::AssertionResult every_line_whole(const std::string& text) {
  for (const std::string& line : testing::text_lines(text)) {
    auto value = json::parse(line);
    // Being valid JSON is not enough: a torn rest such as "1" would parse as a number, so the
    // value has to be an object.
    if (!value || !value->is_object()) return ::testing::AssertionFailure() << "not a whole line: " << line;
  }
  return ::testing::AssertionSuccess();
}

// What an interrupted append left at the history's end never joins the next save's line: the
// remains are cut off, while a whole entry that only lacks its line feed gets it and stays.
TEST(StoreSave, AnInterruptedAppendNeverSpoilsTheNextLine) {
  const std::string whole = R"x({"timestamp_ms":1,"kind":"focus-profiles","summary":"0 profiles (<none> active)",)x"
                            R"("payload":{"profiles":[],"active_id":null}})";
  // The first 40 bytes end directly before the closing quote of "focus-profiles", so the entry
  // breaks off inside a string.
  const std::string torn = whole.substr(0, 40);
  struct Case {
    const char* name;
    std::string before;
    std::vector<std::string> kept;  // the lines before the new one
  };
  const Case cases[] = {
      {"torn after a whole line", whole + "\n" + torn, {whole}},
      {"torn alone", torn, {}},
      {"a whole line without its feed", whole, {whole}},
      {"torn right after its opening brace", whole + "\n{", {whole}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    FocusStore store(tmp.path());
    // The history is there before the store's first save, while the document is not, so repairing
    // the end of the history doesn't depend on a document.
    write_file(store.history_path(), c.before);
    ASSERT_TRUE(store.save(one_profile("mine")));
    const std::string text = file_text(store.history_path());
    EXPECT_TRUE(text.ends_with("\n"));
    EXPECT_TRUE(every_line_whole(text)) << text;
    std::vector<std::string> lines = testing::text_lines(text);
    ASSERT_EQ(lines.size(), c.kept.size() + 1) << text;
    // Everything but the last line must equal the earlier whole lines byte for byte. The size
    // assertion above guarantees that there is a last line to leave out.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end() - 1), c.kept);
    EXPECT_THAT(lines.back(), ::testing::HasSubstr(R"x("summary":"1 profiles (mine active)")x"));
  }
}

// Saves as often as a client likes never grow the history past its limit: 24 MiB of lines leave
// it under 17 MiB, its oldest lines gone, the newest whole at its end. A document larger than the
// kept size on its own still leaves its newest line there, alone.
TEST(StoreSave, TheHistoryKeepsToItsLimit) {
  struct Case {
    const char* name;
    std::size_t name_bytes;  // of the profile's name, changed by every save
    std::uint64_t min_left;  // what the history holds at least after the last save
  };
  // The first floor lies 300 KiB below the kept size, a little more than one line of 256 KiB,
  // which leaves room for cutting at a line's boundary. The second is the size of a single name,
  // as one line of 13 MiB has to survive whole.
  const Case cases[] = {
      {"lines of 256 KiB", 256u << 10, kProfilesHistoryKeptBytes - (300u << 10)},
      {"lines larger than the kept size", 13u << 20, 13u << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    FocusStore store(tmp.path());
    FocusProfilesDoc doc = one_profile("mine");
    std::uint64_t appended = 0;
    // Counts only the bytes of the names, so the lines really appended come to slightly more.
    // Small names take 96 saves to reach 24 MiB, large ones two.
    for (int i = 0; appended < (24u << 20); ++i) {
      // The leading number makes every name different, which is how the last line can be
      // recognised as coming from the last save.
      doc.profiles[0].name = std::to_string(i) + std::string(c.name_bytes, 'n');
      ASSERT_TRUE(store.save(doc));
      appended += doc.profiles[0].name.size();
      // Checked after every save, so the history may not exceed the limit even for a while. With
      // large names two lines would come to 26 MiB, so the first has to go at the second save.
      ASSERT_LT(fs::file_size(store.history_path()), 17u << 20) << "after " << appended << " bytes";
    }
    const std::string text = file_text(store.history_path());
    EXPECT_GE(text.size(), c.min_left) << "more than the oldest lines went";
    EXPECT_TRUE(every_line_whole(text));
    const std::vector<std::string> lines = testing::text_lines(text);
    ASSERT_FALSE(lines.empty());
    auto last = json::parse(lines.back());
    ASSERT_TRUE(last);
    const json::Array* profiles = (*last)["payload"]["profiles"].as_array();
    ASSERT_TRUE(profiles && profiles->size() == 1);
    const std::string* name = (*profiles)[0]["name"].as_string();
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, doc.profiles[0].name) << "the newest line is the last save's";
    // Dropping old lines must not loosen the file's rights.
    EXPECT_EQ(mode_of(store.history_path()), 0600u);
  }
}

TEST(StoreSave, MembersTheRecordsDoNotNameAreGoneAfterTheNextSave) {
  testing::TempDir tmp;
  FocusStore store(tmp.path());
  // Besides the unknown `note` and `colour`, this holds longer spellings that are read and then
  // written in short form: `dnd` as an object becomes "toggle", a null timer and an empty launch
  // list disappear, and the missing `target` is written as 0.
  write_file(store.path(),
             R"({"schema_version":2,"note":"x","data":{"profiles":[{"id":"a","name":"A","schema_version":2,)"
             R"("colour":"red","effects":{"dnd":{"toggle":null},"timer":null,"tallyglass":{"reset":false},)"
             R"("app_launches":[]}}],"active_id":"none-such"}})");
  auto doc = store.load();
  ASSERT_TRUE(doc) << doc.error().display();
  // An active id that matches no profile is neither refused nor cleared, by the load or by the
  // save.
  EXPECT_EQ(doc->active_id, std::optional<std::string>("none-such"));
  ASSERT_TRUE(store.save(*doc));
  EXPECT_EQ(file_text(store.path()), R"({
  "schema_version": 2,
  "data": {
    "profiles": [
      {
        "id": "a",
        "name": "A",
        "schema_version": 2,
        "effects": {
          "dnd": "toggle",
          "tallyglass": {
            "reset": false,
            "target": 0
          }
        }
      }
    ],
    "active_id": "none-such"
  }
})");
}

// Failures the caller gets; the previous document stays as it was.
TEST(StoreSave, ReportsFailuresAndKeepsThePreviousDocument) {
  testing::TempDir tmp;
  {
    // The folder cannot be made: its parent is a file.
    write_file(tmp.path() / "blocked", "x");
    FocusStore store(tmp.path() / "blocked" / "cfg");
    auto saved = store.save(one_profile("mine"));
    ASSERT_FALSE(saved);
    EXPECT_TRUE(std::holds_alternative<MigrationError::Io>(saved.error().variant()));
    // The error names the folder that could not be made, not the document inside it.
    EXPECT_EQ(saved.error().path(), tmp.path() / "blocked" / "cfg");
    EXPECT_THAT(saved.error().display(),
                ::testing::StartsWith("io error reading or writing " + (tmp.path() / "blocked" / "cfg").string()));
  }
  {
    // A newer build's document is not replaced.
    FocusStore store(tmp.path() / "newer");
    const std::string newer = R"({"schema_version":5,"data":{"profiles":[],"more":[1,2]}})";
    write_file(store.path(), newer);
    // A save checks the version of the document already on disk. It refuses to replace a newer
    // one, whereas a load sets a newer document aside and seeds the defaults.
    auto saved = store.save(one_profile("mine"));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().display(), "file at " + store.path().string() +
                                           " reports schema_version 5, but this build only understands up to 2; "
                                           "refusing to load (a newer Plexo wrote it — restart this Plexo or upgrade)");
    EXPECT_EQ(file_text(store.path()), newer);
    // A refused save adds no history line, so the history lists only documents that were really
    // written.
    EXPECT_FALSE(fs::exists(store.history_path()));
  }
}

}  // namespace
}  // namespace scrivanta::focus
