// preferences.json: creation, rebuild, tolerant reading, retained members, versions and consent.

#include "scrivanta/platform/stores/preferences_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "log_capture.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/temp_home.hpp"

namespace scrivanta::platform::preferences {
namespace {

namespace fs = std::filesystem;
using scrivanta::testing::file_text;

// The test framework builds a new fixture for each test, so a file left by one test is not there
// for the next. The preferences file does not exist until put() or the code under test makes it.
class PreferencesTest : public ::testing::Test {
 protected:
  // Declaration order matters: the folders are derived from this path and the file from the
  // folders. Being first, the temporary folder is also destroyed last.
  testing::TempDir dir;
  ServiceDirs dirs{dir.path() / "config", dir.path() / "cache", dir.path() / "logs"};
  fs::path file = dirs.config / kFileName;
  // Writes the text as given, without checking it, so tests can store broken JSON. The stream is a
  // temporary that closes at the end of its statement, so the whole text is on disk before the
  // code under test reads it.
  void put(std::string_view text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
};

// The expected text fixes the layout as well as the values: two-space indentation, the order of
// the members and no newline at the end. A first start writes telemetry with both answers off,
// unlike a rebuilt file, which has no telemetry member at all.
TEST_F(PreferencesTest, FirstStartCreatesThePrivateFile) {
  auto loaded = load_preferences(dirs);
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(loaded->second, PreferencesOrigin::Created);
  EXPECT_EQ(file_text(file),
            "{\n  \"schema_version\": 1,\n  \"typing_test\": {\n    \"duration_s\": 60,\n    \"history\": [],\n"
            "    \"chime\": true\n  },\n  \"typing_speed\": {\n    \"widget\": false,\n    \"menu_bar\": true\n  },\n"
            "  \"theme\": \"system\",\n  \"telemetry\": {\n    \"crash_reports\": false,\n    \"usage_telemetry\": "
            "false\n  }\n}");
  // Zeroed first, so a failed stat leaves mode 0 and the check below fails instead of reading
  // garbage.
  struct stat st {};
  ::stat(file.c_str(), &st);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_telemetry_consent(dirs), std::pair(false, false));
  EXPECT_FALSE(usage_telemetry_probe(dirs)());
}

// The texts break in different ways, among them an unknown theme, an empty typing_test, a root
// that is not an object, a missing schema_version and a repeated key. Several of them are valid
// JSON, so the shape and the values decide as much as the syntax.
TEST_F(PreferencesTest, MalformedFilesAreRebuiltWithoutConsent) {
  for (const char* text :
       {R"({"schema_version": 1, "theme": "sepia"})", R"({"schema_version": 1, "typing_test": {}})",
        R"({"schema_version": 1, "typing_test": {"duration_s": 60, "history": [{"finished_at_ms": 1,
                               "duration_s": 60, "average_wpm": 1, "peak_wpm": 1, "accuracy_pct": 1, "words": 1,
                               "corrections": 0}]}})",
        R"([1])", R"({"theme": "dark"})", R"({"schema_version": 1, "theme": "dark", "theme": "dark"})"}) {
    SCOPED_TRACE(text);
    // A folder for each text, because the copy set aside for one text would otherwise still be
    // there for the next.
    testing::TempDir d;
    ServiceDirs ds{d.path() / "config", d.path() / "cache", d.path() / "logs"};
    fs::create_directories(ds.config);
    std::ofstream(ds.config / kFileName) << text;
    auto loaded = load_preferences(ds);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->second, PreferencesOrigin::RecoveredFromMalformed);
    // The unreadable text is kept byte for byte beside the new file, so a rebuild does not destroy
    // what the user had.
    EXPECT_EQ(file_text(ds.config / "preferences.json.malformed"), text);
    // The member has to be absent and not merely false: a rebuilt file records no answer, while
    // the consent reader still reports both off.
    EXPECT_EQ(file_text(ds.config / kFileName).find("telemetry"), std::string::npos);
    EXPECT_EQ(read_telemetry_consent(ds), std::pair(false, false));
  }
}

