// preferences.json: creation, rebuild, tolerant reading, retained members, versions and consent.

#include "scrivanta/platform/preferences_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "log_capture.hpp"
#include "scrivanta/testing/temp_home.hpp"

namespace scrivanta::platform::preferences {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class PreferencesTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  ServiceDirs dirs{dir.path() / "config", dir.path() / "cache", dir.path() / "logs"};
  fs::path file = dirs.config / kFileName;
  void put(std::string_view text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
};

TEST_F(PreferencesTest, FirstStartCreatesThePrivateFile) {
  auto loaded = load_preferences(dirs);
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(loaded->second, PreferencesOrigin::Created);
  EXPECT_EQ(slurp(file),
            "{\n  \"schema_version\": 1,\n  \"typing_test\": {\n    \"duration_s\": 60,\n    \"history\": [],\n"
            "    \"chime\": true\n  },\n  \"typing_speed\": {\n    \"widget\": false,\n    \"menu_bar\": true\n  },\n"
            "  \"theme\": \"system\",\n  \"telemetry\": {\n    \"crash_reports\": false,\n    \"usage_telemetry\": false\n  }\n}");
  struct stat st {};
  ::stat(file.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_telemetry_consent(dirs), std::pair(false, false));
  EXPECT_FALSE(usage_telemetry_probe(dirs)());
}

TEST_F(PreferencesTest, MalformedFilesAreRebuiltWithoutConsent) {
  for (const char* text : {R"({"schema_version": 1, "theme": "sepia"})", R"({"schema_version": 1, "typing_test": {}})",
                           R"({"schema_version": 1, "typing_test": {"duration_s": 60, "history": [{"finished_at_ms": 1,
                               "duration_s": 60, "average_wpm": 1, "peak_wpm": 1, "accuracy_pct": 1, "words": 1,
                               "corrections": 0}]}})",
                           R"([1])", R"({"theme": "dark"})", R"({"schema_version": 1, "theme": "dark", "theme": "dark"})"}) {
    SCOPED_TRACE(text);
    testing::TempDir d;
    ServiceDirs ds{d.path() / "config", d.path() / "cache", d.path() / "logs"};
    fs::create_directories(ds.config);
    std::ofstream(ds.config / kFileName) << text;
    auto loaded = load_preferences(ds);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->second, PreferencesOrigin::RecoveredFromMalformed);
    EXPECT_EQ(slurp(ds.config / "preferences.json.malformed"), text);
    EXPECT_EQ(slurp(ds.config / kFileName).find("telemetry"), std::string::npos);
    EXPECT_EQ(read_telemetry_consent(ds), std::pair(false, false));
  }
}

TEST_F(PreferencesTest, NormalizationOnLoad) {
  std::string history;
  for (int i = 0; i < 12; ++i)
    history += (i ? "," : "") + std::string("[") + std::to_string((i * 7) % 12) + ",60,1,1,1,1,1,1]";
  put(R"({"schema_version": 1, "typing_test": {"duration_s": 45, "history": [)" + history + "]}, \"telemetry\": null}");
  auto loaded = load_preferences(dirs);
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(loaded->second, PreferencesOrigin::File);
  const Preferences& p = loaded->first;
  EXPECT_EQ(p.typing_test.duration_s, 60u);
  ASSERT_EQ(p.typing_test.history.size(), 10u);
  EXPECT_EQ(p.typing_test.history.front().finished_at_ms, 11);
  EXPECT_EQ(p.typing_test.history.back().finished_at_ms, 2);
  EXPECT_FALSE(p.telemetry);
  EXPECT_NE(slurp(file).find("45"), std::string::npos) << "the file keeps 45 until the next save";
}

TEST_F(PreferencesTest, ANewerFileKeepsItsVersionAndUnknownMembers) {
  put(R"({"schema_version": 3, "zeta": {"b": 1, "a": [2]}, "typing_test": [30], "telemetry": {}})");
  test::LogCapture logs;
  auto loaded = load_preferences(dirs);
  ASSERT_TRUE(loaded);
  int warnings = 0;
  for (const auto& e : logs.events()) warnings += e.message == "preferences.json was written by a newer Plexo; loading it as-is";
  EXPECT_EQ(warnings, 1);
  Preferences changed = loaded->first;
  EXPECT_EQ(changed.telemetry, TelemetryConsent{}) << "an empty object records consent with both off";
  changed.theme = Theme::dark;
  ASSERT_TRUE(save_preferences(dirs, changed));
  const std::string text = slurp(file);
  EXPECT_TRUE(text.starts_with("{\n  \"schema_version\": 3,"));
  EXPECT_NE(text.find("\"telemetry\": {\n    \"crash_reports\": false,\n    \"usage_telemetry\": false\n  },\n  \"zeta\": {\n    \"a\": [\n      2\n    ],\n    \"b\": 1\n  }\n}"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"theme\": \"dark\""), std::string::npos);
}

TEST_F(PreferencesTest, ConsentReadsNeverFail) {
  EXPECT_EQ(read_telemetry_consent(dirs), std::pair(false, false)) << "no file";
  put("not json");
  EXPECT_EQ(read_telemetry_consent(dirs), std::pair(false, false));
  put(R"({"schema_version": 1, "telemetry": {"usage_telemetry": true}})");
  EXPECT_EQ(read_telemetry_consent(dirs), std::pair(false, true));
  EXPECT_TRUE(usage_telemetry_probe(dirs)());
}

}  // namespace
}  // namespace scrivanta::platform::preferences
