#include "scrivanta/platform/log/log_prune.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "scrivanta/testing/temp_home.hpp"

namespace scrivanta::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

void set_mtime(const fs::path& p, system_clock::time_point t, bool follow = true) {
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, follow ? 0 : AT_SYMLINK_NOFOLLOW), 0) << p;
}

TEST(PruneOldLogs, RemovesRegularFilesOlderThanFourteenDays) {
  testing::TempDir dir;
  const auto now = system_clock::time_point(seconds(1'800'000'000)) + nanoseconds(500);
  const auto cutoff = now - kLogRetention;
  struct File {
    std::string name;
    system_clock::time_point mtime;
    bool removed;
  };
  const File files[] = {
      {"scrivanta-plexod.log.2025-01-01", cutoff - seconds(1), true},
      {"any-name-at-all", cutoff - nanoseconds(1), true},
      {"at-cutoff.log", cutoff, false},
      {"young.log", now - hours(1), false},
  };
  for (const auto& f : files) {
    std::ofstream(dir.path() / f.name) << "x";
    set_mtime(dir.path() / f.name, f.mtime);
  }
  std::ofstream(dir.path() / "old-target") << "x";
  set_mtime(dir.path() / "old-target", cutoff + hours(1));
  fs::create_symlink(dir.path() / "old-target", dir.path() / "old-link");
  set_mtime(dir.path() / "old-link", cutoff - hours(1), false);
  fs::create_directory(dir.path() / "old-folder");
  std::ofstream(dir.path() / "old-folder" / "inner.log") << "x";
  set_mtime(dir.path() / "old-folder" / "inner.log", cutoff - hours(1));
  set_mtime(dir.path() / "old-folder", cutoff - hours(1));

  EXPECT_EQ(prune_old_logs(dir.path(), now), 2u);
  for (const auto& f : files) EXPECT_EQ(fs::exists(dir.path() / f.name), !f.removed) << f.name;
  EXPECT_TRUE(fs::is_symlink(dir.path() / "old-link"));
  EXPECT_TRUE(fs::exists(dir.path() / "old-folder" / "inner.log")) << "sub-folders are not entered";
}

TEST(PruneOldLogs, MissingFolderGivesZero) {
  testing::TempDir dir;
  EXPECT_EQ(prune_old_logs(dir.path() / "missing"), 0u);
}

TEST(NextReadableEntry, EndsOnceAndStaysEnded) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "one") << "1";
  auto listing = DirListing::open(dir.path());
  ASSERT_TRUE(listing);
  EXPECT_EQ(next_readable_entry(*listing), "one");
  EXPECT_FALSE(next_readable_entry(*listing));
  EXPECT_FALSE(next_readable_entry(*listing));
}

}  // namespace
}  // namespace scrivanta::platform
