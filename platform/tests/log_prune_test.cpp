/*
 * Checks the two ways log files are pruned, by age with prune_old_logs and by total size with
 * prune_logs_past_size, and the directory listing helper next_readable_entry. The pruning tests
 * fill a temporary folder, give its entries chosen modification times and compare the returned
 * number of removed files with what is left. Writing a file updates its time, so each time is set
 * after the last write to that entry.
 */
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

// Splits the time into whole seconds and the remaining nanoseconds and sets access and
// modification time alike. The first test's now becomes 1'800'000'000 seconds and 500 nanoseconds.
// With follow false, the time of a symbolic link itself is set, not that of its target.
void set_mtime(const fs::path& p, system_clock::time_point t, bool follow = true) {
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, follow ? 0 : AT_SYMLINK_NOFOLLOW), 0) << p;
}

TEST(PruneOldLogs, RemovesRegularFilesOlderThanFourteenDays) {
  testing::TempDir dir;
  // The extra 500 nanoseconds put the cutoff inside a second, so a file one nanosecond older
  // shares its second with one exactly at the cutoff. Comparing whole seconds would treat both
  // alike, yet only the older one may go.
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
  // The link is old and its target young, so the link would go if its own age alone decided. It
  // stays because it isn't a regular file.
  set_mtime(dir.path() / "old-link", cutoff - hours(1), false);
  fs::create_directory(dir.path() / "old-folder");
  std::ofstream(dir.path() / "old-folder" / "inner.log") << "x";
  set_mtime(dir.path() / "old-folder" / "inner.log", cutoff - hours(1));
  // The folder's time is set last, because creating the file inside it had updated that time.
  set_mtime(dir.path() / "old-folder", cutoff - hours(1));

  EXPECT_EQ(prune_old_logs(dir.path(), now), 2u);
  for (const auto& f : files) EXPECT_EQ(fs::exists(dir.path() / f.name), !f.removed) << f.name;
  EXPECT_TRUE(fs::is_symlink(dir.path() / "old-link"));
  EXPECT_TRUE(fs::exists(dir.path() / "old-folder" / "inner.log")) << "sub-folders are not entered";
}

TEST(PruneLogsPastSize, RemovesTheOldestFilesUntilTheRestFit) {
  testing::TempDir dir;
  const auto now = system_clock::time_point(seconds(1'800'000'000));
  struct File {
    std::string name;
    std::size_t size;
    system_clock::time_point mtime;
  };
  const File files[] = {
      {"z-oldest", 400, now - hours(3)},       {"b-same-instant", 300, now - hours(2)},
      {"c-same-instant", 300, now - hours(2)}, {"a-newest", 200, now - hours(1)},
      {"current", 500, now - hours(4)},  // the file being written: never removed
  };
  for (const auto& f : files) {
    std::ofstream(dir.path() / f.name) << std::string(f.size, 'x');
    set_mtime(dir.path() / f.name, f.mtime);
  }
  std::ofstream(dir.path() / "target") << std::string(5000, 'x');
  set_mtime(dir.path() / "target", now);
  fs::create_symlink(dir.path() / "target", dir.path() / "link");
  // 6,700 bytes of regular files; the link is not counted, its target is.
  EXPECT_EQ(prune_logs_past_size(dir.path(), 1'000'000, dir.path() / "current"), 0u) << "within the limit";
  // Goes from oldest to newest: 6,700 less 400 is 6,300, less 300 is 6,000, and a total equal to
  // the limit fits. "current" is older than both removed files but is passed over, though its 500
  // bytes count.
  EXPECT_EQ(prune_logs_past_size(dir.path(), 6000, dir.path() / "current"), 2u);
  EXPECT_FALSE(fs::exists(dir.path() / "z-oldest"));
  EXPECT_FALSE(fs::exists(dir.path() / "b-same-instant")) << "of one instant, the first name goes first";
  EXPECT_TRUE(fs::exists(dir.path() / "c-same-instant"));
  // Even a limit of 0 spares "current", so the three removed are "c-same-instant", "a-newest" and
  // "target".
  EXPECT_EQ(prune_logs_past_size(dir.path(), 0, dir.path() / "current"), 3u);
  EXPECT_TRUE(fs::exists(dir.path() / "current"));
  // The target is gone by now, so fs::exists would follow the link and report false. is_symlink
  // looks at the link itself.
  EXPECT_TRUE(fs::is_symlink(dir.path() / "link")) << "links are not removed";
  EXPECT_EQ(prune_logs_past_size(dir.path() / "missing", 0), 0u);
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
  // The name comes back without its folder, and the "." and ".." entries of a directory are not
  // reported.
  EXPECT_EQ(next_readable_entry(*listing), "one");
  EXPECT_FALSE(next_readable_entry(*listing));
  EXPECT_FALSE(next_readable_entry(*listing));
}

}  // namespace
}  // namespace scrivanta::platform
