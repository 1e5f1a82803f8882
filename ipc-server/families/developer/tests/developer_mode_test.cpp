// The developer-mode flag in settings.json: reading never writes, writing only changes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>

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

// Every answer is the file's as it is at the call, however the other program or the user
// rewrites it: in place with the same length, within one timestamp tick of the last read, or by
// replacing it; an answer taken from an earlier read never outlives a change.
TEST(DeveloperMode, EachAnswerFollowsTheFileHoweverItChanges) {
  const std::string on = R"({"schema_version": 1, "developer_mode": true })";
  const std::string off = R"({"schema_version": 1, "developer_mode": false})";
  ASSERT_EQ(on.size(), off.size());
  const auto age = [](const fs::path& path) {
    // Well past any timestamp tick, as a file the user switched a while ago.
    const timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  const auto in_place = [](const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::in | std::ios::out | std::ios::binary);  // same inode, no truncation
    out << text;
  };
  const struct {
    const char* name;
    bool aged;      // the file read first is old
    bool replaced;  // the change renames a new file over it (else written in place)
  } cases[] = {
      {"fresh file, rewritten in place", false, false},
      {"old file, rewritten in place", true, false},
      {"old file, replaced", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    fs::create_directories(f.dirs.config);
    write_file(f.settings(), on);
    if (c.aged) age(f.settings());
    DeveloperModeStore store(f.dirs);
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      EXPECT_TRUE(store.get());
      EXPECT_TRUE(store.get());
      if (c.replaced) {
        write_file(f.dirs.config / "next.json", off);
        fs::rename(f.dirs.config / "next.json", f.settings());
      } else {
        in_place(f.settings(), off);
      }
      EXPECT_FALSE(store.get());
      EXPECT_FALSE(store.get());
      in_place(f.settings(), on);
      if (c.aged) age(f.settings());
    }
    fs::remove(f.settings());
    EXPECT_FALSE(store.get());
    write_file(f.settings(), "{ not json");
    EXPECT_FALSE(store.get());
    write_file(f.settings(), on);
    EXPECT_TRUE(store.get());
  }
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
