// The backup history: append, find, list and prune, and the remains of an interrupted append.

#include "scrivanta/platform/stores/keymap_history.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/temp_home.hpp"

namespace scrivanta::platform::device_storage {
namespace {

namespace fs = std::filesystem;
using scrivanta::testing::file_text;
using std::chrono::milliseconds;
using std::chrono::system_clock;

history::HistoryEntry entry(std::uint64_t ts, std::string kind, std::string summary = "s") {
  return {ts, std::move(kind), std::move(summary), BackupSnapshot{"usb:ABC", std::nullopt, std::nullopt, std::nullopt}};
}

class BackupHistoryTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  DeviceStorage storage{dir.path()};
  fs::path file = dir.path() / "devices/ABC/history/backup.jsonl";
  void add(const history::HistoryEntry& e) { ASSERT_TRUE(append_line(file, e)); }
};

TEST_F(BackupHistoryTest, ADeviceWithoutHistory) {
  EXPECT_EQ(find_backup_snapshot(storage, "ABC", 1).value(), std::nullopt);
  EXPECT_TRUE(read_backup_entries(storage, "ABC")->empty());
  EXPECT_EQ(prune_backup_history(storage, "ABC", system_clock::now(), 30).value(), 0u);
  EXPECT_FALSE(fs::exists(file.parent_path()));
  EXPECT_FALSE(backup_history_path(storage, ".."));
  add(entry(1, "pre-update"));
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(BackupHistoryTest, ListIsNewestFirstAndStable) {
  add(entry(10, "pre-update", "a"));
  add(entry(30, "pre-restore", "b"));
  add(entry(30, "manual", "c"));
  add(entry(99, "keymap", "never listed"));
  auto listed = read_backup_entries(storage, "ABC");
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed,
            (std::vector<BackupListEntry>{{"pre-restore", "b", 30}, {"manual", "c", 30}, {"pre-update", "a", 10}}));
  auto found = find_backup_snapshot(storage, "ABC", 30);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->device_id, "usb:ABC");
}

// A snapshot line that names no device is passed over by the list and the lookup, which say
// which line it was; pruning, which rewrites the file, refuses it and leaves the file as it was.
TEST_F(BackupHistoryTest, ASnapshotThatNamesNoDeviceIsPassedOverButNeverPrunedAway) {
  add(entry(10, "pre-update", "a"));
  std::ofstream(file, std::ios::app) << R"({"timestamp_ms":20,"kind":"manual","summary":"x","payload":{}})"
                                     << "\n";
  add(entry(30, "manual", "c"));
  std::vector<std::size_t> skipped;
  auto listed = read_backup_entries(storage, "ABC", &skipped);
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(*listed, (std::vector<BackupListEntry>{{"manual", "c", 30}, {"pre-update", "a", 10}}));
  EXPECT_EQ(skipped, std::vector<std::size_t>{2});

  skipped.clear();
  auto at_20 = find_backup_snapshot(storage, "ABC", 20, &skipped);
  ASSERT_TRUE(at_20) << at_20.error().display();
  EXPECT_EQ(*at_20, std::nullopt);
  EXPECT_EQ(skipped, std::vector<std::size_t>{2});
  auto at_30 = find_backup_snapshot(storage, "ABC", 30);
  ASSERT_TRUE(at_30 && *at_30);

  const std::string before = file_text(file);
  const auto now = system_clock::time_point(milliseconds(100ull * 86'400'000));
  auto pruned = prune_backup_history(storage, "ABC", now, 30);
  ASSERT_FALSE(pruned);
  EXPECT_NE(pruned.error().display().find("missing field `device_id`"), std::string::npos) << pruned.error().display();
  EXPECT_EQ(file_text(file), before);
}

TEST_F(BackupHistoryTest, PruneDropsOnlyAgedSnapshots) {
  const std::uint64_t day = 86'400'000;
  const auto now = system_clock::time_point(milliseconds(100 * day));
  add(entry(100 * day - 30 * day, "pre-update", "exactly 30 days"));
  add(entry(100 * day - 31 * day, "pre-restore", "aged"));
  add(entry(1, "keymap", "other kinds stay"));
  add(entry(2, "manual", "aged too"));
  EXPECT_EQ(prune_backup_history(storage, "ABC", now, 0).value(), 0u);
  EXPECT_EQ(prune_backup_history(storage, "ABC", system_clock::time_point(milliseconds(29 * day)), 30).value(), 0u)
      << "a cutoff before the epoch keeps everything";
  EXPECT_EQ(prune_backup_history(storage, "ABC", now, 30).value(), 2u);
  auto left = history::read_entries(file);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 2u);
  EXPECT_EQ((*left)[0].summary, "exactly 30 days");
  EXPECT_EQ((*left)[1].summary, "other kinds stay");
}

