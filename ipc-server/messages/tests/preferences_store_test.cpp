/*
 * Runs the store against real files in a temporary folder and checks both the returned values and
 * what is left on disk. The cases cover a missing, a malformed, a newer and an older file, and a
 * save with no file at all. The fixture writes and reads the file directly, without the store, so
 * a test can set up any content and compare the bytes afterwards. It also captures log messages,
 * through a process-wide sink that is set before each test and cleared after it.
 */
#include "scrivanta/ipc_messages/preferences_store.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "scrivanta/platform/log_event.hpp"
#include "scrivanta/testing/temp_home.hpp"

namespace {

using namespace scrivanta::ipc_messages;
namespace fs = std::filesystem;
namespace platform = scrivanta::platform;

// GoogleTest builds a new fixture for each test, so the folder and the captured messages start out
// empty every time.
class PreferencesStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_log_sink([this](const platform::LogRecord& r) { logged_.push_back(std::string(r.message)); });
  }
  // The sink holds a pointer to this fixture and has to be removed before the fixture is
  // destroyed; a later log event would otherwise append to a dead vector.
  void TearDown() override { platform::set_log_sink({}); }

  fs::path dir() const { return tmp_.path() / "settings"; }
  fs::path file() const { return dir() / "preferences.json"; }
  // Creates the folder itself, since no store function has run yet. The temporary stream closes at
  // the end of the statement, so the text is on disk before the store opens the file.
  void write(std::string_view text) {
    fs::create_directories(dir());
    std::ofstream(file()) << text;
  }
  std::string read() const {
    std::ifstream in(file());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  scrivanta::testing::TempDir tmp_;
  std::vector<std::string> logged_;
};

TEST_F(PreferencesStoreTest, AMissingFileStartsWithEveryConsentOff) {
  auto loaded = load_preferences(dir());
  ASSERT_TRUE(loaded) << loaded.error().display();
  // The optional must hold a value: the point is a stored "no" for both switches, not the absence
  // of an answer.
  ASSERT_TRUE(loaded->preferences.telemetry);
  EXPECT_FALSE(loaded->preferences.telemetry->crash_reports);
  EXPECT_FALSE(loaded->preferences.telemetry->usage_telemetry);
  EXPECT_EQ(loaded->preferences.typing_test.duration_s, 60u);
  EXPECT_TRUE(loaded->preferences.typing_speed.menu_bar);
  // Written as a new private file.
  auto written = json::from_text<PreferencesFile>(read());
  ASSERT_TRUE(written);
  EXPECT_EQ(written->schema_version, 1u);
  EXPECT_EQ(written->preferences, loaded->preferences);
  // Masking with perms::all and comparing for equality demands exactly mode 0600; an extra group
  // or other bit fails the test.
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(read_telemetry_consent(dir()).crash_reports);
}

TEST_F(PreferencesStoreTest, AnUnreadableFileIsSetAsideAndRebuiltWithoutConsent) {
  // The outer closing brace is missing, while crash_reports is already true. The checks below thus
  // show that consent is not salvaged from the readable part of a broken file.
  write(R"({"schema_version": 1, "telemetry": {"crash_reports": true})");  // cut short
  auto loaded = load_preferences(dir());
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_FALSE(loaded->preferences.telemetry.has_value());
  EXPECT_TRUE(fs::exists(dir() / "preferences.json.malformed"));
  auto rebuilt = json::from_text<PreferencesFile>(read());
  ASSERT_TRUE(rebuilt);
  EXPECT_FALSE(rebuilt->preferences.telemetry.has_value());
  const auto consent = read_telemetry_consent(dir());
  EXPECT_FALSE(consent.crash_reports || consent.usage_telemetry);
}

TEST_F(PreferencesStoreTest, ANewerFileIsUsedButNeverSavedOver) {
  // Version 2 is one above the supported version. The known theme must still take effect, and the
  // unknown member must not make the read fail.
  const std::string newer = R"({"schema_version": 2, "theme": "dark", "future": {"x": 1}})";
  write(newer);
  auto loaded = load_preferences(dir());
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(loaded->schema_version, 2u);
  EXPECT_EQ(loaded->preferences.theme, scrivanta::protocol::Theme::dark);
  ASSERT_EQ(logged_.size(), 1u);
  EXPECT_EQ(logged_[0], "preferences.json was written by a newer Plexo; loading it as-is");

  auto saved = save_preferences(dir(), loaded->preferences);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().display(),
            "file at " + file().string() +
                " reports schema_version 2, but this build only understands up to 1; refusing to load (a newer Plexo "
                "wrote it \xE2\x80\x94 restart this Plexo or upgrade)");
  // Comparing with the original string proves that the refused save left every byte alone,
  // including spacing that a rewrite would have changed.
  EXPECT_EQ(read(), newer);
}

TEST_F(PreferencesStoreTest, ASaveKeepsOtherMembersAndRefusesAFileThatDoesNotRead) {
  // One file covers three rules of a save: version 0 is raised to 1, the unknown "zz" is carried
  // over, and the stored light theme gives way to the dark one passed in.
  write(R"({"schema_version": 0, "zz": [1], "theme": "light"})");
  Preferences p;
  p.theme = scrivanta::protocol::Theme::dark;
  p.telemetry = TelemetryConsent{true, true};
  ASSERT_TRUE(save_preferences(dir(), p));
  auto back = json::from_text<PreferencesFile>(read());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->schema_version, 1u);
  EXPECT_EQ(back->preferences, p);
  EXPECT_EQ(json::to_text(back->other_members.at("zz")), "[1]");
  EXPECT_TRUE(read_telemetry_consent(dir()).usage_telemetry);

  // This is well-formed JSON that lacks schema_version, so it fails only once the object ends. The
  // closing brace is the 17th character, hence column 17 in the expected message.
  write("{\"theme\": \"dark\"}");
  auto refused = save_preferences(dir(), p);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "preferences.json does not parse; not overwriting it: missing field `schema_version` at line 1 column 17");
  EXPECT_EQ(read(), "{\"theme\": \"dark\"}");
}

// Nothing is loaded beforehand, so the save has to create the folder as well as the file. The
// preferences hold no consent, and the final check looks at the raw text to show that the key is
// left out, not written as null.
TEST_F(PreferencesStoreTest, ASaveWithoutAFileStartsAtVersionOne) {
  Preferences p;
  ASSERT_TRUE(save_preferences(dir(), p));
  auto back = json::from_text<PreferencesFile>(read());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->schema_version, 1u);
  EXPECT_TRUE(back->other_members.empty());
  EXPECT_EQ(read().find("telemetry"), std::string::npos);
}

}  // namespace