TEST_F(PreferencesTest, NormalizationOnLoad) {
  std::string history;
  // Multiplying by 7 modulo 12 shuffles the times without repeating one: 0, 7, 2, 9, 4, 11, 6, 1,
  // 8, 3, 10, 5. The load has to sort them newest first and keep ten, so 11 leads, 2 ends the
  // list, and 1 and 0 are dropped.
  for (int i = 0; i < 12; ++i)
    history += (i ? "," : "") + std::string("[") + std::to_string((i * 7) % 12) + ",60,1,1,1,1,1,1]";
  put(R"({"schema_version": 1, "typing_test": {"duration_s": 45, "history": [)" + history + "]}, \"telemetry\": null}");
  auto loaded = load_preferences(dirs);
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(loaded->second, PreferencesOrigin::File);
  const Preferences& p = loaded->first;
  // 45 is replaced by the default of 60, whereas other tests here show 30 being kept.
  EXPECT_EQ(p.typing_test.duration_s, 60u);
  // Stops the test on a wrong size, since front() and back() on an empty history would be
  // undefined.
  ASSERT_EQ(p.typing_test.history.size(), 10u);
  EXPECT_EQ(p.typing_test.history.front().finished_at_ms, 11);
  EXPECT_EQ(p.typing_test.history.back().finished_at_ms, 2);
  // An explicit null reads as no recorded answer, which differs from an empty object: that one
  // counts as an answer with both off.
  EXPECT_FALSE(p.telemetry);
  // A load normalises only in memory. An update, by contrast, writes such a file back even when
  // its change asks for nothing.
  EXPECT_NE(file_text(file).find("45"), std::string::npos) << "the file keeps 45 until the next save";
}

TEST_F(PreferencesTest, ANewerFileIsUsedButNeverSavedOver) {
  // Version 3 is above the supported 1. The member typing_test uses the array form, where the
  // first element is the duration, and zeta is a member this build does not know.
  const std::string newer =
      R"({"schema_version": 3, "zeta": {"b": 1, "a": [2]}, "typing_test": [30], "telemetry": {}})";
  put(newer);
  // The capture has to exist before the load, or the warning would be missed.
  test::LogCapture logs;
  auto loaded = load_preferences(dirs);
  ASSERT_TRUE(loaded);
  // Counts the matches instead of looking for one, so a warning logged twice fails as well.
  int warnings = 0;
  for (const auto& e : logs.events())
    warnings += e.message == "preferences.json was written by a newer Plexo; loading it as-is";
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(loaded->second, PreferencesOrigin::File);
  EXPECT_EQ(loaded->first.typing_test.duration_s, 30u);
  Preferences changed = loaded->first;
  EXPECT_EQ(changed.telemetry, TelemetryConsent{}) << "an empty object records consent with both off";
  changed.theme = Theme::dark;
  auto saved = save_preferences(dirs, changed);
  ASSERT_FALSE(saved);
  // The refusal arrives as a migration error, so a caller can tell a newer file from a parse or
  // system failure without reading the text.
  EXPECT_TRUE(std::holds_alternative<MigrationError>(saved.error().variant()));
  EXPECT_EQ(saved.error().display(),
            "file at " + file.string() +
                " reports schema_version 3, but this build only understands up to 1; refusing to load (a newer Plexo "
                "wrote it \xE2\x80\x94 restart this Plexo or upgrade)");
  // Comparing the whole text also catches a save that kept the values but changed the layout.
  EXPECT_EQ(file_text(file), newer);
}

TEST_F(PreferencesTest, ASaveKeepsTheVersionAndUnknownMembersAfterTheKnownOnes) {
  // The same text as in the newer-file test except for the version, so the version alone decides
  // whether the save goes through.
  put(R"({"schema_version": 1, "zeta": {"b": 1, "a": [2]}, "typing_test": [30], "telemetry": {}})");
  auto loaded = load_preferences(dirs);
  ASSERT_TRUE(loaded);
  Preferences changed = loaded->first;
  changed.theme = Theme::dark;
  ASSERT_TRUE(save_preferences(dirs, changed));
  const std::string text = file_text(file);
  EXPECT_TRUE(text.starts_with("{\n  \"schema_version\": 1,"));
  // The searched text runs to the closing brace, so it proves that zeta comes last. Its value
  // survives but its keys come back sorted, a before b, and the empty telemetry object is written
  // out with both answers.
  EXPECT_NE(text.find("\"telemetry\": {\n    \"crash_reports\": false,\n    \"usage_telemetry\": false\n  },\n  "
                      "\"zeta\": {\n    \"a\": [\n      2\n    ],\n    \"b\": 1\n  }\n}"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"theme\": \"dark\""), std::string::npos);
}