TEST_F(BackupHistoryTest, TheRemainsOfAnInterruptedAppend) {
  add(entry(5, "pre-update"));
  { std::ofstream(file, std::ios::app | std::ios::binary) << R"({"timestamp_ms":6,"kind":"pre-upd)"; }
  EXPECT_EQ(read_backup_entries(storage, "ABC")->size(), 1u) << "a cut-off last line is not there";
  // The next append drops the remains instead of gluing its line to them.
  add(entry(7, "manual"));
  auto entries = history::read_entries(file);
  ASSERT_TRUE(entries) << entries.error().display();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[1].timestamp_ms, 7u);
  EXPECT_TRUE(file_text(file).ends_with("\n"));
}

// A last line that lacks only its line feed is a whole entry (the reader takes it): the next
// append keeps it and starts on a line of its own.
TEST_F(BackupHistoryTest, AWholeLastEntryWithoutItsLineFeedIsKept) {
  add(entry(5, "pre-update"));
  std::string line;
  history::append_line_text(line, entry(6, "manual"));
  line.pop_back();
  { std::ofstream(file, std::ios::app | std::ios::binary) << line; }
  ASSERT_EQ(history::read_entries(file)->size(), 2u);
  add(entry(7, "manual"));
  auto entries = history::read_entries(file);
  ASSERT_TRUE(entries) << entries.error().display();
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[1].timestamp_ms, 6u);
  EXPECT_EQ((*entries)[2].timestamp_ms, 7u);
}

TEST_F(BackupHistoryTest, TheKeymapHistoryKeepsAWholeLastEntryAndCutsRemains) {
  const fs::path keymap_file = dir.path() / "devices/ABC/history/keymap.jsonl";
  const history::KeymapHistoryEntry first{1, "keymap", "first", protocol::Keymap{}};
  ASSERT_TRUE(append_line(keymap_file, first));
  std::string line;
  history::append_line_text(line, history::KeymapHistoryEntry{2, "keymap", "second", protocol::Keymap{}});
  line.pop_back();
  { std::ofstream(keymap_file, std::ios::app | std::ios::binary) << line; }
  ASSERT_TRUE(append_line(keymap_file, history::KeymapHistoryEntry{3, "keymap", "third", protocol::Keymap{}}));
  { std::ofstream(keymap_file, std::ios::app | std::ios::binary) << line.substr(0, line.size() / 2); }
  ASSERT_TRUE(append_line(keymap_file, history::KeymapHistoryEntry{4, "keymap", "fourth", protocol::Keymap{}}));
  auto entries = history::read_keymap_entries(keymap_file);
  ASSERT_TRUE(entries) << entries.error().display();
  std::vector<std::uint64_t> stamps;
  for (const auto& e : *entries) stamps.push_back(e.timestamp_ms);
  EXPECT_EQ(stamps, (std::vector<std::uint64_t>{1, 2, 3, 4}));
}

// The history holds the user's past keymaps: the file is created 0600 whatever the umask, and a
// prune's rewrite keeps it so.
TEST_F(BackupHistoryTest, TheHistoryFileIsPrivate) {
  auto mode = [this] {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return st.st_mode & 07777;
  };
  const mode_t saved = ::umask(0);
  const auto now = system_clock::now();
  const auto now_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(now.time_since_epoch()).count());
  auto appended = append_line(file, entry(1000, "manual"));
  const mode_t created = mode();
  auto recent = append_line(file, entry(now_ms, "manual"));
  auto pruned = prune_backup_history(storage, "ABC", now, 30);
  ::umask(saved);
  ASSERT_TRUE(appended);
  ASSERT_TRUE(recent);
  ASSERT_TRUE(pruned);
  EXPECT_EQ(created, 0600u);
  EXPECT_EQ(*pruned, 1u);
  EXPECT_EQ(mode(), 0600u);
}

