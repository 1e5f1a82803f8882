// The developer-mode flag in settings.json: reading never writes, writing only changes.

#include <gtest/gtest.h>

#include "scrivanta/ipc_server/developer.hpp"
#include "scrivanta/testing/files.hpp"

namespace {

namespace fs = std::filesystem;
using scrivanta::ipc_server::developer::DeveloperModeStore;
using scrivanta::testing::file_text;
using scrivanta::testing::write_file;

struct Fixture {
  scrivanta::testing::TempDir dir;
  scrivanta::platform::ServiceDirs dirs{dir.path() / "config", dir.path() / "cache", dir.path() / "cache/logs"};
  fs::path settings() const { return dirs.config / "settings.json"; }
  std::string text() const { return file_text(settings()); }
};

TEST(DeveloperMode, GetNeverWrites) {
  Fixture f;
  DeveloperModeStore store(f.dirs);
  EXPECT_FALSE(store.get());
  EXPECT_FALSE(fs::exists(f.settings()));

  fs::create_directories(f.dirs.config);
  write_file(f.settings(), "{ not json");
  EXPECT_FALSE(store.get());
  EXPECT_EQ(f.text(), "{ not json");  // a malformed file is left for the writer to set aside
  EXPECT_FALSE(fs::exists(f.dirs.config / "settings.json.malformed"));
}

TEST(DeveloperMode, SetCreatesChangesAndKeepsUnknownMembers) {
  Fixture f;
  DeveloperModeStore store(f.dirs);
  ASSERT_TRUE(store.set(true));
  ASSERT_TRUE(fs::exists(f.settings()));
  EXPECT_TRUE(store.get());
  EXPECT_NE(f.text().find("\"developer_mode\": true"), std::string::npos) << f.text();

  const auto before = fs::last_write_time(f.settings());
  const std::string text_before = f.text();
  ASSERT_TRUE(store.set(true));  // unchanged: nothing written
  EXPECT_EQ(fs::last_write_time(f.settings()), before);
  EXPECT_EQ(f.text(), text_before);

  std::string with_unknown = text_before;
  with_unknown.insert(with_unknown.rfind('}'), ",\n  \"zz_future\": {\"a\": 1}\n");
  write_file(f.settings(), with_unknown);
  ASSERT_TRUE(store.set(false));
  EXPECT_FALSE(store.get());
  EXPECT_NE(f.text().find("zz_future"), std::string::npos) << f.text();
}

// A write that did not happen is answered as a failure, and the stored flag is what it was.
TEST(DeveloperMode, FailedWriteIsAnswered) {
  const struct {
    const char* name;
    void (*spoil)(const Fixture&);
  } cases[] = {
      {"settings folder is a file",
       [](const Fixture& f) {
         fs::create_directories(f.dirs.config.parent_path());
         write_file(f.dirs.config, "");
       }},
      {"settings.json is a folder", [](const Fixture& f) { fs::create_directories(f.settings()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.spoil(f);
    DeveloperModeStore store(f.dirs);
    auto stored = store.set(true);
    ASSERT_FALSE(stored);
    EXPECT_TRUE(stored.error().text().starts_with("failed to persist developer_mode to UserSettings: "))
        << stored.error().text();
    EXPECT_FALSE(store.get());
  }
}

}  // namespace