// A save never writes over a file it cannot read: a malformed one is set aside only by a load.
TEST_F(PreferencesTest, ASaveRefusesAFileThatDoesNotRead) {
  Preferences p;
  p.telemetry = TelemetryConsent{true, true};
  // Valid JSON that lacks schema_version. The text is 17 characters long, and the error points at
  // the closing brace, where the member is found to be missing.
  put("{\"theme\": \"dark\"}");
  auto refused = save_preferences(dirs, p);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "preferences.json does not parse; not overwriting it: missing field `schema_version` at line 1 column 17");
  EXPECT_EQ(file_text(file), "{\"theme\": \"dark\"}");
  EXPECT_FALSE(fs::exists(dirs.config / "preferences.json.malformed"));

  // The file has to go first, because a folder cannot be made under a name that a file still
  // holds.
  fs::remove(file);
  fs::create_directories(file);  // a folder in its place: it cannot be read at all
  refused = save_preferences(dirs, p);
  ASSERT_FALSE(refused);
  // A system error and not a parse error: the read itself failed, so there was no text to judge.
  EXPECT_TRUE(std::holds_alternative<SystemError>(refused.error().variant()));
  EXPECT_TRUE(fs::is_directory(file));
}

// The cases of a save over a readable file or none.
TEST_F(PreferencesTest, ASaveKeepsOtherMembersAndStartsWithoutAFileAtVersionOne) {
  // An older version, an unknown member and a theme that differs from the one being saved. The
  // save has to raise the version to 1, keep zz and let the given preferences win.
  put(R"({"schema_version": 0, "zz": [1], "theme": "light"})");
  Preferences p;
  p.theme = Theme::dark;
  p.telemetry = TelemetryConsent{true, true};
  ASSERT_TRUE(save_preferences(dirs, p));
  // Reads the result back through the parser, because this test is about values; the layout is
  // pinned by the first-start test.
  auto back = protocol::json::from_text<PreferencesFile>(file_text(file));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->schema_version, 1u);
  EXPECT_EQ(back->preferences, p);
  EXPECT_EQ(protocol::json::to_text(back->other_members.at("zz")), "[1]");
  EXPECT_TRUE(read_telemetry_consent(dirs).second);
  struct stat st {};
  ::stat(file.c_str(), &st);
  // The file made by put() had the default permissions of the process, so a save over an existing
  // file has to end up private too.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  fs::remove(file);
  // Default preferences hold no telemetry answer, and a save does not add one. Only the file made
  // by a first load records both as off.
  ASSERT_TRUE(save_preferences(dirs, Preferences{}));
  back = protocol::json::from_text<PreferencesFile>(file_text(file));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->schema_version, 1u);
  EXPECT_TRUE(back->other_members.empty());
  EXPECT_EQ(file_text(file).find("telemetry"), std::string::npos);
}

// A missing file and a malformed one, as the preferences and the file that results read.
TEST_F(PreferencesTest, CreatedAndRebuiltFilesReadBack) {
  auto created = load_preferences(dirs);
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ(created->first.typing_test.duration_s, 60u);
  EXPECT_TRUE(created->first.typing_speed.menu_bar);
  auto written = protocol::json::from_text<PreferencesFile>(file_text(file));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->schema_version, 1u);
  // What the first start works with and what the next start will read have to be the same values.
  EXPECT_EQ(written->preferences, created->first);

  // Only the outer brace is missing, so the consent inside is complete and says yes. It still must
  // not survive, in memory or on disk, because the file as a whole does not parse.
  put(R"({"schema_version": 1, "telemetry": {"crash_reports": true})");  // cut short
  auto rebuilt = load_preferences(dirs);
  ASSERT_TRUE(rebuilt) << rebuilt.error().display();
  EXPECT_FALSE(rebuilt->first.telemetry.has_value());
  written = protocol::json::from_text<PreferencesFile>(file_text(file));
  ASSERT_TRUE(written);
  EXPECT_FALSE(written->preferences.telemetry.has_value());
}

// The reader returns a plain pair and has no error result: a missing or unparsable file comes out
// as both off, so a failure cannot turn reporting on.
TEST_F(PreferencesTest, ConsentReadsNeverFail) {
  EXPECT_EQ(read_telemetry_consent(dirs), std::pair(false, false)) << "no file";
  put("not json");
  EXPECT_EQ(read_telemetry_consent(dirs), std::pair(false, false));
  put(R"({"schema_version": 1, "telemetry": {"usage_telemetry": true}})");
  // The pair holds crash reports first and usage second. The omitted crash_reports reads as false.
  EXPECT_EQ(read_telemetry_consent(dirs), std::pair(false, true));
  EXPECT_TRUE(usage_telemetry_probe(dirs)());
}