// A keymap line whose flush runs beside the save ends up as a plain append leaves it: after the
// remains of an interrupted append, private, and stored also when nobody asked for the outcome.
TEST_F(BackupHistoryTest, AFlushingAppendStoresItsLineAsAPlainAppendDoes) {
  const fs::path keymap_file = dir.path() / "devices/ABC/history/keymap.jsonl";
  auto line = [](std::uint64_t ts) {
    std::string text;
    history::append_line_text(text, history::KeymapHistoryEntry{ts, "keymap", "s", protocol::Keymap{}});
    return text;
  };
  const mode_t saved = ::umask(0);
  auto first = start_keymap_line_append(keymap_file, line(1));
  ::umask(saved);
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(first->finish());
  EXPECT_TRUE(first->finish()) << "asked again, the same answer";
  struct stat st {};
  ASSERT_EQ(::stat(keymap_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  { std::ofstream(keymap_file, std::ios::app | std::ios::binary) << line(2).substr(0, 30); }
  {
    auto dropped = start_keymap_line_append(keymap_file, line(3));
    ASSERT_TRUE(dropped) << dropped.error().display();
  }  // never finished: its end still waits for the flush and closes the file
  auto entries = history::read_keymap_entries(keymap_file);
  ASSERT_TRUE(entries) << entries.error().display();
  std::vector<std::uint64_t> stamps;
  for (const auto& e : *entries) stamps.push_back(e.timestamp_ms);
  EXPECT_EQ(stamps, (std::vector<std::uint64_t>{1, 3}));
}

// A keymap history past its limit loses its oldest whole lines, down to the kept size; what
// stays is the end of the file byte for byte, private as before.
TEST_F(BackupHistoryTest, AHistoryPastItsLimitLosesItsOldestLinesOnly) {
  const fs::path history = dir.path() / "devices/ABC/history/keymap.jsonl";
  struct Case {
    std::string name;
    std::string text;
    std::uint64_t limit;
    std::uint64_t kept;
    std::string left;
    std::size_t dropped;
  };
  const Case cases[] = {
      {"within the limit", "a\nbb\nccc\n", 9, 1, "a\nbb\nccc\n", 0},
      {"cut inside a line", "a\nbb\nccc\n", 8, 5, "ccc\n", 2},
      {"cut at a line's start", "a\nbb\nccc\n", 8, 7, "bb\nccc\n", 1},
      {"one line longer than the kept size stays", "aaaaaaaaaa\n", 5, 3, "aaaaaaaaaa\n", 0},
      {"a newest line longer than the kept size stays alone", "a\nbb\ncccccc\n", 8, 3, "cccccc\n", 2},
      {"a last line without its feed is kept", "a\nbb\ncc", 6, 4, "cc", 2},
      {"a last line without its feed longer than the kept size stays", "a\nbbbbbb", 5, 2, "bbbbbb", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(history, c.text);
    ::chmod(history.c_str(), 0600);
    auto trimmed = trim_history_file(history, c.limit, c.kept);
    ASSERT_TRUE(trimmed) << trimmed.error().display();
    EXPECT_EQ(*trimmed, c.dropped);
    EXPECT_EQ(file_text(history), c.left);
    struct stat st {};
    ASSERT_EQ(::stat(history.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  EXPECT_EQ(trim_history_file(dir.path() / "missing.jsonl", 1, 1).value(), 0u);

  // A save's line that takes the history past its limit: the oldest lines go, the rest stays.
  std::string before;
  const std::string filler(64 * 1024 - 1, 'k');
  for (std::uint64_t size = 0; size <= kKeymapHistoryLimitBytes; size += filler.size() + 1) before += filler + "\n";
  testing::write_file(history, before);
  std::string line;
  history::append_line_text(line, history::KeymapHistoryEntry{7, "keymap", "s", protocol::Keymap{}});
  auto appended = start_keymap_line_append(history, line);
  ASSERT_TRUE(appended) << appended.error().display();
  ASSERT_TRUE(appended->finish());
  const std::string after = file_text(history);
  const std::string whole = before + line;
  EXPECT_LE(after.size(), kKeymapHistoryKeptBytes);
  EXPECT_GT(after.size(), kKeymapHistoryKeptBytes - filler.size() - 1);
  ASSERT_TRUE(whole.ends_with(after));
  EXPECT_EQ(whole[whole.size() - after.size() - 1], '\n') << "only whole lines are dropped";
  // The plain append keeps to the same limit.
  testing::write_file(history, before);
  ASSERT_TRUE(append_keymap_line(history, line));
  EXPECT_EQ(file_text(history), after);
}

TEST_F(BackupHistoryTest, AFlushingAppendThatCannotWriteFailsAtOnce) {
  // A file stands where the history folder would be.
  testing::write_file(dir.path() / "devices/ABC/history", "not a folder");
  auto blocked = start_keymap_line_append(dir.path() / "devices/ABC/history/keymap.jsonl", "{}\n");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(std::get<MigrationError::Io>(blocked.error().variant()).path, dir.path() / "devices/ABC/history");
  auto named = start_keymap_line_append(fs::path(std::string("key\0map.jsonl", 11)), "{}\n");
  ASSERT_FALSE(named);
  EXPECT_NE(named.error().display().find("file name contained an unexpected NUL byte"), std::string::npos)
      << named.error().display();
}

}  // namespace
}  // namespace scrivanta::platform::device_storage
