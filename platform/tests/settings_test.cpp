/*
 * Exercises how settings.json is read, created, repaired and updated, mostly on real files in a
 * temporary folder. UserSettings::read_text turns text into settings plus a note of dropped legacy
 * members, or into an error with an exact message. load_or_create ends with defaults on disk when
 * the file is missing or malformed, and leaves a readable one alone. UserSettings::update reads
 * the file, runs the caller's change on the result and writes only when there is something to
 * write. Several tests compare whole files, so member order and indentation count as behaviour.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "log_capture.hpp"
#include "scrivanta/platform/stores/settings.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/temp_home.hpp"

namespace {

using namespace scrivanta::platform;
using namespace scrivanta::platform::settings;
using scrivanta::platform::test::LogCapture;
namespace fs = std::filesystem;
using scrivanta::testing::file_text;
using scrivanta::testing::write_file;
namespace json = scrivanta::protocol::json;

// Gives the permission bits alone: a regular file's 0100600 comes back as 0600. EXPECT is used
// because ASSERT can't return from a function with a result; if stat fails, the zeroed struct
// makes this 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Compared byte for byte: members in the order the store writes them, two-space indents and no
// newline after the last brace. A new setting or changed default has to be entered here as well.
constexpr std::string_view kDefaultText =
    "{\n"
    "  \"schema_version\": 1,\n"
    "  \"developer_mode\": false,\n"
    "  \"onboarding_complete\": false,\n"
    "  \"hotkeys\": {\n"
    "    \"open_plexo\": \"Ctrl+Alt+C\",\n"
    "    \"timer_toggle\": \"Ctrl+Alt+T\",\n"
    "    \"tallyglass_toggle\": \"Ctrl+Alt+W\",\n"
    "    \"focus_toggle_profile\": \"Ctrl+Alt+F\"\n"
    "  },\n"
    "  \"replica_sync\": false\n"
    "}";

// GoogleTest builds a new fixture for each test, so the folders aren't shared. Only config is made
// beforehand; the cache folder is left for load_or_create to make.
class SettingsFile : public ::testing::Test {
 protected:
  // Must stay above dirs: members are initialised in declaration order, and dirs takes its paths
  // from tmp.
  scrivanta::testing::TempDir tmp;
  ServiceDirs dirs{tmp.path() / "config", tmp.path() / "cache", tmp.path() / "logs"};
  fs::path file() const { return dirs.config / "settings.json"; }
  // As the service leaves it: private (a wider one is narrowed with a warning of its own).
  void SetUp() override {
    fs::create_directories(dirs.config);
    // create_directories leaves the mode to the umask (022 gives 0755), so the bits are replaced
    // outright with 0700. The extra warning for a wider folder would break the count of one event
    // in NewerFileIsKeptAndWrittenBackWhole.
    fs::permissions(dirs.config, fs::perms::owner_all, fs::perm_options::replace);
  }
};

TEST_F(SettingsFile, MissingFileIsCreatedWithDefaultsPrivately) {
  auto s = load_or_create(dirs);
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(*s, UserSettings::defaults());
  EXPECT_EQ(file_text(file()), kDefaultText);
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(mode_of(dirs.config), 0700u);
  EXPECT_EQ(mode_of(dirs.cache), 0700u);
  ASSERT_TRUE(fs::exists(dirs.config / "settings.json.lock"));
  EXPECT_EQ(fs::file_size(dirs.config / "settings.json.lock"), 0u);
}

// What one file reads as: the settings, or the malformed-JSON message.
TEST(SettingsRead, Cases) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: reads
    std::function<void(const UserSettings&, bool legacy)> check = nullptr;
  };
  const HotkeyBindings d = HotkeyBindings::defaults();
  // Columns in the messages count from 1 and tell where the reader stood. In
  // {"developer_mode":null} the null fills columns 19 to 22, so the error says 22. A repeated name
  // is reported at its closing quote: the second replica_sync fills 22 to 35, hence 35.
  std::vector<Case> cases = {
      {"empty object takes every default", "{}", "",
       [&](const UserSettings& s, bool legacy) {
         EXPECT_EQ(s, UserSettings::defaults());
         EXPECT_FALSE(legacy);
       }},
      {"only one hotkey, empty text", R"({"hotkeys":{"timer_toggle":""}})", "",
       [&](const UserSettings& s, bool) {
         EXPECT_EQ(s.schema_version, 1u);
         // An empty text is a value of its own and isn't replaced by the default; only absent
         // hotkeys get theirs.
         EXPECT_EQ(s.hotkeys.timer_toggle, "");
         EXPECT_EQ(s.hotkeys.open_plexo, d.open_plexo);
         EXPECT_EQ(s.hotkeys.tallyglass_toggle, d.tallyglass_toggle);
         EXPECT_EQ(s.hotkeys.focus_toggle_profile, d.focus_toggle_profile);
       }},
      {"older name of the Tallyglass hotkey", R"({"hotkeys":{"tallyglass_reset":"Ctrl+9"}})", "",
       [](const UserSettings& s, bool) { EXPECT_EQ(s.hotkeys.tallyglass_toggle, "Ctrl+9"); }},
      {"hotkeys as an array of two", R"({"hotkeys":["A","B"]})", "",
       [&](const UserSettings& s, bool) {
         // The array form goes by position: open_plexo, timer_toggle, tallyglass_toggle,
         // focus_toggle_profile. A short array leaves the rest at their defaults, while a fifth
         // element is an error.
         EXPECT_EQ(s.hotkeys.open_plexo, "A");
         EXPECT_EQ(s.hotkeys.timer_toggle, "B");
         EXPECT_EQ(s.hotkeys.tallyglass_toggle, d.tallyglass_toggle);
       }},
      {"hotkeys as an array of four", R"({"hotkeys":["A","B","C","D"]})", "",
       [](const UserSettings& s, bool) { EXPECT_EQ(s.hotkeys.focus_toggle_profile, "D"); }},
      {"unknown hotkey member is dropped", R"({"hotkeys":{"x":1,"open_plexo":"Q"}})", "",
       [](const UserSettings& s, bool) {
         EXPECT_EQ(s.hotkeys.open_plexo, "Q");
         EXPECT_TRUE(s.unrecognised.empty());
         // Reading still holds x, in the map for hotkeys and not in the top-level one. It is the
         // update of a version 1 file that leaves it out.
         EXPECT_EQ(s.hotkeys_unrecognised.size(), 1u);
       }},
      {"legacy members are dropped and reported", R"({"theme":"dark","telemetry":{},"keep":1})", "",
       [](const UserSettings& s, bool legacy) {
         EXPECT_TRUE(legacy);
         // Three members went in and only keep is left: the legacy ones raise the flag and don't
         // count as unrecognised.
         ASSERT_EQ(s.unrecognised.size(), 1u);
         EXPECT_EQ(s.unrecognised.count("keep"), 1u);
       }},
      {"repeated unknown member keeps the later value", R"({"x":1,"x":2})", "",
       [](const UserSettings& s, bool) { EXPECT_EQ(json::to_text(s.unrecognised.at("x")), "2"); }},
      {"every member set",
       R"({"schema_version":1,"developer_mode":true,"onboarding_complete":true,"replica_sync":true})", "",
       [](const UserSettings& s, bool) {
         EXPECT_TRUE(s.developer_mode);
         EXPECT_TRUE(s.onboarding_complete);
         EXPECT_TRUE(s.replica_sync);
       }},
      {"empty file", "", "settings file is malformed JSON: EOF while parsing a value at line 1 column 0"},
      {"empty array", "[]",
       "settings file is malformed JSON: invalid type: sequence, expected struct UserSettings at line 1 column 0"},
      {"text after the object", "{} x", "settings file is malformed JSON: trailing characters at line 1 column 4"},
      {"null developer mode", R"({"developer_mode":null})",
       "settings file is malformed JSON: invalid type: unit value, expected a boolean at line 1 column 22"},
      {"negative schema version", R"({"schema_version":-1})",
       "settings file is malformed JSON: invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {"schema version beyond 32 bits", R"({"schema_version":4294967296})",
       "settings file is malformed JSON: invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {"recognised member twice", R"({"replica_sync":true,"replica_sync":false})",
       "settings file is malformed JSON: duplicate field `replica_sync` at line 1 column 35"},
      {"old and new Tallyglass names together", R"({"hotkeys":{"tallyglass_reset":"a","tallyglass_toggle":"b"}})",
       "settings file is malformed JSON: duplicate field `tallyglass_toggle` at line 1 column 54"},
      {"hotkey twice", R"({"hotkeys":{"open_plexo":"a","open_plexo":"b"}})",
       "settings file is malformed JSON: duplicate field `open_plexo` at line 1 column 41"},
      {"five hotkeys", R"({"hotkeys":["a","b","c","d","e"]})",
       "settings file is malformed JSON: trailing characters at line 1 column 29"},
      {"hotkey not a text", R"({"hotkeys":{"open_plexo":5}})",
       "settings file is malformed JSON: invalid type: integer `5`, expected a string at line 1 column 26"},
      {"hotkeys of the wrong type", R"({"hotkeys":true})",
       "settings file is malformed JSON: invalid type: boolean `true`, expected struct HotkeyBindings at line 1 column "
       "15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = UserSettings::read_text(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().display();
      if (c.check) c.check(r->settings, r->legacy_dropped);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is_json());
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
}

// The rounds share one folder, so each malformed file must be set aside without taking the name of
// an earlier one.
TEST_F(SettingsFile, UnusableFilesAreSetAsideAndReplacedByDefaults) {
  const std::string bad[] = {"", "[]", "{} trailing"};
  for (int i = 0; i < 3; ++i) {
    write_file(file(), bad[i]);
    LogCapture log;
    auto s = load_or_create(dirs);
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ(*s, UserSettings::defaults());
    EXPECT_EQ(file_text(file()), kDefaultText);
    // The first copy has no number and counting starts at 2: i = 0 gives settings.json.malformed,
    // i = 1 gives settings.json.malformed-2, i = 2 gives settings.json.malformed-3.
    const fs::path aside = i == 0 ? dirs.config / "settings.json.malformed"
                                  : dirs.config / ("settings.json.malformed-" + std::to_string(i + 1));
    ASSERT_TRUE(fs::exists(aside)) << aside;
    EXPECT_EQ(file_text(aside), bad[i]);
    bool warned = false;
    for (const auto& e : log.events()) warned |= e.message == "a file Plexo couldn't use was set aside and rebuilt";
    EXPECT_TRUE(warned);
  }
}

// Version 2 is beyond this build's 1, yet the file loads with a warning, and a later update must
// neither lower the version nor lose the unknown member.
TEST_F(SettingsFile, NewerFileIsKeptAndWrittenBackWhole) {
  write_file(file(), R"({"schema_version":2,"future":{"b":1,"a":[true,{}]}})");
  {
    LogCapture log;
    auto s = load_or_create(dirs);
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ(s->schema_version, 2u);
    auto events = log.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, LogLevel::Warn);
    EXPECT_EQ(events[0].target, "scrivanta_platform::settings");
    EXPECT_EQ(events[0].message,
              "settings.json was written by a newer Plexo; loading it as-is and preserving the fields this build "
              "doesn't know");
    EXPECT_EQ(events[0].field("file_schema_version"), "2");
    EXPECT_EQ(events[0].field_kind("file_schema_version"), LogValueKind::Number);
    EXPECT_EQ(events[0].field("build_schema_version"), "1");
    // Only top-level members are counted: future has two members inside but adds 1.
    EXPECT_EQ(events[0].field("unknown_fields"), "1");
  }
  auto after = UserSettings::update(dirs, [](UserSettings& s) { s.developer_mode = true; });
  ASSERT_TRUE(after) << after.error().display();
  // Known members come first, with defaults for those the file lacked, and the unknown one
  // follows. Inside future the keys come out sorted, a before b, although the file had b first.
  EXPECT_EQ(file_text(file()),
            "{\n"
            "  \"schema_version\": 2,\n"
            "  \"developer_mode\": true,\n"
            "  \"onboarding_complete\": false,\n"
            "  \"hotkeys\": {\n"
            "    \"open_plexo\": \"Ctrl+Alt+C\",\n"
            "    \"timer_toggle\": \"Ctrl+Alt+T\",\n"
            "    \"tallyglass_toggle\": \"Ctrl+Alt+W\",\n"
            "    \"focus_toggle_profile\": \"Ctrl+Alt+F\"\n"
            "  },\n"
            "  \"replica_sync\": false,\n"
            "  \"future\": {\n"
            "    \"a\": [\n"
            "      true,\n"
            "      {}\n"
            "    ],\n"
            "    \"b\": 1\n"
            "  }\n"
            "}");
}

// A newer build's own hotkeys survive a rewrite by this one; in a file of this build's version an
// unknown hotkey member is dropped.
TEST_F(SettingsFile, UnknownHotkeysSurviveOnlyInANewerFile) {
  write_file(file(), R"({"schema_version":2,"hotkeys":{"open_plexo":"A","zoom_toggle":"Ctrl+Z"}})");
  // Changing replica_sync from its default of false gives the update something to write, so the
  // text checked below is a rewritten one.
  ASSERT_TRUE(UserSettings::update(dirs, [](UserSettings& s) { s.replica_sync = true; }));
  std::string text = file_text(file());
  // The match includes the comma before zoom_toggle and the brace after it, so the unknown hotkey
  // must come last within the hotkeys object.
  EXPECT_NE(text.find("\"focus_toggle_profile\": \"Ctrl+Alt+F\",\n    \"zoom_toggle\": \"Ctrl+Z\"\n  },"),
            std::string::npos)
      << text;

  write_file(file(), R"({"schema_version":1,"hotkeys":{"open_plexo":"A","zoom_toggle":"Ctrl+Z"}})");
  ASSERT_TRUE(UserSettings::update(dirs, [](UserSettings& s) { s.replica_sync = true; }));
  text = file_text(file());
  EXPECT_EQ(text.find("zoom_toggle"), std::string::npos) << text;
}

TEST_F(SettingsFile, LegacyMembersLeaveOnlyAtTheNextUpdate) {
  const std::string legacy = R"({"theme":"dark","telemetry":{"usage_telemetry":true}})";
  write_file(file(), legacy);
  ASSERT_TRUE(load_or_create(dirs));
  EXPECT_EQ(file_text(file()), legacy);  // a plain load writes nothing
  // The callback changes nothing, yet a write follows, because dropped legacy members are reason
  // enough for one. The file held nothing else, so the result is exactly the default text.
  auto after = UserSettings::update(dirs, [](UserSettings&) {});
  ASSERT_TRUE(after);
  EXPECT_EQ(file_text(file()), kDefaultText);
}

TEST_F(SettingsFile, OlderHotkeyFormsAreWrittenInTheCurrentForm) {
  write_file(file(), R"({"hotkeys":{"tallyglass_reset":"Ctrl+9"}})");
  ASSERT_TRUE(UserSettings::update(dirs, [](UserSettings& s) { s.replica_sync = true; }));
  auto text = file_text(file());
  EXPECT_NE(text.find("\"tallyglass_toggle\": \"Ctrl+9\""), std::string::npos) << text;
  EXPECT_EQ(text.find("tallyglass_reset"), std::string::npos);

  write_file(file(), R"({"hotkeys":["A","B"]})");
  ASSERT_TRUE(UserSettings::update(dirs, [](UserSettings& s) { s.replica_sync = true; }));
  text = file_text(file());
  EXPECT_NE(text.find("\"open_plexo\": \"A\",\n    \"timer_toggle\": \"B\""), std::string::npos) << text;
}

TEST_F(SettingsFile, UpdateWritesOnlyWhatChanged) {
  // Fixed content that differs from what a save would produce, so any write shows.
  write_file(file(), R"({"developer_mode":true})");
  // Sets what the file already holds, so the settings are equal before and after and the write is
  // skipped.
  auto unchanged = UserSettings::update(dirs, [](UserSettings& s) { s.developer_mode = true; });
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(file_text(file()), R"({"developer_mode":true})");

  auto changed = UserSettings::update(dirs, [](UserSettings& s) { s.onboarding_complete = true; });
  ASSERT_TRUE(changed);
  EXPECT_TRUE(changed->developer_mode);
  EXPECT_TRUE(changed->onboarding_complete);
  auto reread = UserSettings::read_file(dirs);
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->settings, *changed);
  EXPECT_EQ(mode_of(file()), 0600u);
}

// A missing file is reason enough to write: the empty callback leaves the defaults as they are,
// and still the file appears.
TEST_F(SettingsFile, UpdateWithoutFileStartsFromDefaultsAndWrites) {
  auto after = UserSettings::update(dirs, [](UserSettings&) {});
  ASSERT_TRUE(after);
  EXPECT_EQ(file_text(file()), kDefaultText);
  EXPECT_EQ(mode_of(file()), 0600u);
}

// Unlike load_or_create, update doesn't set a malformed file aside. It returns the error, drops
// the change and leaves the bytes as they were.
TEST_F(SettingsFile, UpdateRefusesAMalformedFileAndLeavesIt) {
  write_file(file(), "{oops");
  auto after = UserSettings::update(dirs, [](UserSettings& s) { s.developer_mode = true; });
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is_json());
  EXPECT_EQ(file_text(file()), "{oops");
  EXPECT_FALSE(fs::exists(dirs.config / "settings.json.malformed"));
}

TEST_F(SettingsFile, ReadOfMissingFileIsAnIoError) {
  auto r = UserSettings::read_file(dirs);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_missing_file());
  EXPECT_NE(r.error().cause(), nullptr);
}

// Failing to read says nothing about the content, so load_or_create passes the error on instead of
// setting the path aside and writing defaults.
TEST_F(SettingsFile, UnreadableFileIsReturnedNotRebuilt) {
  fs::create_directories(file());  // a folder where the file should be
  auto s = load_or_create(dirs);
  ASSERT_FALSE(s);
  EXPECT_FALSE(s.error().is_json());
  EXPECT_TRUE(fs::is_directory(file()));
}

// Each thread adds its own member, n0 to n7. An update has to read, change and write as one step:
// if two calls started from the same state, the later write would erase the other's member and
// fewer than 8 would remain.
TEST_F(SettingsFile, ConcurrentUpdatesLoseNothing) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([this, i] {
      auto r = UserSettings::update(dirs,
                                    [i](UserSettings& s) { s.unrecognised["n" + std::to_string(i)] = json::Value(i); });
      EXPECT_TRUE(r);
    });
  }
  for (auto& t : threads) t.join();
  auto r = UserSettings::read_file(dirs);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->settings.unrecognised.size(), 8u);
}

// The display text of a wrapped system error is the system's own, so it doesn't tell a folder
// failure from a file failure.
TEST(SettingsErrorText, Forms) {
  EXPECT_EQ(SettingsError::no_directories().display(), "could not determine user directories for the current platform");
  SettingsError dirs(SettingsError::Dirs{SystemError(IoError::from_errno(EACCES))});
  EXPECT_EQ(dirs.display(), "Permission denied (os error 13)");
  SettingsError io(SettingsError::Io{SystemError(IoError::from_errno(ENOENT))});
  EXPECT_EQ(io.display(), "No such file or directory (os error 2)");
}

// The diagnostic text does tell the kinds apart, under its own labels: Dirs prints as Paths and
// Json as Malformed.
TEST(SettingsErrorText, DiagnosticForms) {
  struct Case {
    SettingsError error;
    const char* want;
  } cases[] = {
      {SettingsError::no_directories(), "Paths(UnknownHome)"},
      {SettingsError(SettingsError::Dirs{SystemError(IoError::from_errno(EACCES))}),
       "Paths(Io(Os { code: 13, message: \"Permission denied\" }))"},
      {SettingsError(SettingsError::Io{SystemError(IoError::from_errno(ENOENT))}),
       "Io(Os { code: 2, message: \"No such file or directory\" })"},
      {SettingsError(SettingsError::Json{JsonError("expected value at line 1 column 1")}),
       "Malformed(Error(\"expected value at line 1 column 1\"))"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.debug(), c.want);
}

}  // namespace