// The read-modify-write: what each kind of file and change leaves on disk and answers. A file that
// must stay as it was is written in a compact form no save of this module produces, so any write
// shows.
TEST(PreferencesUpdate, EachFileAndChangeToOutcome) {
  constexpr std::string_view kCompact =
      R"({"schema_version":1,"typing_test":{"duration_s":30,"history":[],"chime":false},"theme":"light"})";
  constexpr std::string_view kNewer = R"({"schema_version":2,"typing_test":{"duration_s":90},"zeta":1})";
  // No value means that nothing is asked for. That is not the same as returning equal preferences,
  // as the next change does, which counts as a request even if nothing needs writing.
  const PreferencesChange keep = [](const Preferences&) -> std::optional<Preferences> { return std::nullopt; };
  const PreferencesChange same = [](const Preferences& p) -> std::optional<Preferences> { return p; };
  const PreferencesChange dark = [](const Preferences& p) -> std::optional<Preferences> {
    Preferences next = p;
    next.theme = Theme::dark;
    return next;
  };
  enum class Disk { missing, unchanged, rewritten };
  struct Case {
    const char* name;
    std::optional<std::string_view> file;  // none: no file
    PreferencesChange change;
    std::string error;  // the failure's display text ("<path>" stands for the file's path); empty: success
    Disk disk;
    // These defaults match the default preferences, so a row lists only what differs. They are not
    // looked at when the row expects an error.
    bool changed = false;
    Theme theme = Theme::system;
    std::uint32_t duration_s = 60;
  };
  const std::string not_parsing = "preferences.json does not parse; not overwriting it: ";
  // The changed flag tells whether the change asked for something, not whether the file was
  // written. Asking for the stored values gives true with the file untouched, while the 45-second
  // file gives false although it is rewritten. Positions in the errors count from the text:
  // {"schema_version":1} has 20 characters, a blank is the 21st, and the stray x is reported at
  // column 22.
  const std::vector<Case> cases = {
      {"no file, nothing asked: no file made", std::nullopt, keep, "", Disk::missing},
      {"no file, a change: made from the defaults", std::nullopt, dark, "", Disk::rewritten, true, Theme::dark},
      {"the stored values asked again: not written", kCompact, same, "", Disk::unchanged, true, Theme::light, 30},
      {"nothing asked of a file in normal form", kCompact, keep, "", Disk::unchanged, false, Theme::light, 30},
      {"a change is written", kCompact, dark, "", Disk::rewritten, true, Theme::dark, 30},
      {"a file out of normal form is rewritten by any update",
       R"({"schema_version":1,"typing_test":{"duration_s":45}})", keep, "", Disk::rewritten, false},
      {"not JSON", "not json", dark, not_parsing + "expected ident at line 1 column 2", Disk::unchanged},
      {"empty", "", keep, not_parsing + "EOF while parsing a value at line 1 column 0", Disk::unchanged},
      {"white space only", " \n ", dark, not_parsing + "EOF while parsing a value at line 2 column 1", Disk::unchanged},
      {"text after the object", R"({"schema_version":1} x)", keep,
       not_parsing + "trailing characters at line 1 column 22", Disk::unchanged},
      {"a newer build's file: a change is refused", kNewer, dark,
       "file at <path> reports schema_version 2, but this build only understands up to 1; refusing to load (a newer "
       "Plexo wrote it \xE2\x80\x94 restart this Plexo or upgrade)",
       Disk::unchanged},
      {"a newer build's file: its own values answered normalised, not written", kNewer, keep, "", Disk::unchanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir d;
    const ServiceDirs dirs{d.path() / "config", d.path() / "cache", d.path() / "logs"};
    const fs::path file = dirs.config / kFileName;
    if (c.file) scrivanta::testing::write_file(file, *c.file);
    auto updated = update_preferences(dirs, c.change);
    if (!c.error.empty()) {
      ASSERT_FALSE(updated);
      std::string expected = c.error;
      // The temporary path is not known when the table is built, so it is put in here. The 6 is
      // the length of "<path>".
      if (auto at = expected.find("<path>"); at != std::string::npos) expected.replace(at, 6, file.string());
      EXPECT_EQ(updated.error().display(), expected);
    } else {
      ASSERT_TRUE(updated) << updated.error().display();
      EXPECT_EQ(updated->changed, c.changed);
      EXPECT_EQ(updated->preferences.theme, c.theme);
      EXPECT_EQ(updated->preferences.typing_test.duration_s, c.duration_s);
    }
    switch (c.disk) {
      case Disk::missing: EXPECT_FALSE(fs::exists(file)); break;
      // Compares with the stored text, so a row marked unchanged has to supply a file; the
      // optional would otherwise be empty here.
      case Disk::unchanged: EXPECT_EQ(file_text(file), *c.file); break;
      case Disk::rewritten: {
        auto back = protocol::json::from_text<PreferencesFile>(file_text(file));
        ASSERT_TRUE(back) << file_text(file);
        // Guards the dereference below in case a row expects both an error and a rewritten file.
        ASSERT_TRUE(updated);
        EXPECT_EQ(back->preferences, updated->preferences);
        EXPECT_FALSE(back->preferences.telemetry) << "no consent is made up";
        struct stat st {};
        ::stat(file.c_str(), &st);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        break;
      }
    }
    EXPECT_FALSE(fs::exists(dirs.config / "preferences.json.malformed")) << "an update never sets a file aside";
  }
}

// The environment failures: each fails the update and writes nothing.
TEST(PreferencesUpdate, FolderLockAndReadFailuresAreTheResult) {
  struct Case {
    const char* name;
    std::function<void(const ServiceDirs&)> arrange;
    std::string error;
  };
  // A path blocked by something of the wrong kind forces each failure: a file where a folder is
  // needed gives error 20, and a folder where a file is opened gives error 21. Only the first text
  // names the path.
  const std::vector<Case> cases = {
      {"the configuration folder is a file",
       [](const ServiceDirs& dirs) { scrivanta::testing::write_file(dirs.config, "x"); },
       "<config>: Not a directory (os error 20)"},
      {"the lock cannot be opened",
       [](const ServiceDirs& dirs) { fs::create_directories(dirs.config / "preferences.json.lock"); },
       "Is a directory (os error 21)"},
      {"the file cannot be read", [](const ServiceDirs& dirs) { fs::create_directories(dirs.config / kFileName); },
       "Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir d;
    const ServiceDirs dirs{d.path() / "config", d.path() / "cache", d.path() / "logs"};
    c.arrange(dirs);
    int asked = 0;
    // Returns the preferences instead of nothing, so it would count as a request if it were
    // called. The counter shows that the failure comes before that call.
    auto updated = update_preferences(dirs, [&](const Preferences& p) -> std::optional<Preferences> {
      ++asked;
      return p;
    });
    ASSERT_FALSE(updated);
    std::string expected = c.error;
    // The 8 is the length of "<config>"; rows without the placeholder pass through as they are.
    if (auto at = expected.find("<config>"); at != std::string::npos) expected.replace(at, 8, dirs.config.string());
    EXPECT_EQ(updated.error().display(), expected);
    EXPECT_EQ(asked, 0) << "the change never runs without a file it may replace";
  }
}

// The other members and the version of a file this build wrote survive an update.
TEST(PreferencesUpdate, KeepsOtherMembersAndTheFileVersion) {
  testing::TempDir d;
  const ServiceDirs dirs{d.path() / "config", d.path() / "cache", d.path() / "logs"};
  scrivanta::testing::write_file(dirs.config / kFileName,
                                 R"({"schema_version":0,"zz":[1],"telemetry":{"crash_reports":true}})");
  // The returned value replaces the preferences as a whole, so the change starts from a copy. A
  // fresh object would lose the stored telemetry answer.
  auto updated = update_preferences(dirs, [](const Preferences& p) -> std::optional<Preferences> {
    Preferences next = p;
    next.typing_speed.widget = true;
    return next;
  });
  ASSERT_TRUE(updated) << updated.error().display();
  auto back = protocol::json::from_text<PreferencesFile>(file_text(dirs.config / kFileName));
  ASSERT_TRUE(back);
  // The file started at version 0: an older version is raised to the current one, not kept.
  EXPECT_EQ(back->schema_version, 1u);
  EXPECT_EQ(protocol::json::to_text(back->other_members.at("zz")), "[1]");
  // The file gave only crash_reports. The stored yes survives an unrelated change, and the missing
  // half is filled in as no.
  EXPECT_EQ(back->preferences.telemetry, (TelemetryConsent{.crash_reports = true, .usage_telemetry = false}));
  EXPECT_TRUE(back->preferences.typing_speed.widget);
}

}  // namespace
}  // namespace scrivanta::platform::preferences
