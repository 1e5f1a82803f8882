#include "scrivanta/platform/documents/atomic_write.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "log_capture.hpp"
#include "scrivanta/platform/documents/set_aside.hpp"
#include "scrivanta/platform/documents/sibling_lock.hpp"
#include "scrivanta/platform/documents/whole_file.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/temp_home.hpp"

namespace scrivanta::platform {
namespace {

namespace fs = std::filesystem;
using scrivanta::testing::file_text;
using testing::TempDir;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

mode_t current_umask() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

TEST(WriteAtomically, PrivateAndSharedModes) {
  TempDir dir;
  const fs::path target = dir.path() / "prefs.json";
  std::ofstream(target) << "old";
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(write_atomically(target, "new", FileVisibility::Private));
  EXPECT_EQ(file_text(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  ASSERT_TRUE(write_atomically(target, "shared", FileVisibility::Shared));
  EXPECT_EQ(mode_of(target), 0666u & ~current_umask());
  // Nothing but the target is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// Runs only inside a freshly started copy of this program (see the next test), where the write
// counter starts at 0.
TEST(WriteAtomically, FreshCounterCase) {
  const char* stale_env = std::getenv("SCRIVANTA_STALE_NAMES");
  const char* folder = std::getenv("SCRIVANTA_STALE_FOLDER");
  if (stale_env == nullptr || folder == nullptr) GTEST_SKIP() << "runs only when started by StaleTemporaryNames";
  const int stale = std::atoi(stale_env);
  const fs::path target = fs::path(folder) / "a.json";
  // The names are taken by live writers: each holds its temporary's lock, so no cleanup frees them.
  std::vector<int> held;
  for (int i = 0; i < stale; ++i) {
    const fs::path name = fs::path(folder) / ("a.json.tmp." + std::to_string(::getpid()) + "." + std::to_string(i));
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    held.push_back(fd);
  }
  auto r = write_atomically(target, "x", FileVisibility::Private);
  if (stale <= 8) {
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(file_text(target), "x");
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoErrorKind::AlreadyExists);
    EXPECT_FALSE(fs::exists(target));
  }
}

TEST(WriteAtomically, StaleTemporaryNames) {
  if (std::getenv("SCRIVANTA_STALE_NAMES") != nullptr) GTEST_SKIP();
  for (int stale : {8, 9}) {
    TempDir dir;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::setenv("SCRIVANTA_STALE_NAMES", std::to_string(stale).c_str(), 1);
      ::setenv("SCRIVANTA_STALE_FOLDER", dir.path().c_str(), 1);
      ::execl("/proc/self/exe", "atomic_write_test", "--gtest_filter=WriteAtomically.FreshCounterCase",
              static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << stale << " stale names";
    EXPECT_EQ(fs::exists(dir.path() / "a.json"), stale == 8);
  }
}

// What interrupted writes leave behind: "<name>.tmp.<pid>.<n>" files whose writer is gone. A
// later write of the same file removes those, and nothing else.
TEST(WriteAtomically, ALaterWriteRemovesTheTemporariesOfInterruptedWrites) {
  TempDir dir;
  const fs::path target = dir.path() / "keymap.json";
  // Writers killed in the middle, each after creating its temporary.
  std::vector<fs::path> killed;
  for (int i = 0; i < 3; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto temp = create_temp_sibling(target, FileVisibility::Private);
      if (!temp) _exit(1);
      (void)write_all(temp->fd(), "half a docu");
      std::ofstream(dir.path() / ("killed." + std::to_string(i))) << temp->path().native();
      ::raise(SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    killed.emplace_back(file_text(dir.path() / ("killed." + std::to_string(i))));
    fs::remove(dir.path() / ("killed." + std::to_string(i)));
    ASSERT_TRUE(fs::exists(killed.back()));
  }
  // Names that only look alike, and a folder and a link of the pattern: none is a temporary of
  // this file that a writer left.
  const std::vector<std::string> kept_names = {
      "keymap.json.tmp",      "keymap.json.tmp.",        "keymap.json.tmp.12",      "keymap.json.tmp.12.",
      "keymap.json.tmp.1x.2", "keymap.json.tmp.1.2.bak", "keymap.json.tmp.1.2.tmp", "other.json.tmp.1.2",
      "xkeymap.json.tmp.1.2", "keymap.json.malformed",   "keymap.jsonl.tmp.1.2"};
  for (const auto& name : kept_names) std::ofstream(dir.path() / name) << "keep";
  fs::create_directory(dir.path() / "keymap.json.tmp.5.6");
  fs::create_symlink(dir.path() / "keymap.json.tmp.1.2.bak", dir.path() / "keymap.json.tmp.7.8");

  ASSERT_TRUE(write_atomically(target, "whole", FileVisibility::Private));
  EXPECT_EQ(file_text(target), "whole");
  for (const auto& path : killed) EXPECT_FALSE(fs::exists(path)) << path;
  for (const auto& name : kept_names) EXPECT_EQ(file_text(dir.path() / name), "keep") << name;
  EXPECT_TRUE(fs::is_directory(dir.path() / "keymap.json.tmp.5.6"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "keymap.json.tmp.7.8"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()),
            static_cast<std::ptrdiff_t>(kept_names.size() + 3));
}

// A writer still at work holds its temporary's lock; another writer's cleanup leaves it alone,
// and the first writer's rename still lands.
TEST(WriteAtomically, ALiveWritersTemporaryIsLeftAlone) {
  TempDir dir;
  const fs::path target = dir.path() / "settings.json";
  auto live = create_temp_sibling(target, FileVisibility::Private);
  ASSERT_TRUE(live) << live.error().text;
  ASSERT_TRUE(write_all(live->fd(), "from the slow writer"));
  // Another process, so that the lock is tested across processes as a killed writer's would be.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(write_atomically(target, "from the quick writer", FileVisibility::Private) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(remove_stale_temp_siblings(target), 0u);  // and within this process
  ASSERT_TRUE(fs::exists(live->path()));
  ASSERT_EQ(live->close_for_writing(), 0);
  ASSERT_EQ(::rename(live->path().c_str(), target.c_str()), 0);
  EXPECT_EQ(file_text(target), "from the slow writer");
  // Once its guard is gone, a temporary left under that name would be stale.
  const fs::path name = live->path();
  std::ofstream(name) << "left";
  live = std::unexpected(IoError::custom(IoErrorKind::Other, "done"));
  EXPECT_EQ(remove_stale_temp_siblings(target), 1u);
  EXPECT_FALSE(fs::exists(name));
}

// Writers racing on one file, each cleaning up before it writes: none loses its temporary to
// another's cleanup, so every write succeeds and nothing is left behind.
TEST(WriteAtomically, ConcurrentWritersNeverRemoveEachOthersTemporaries) {
  TempDir dir;
  const fs::path target = dir.path() / "prefs.json";
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 6; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        auto r = write_atomically(target, "writer " + std::to_string(t), FileVisibility::Private);
        if (!r) failures.fetch_add(1);
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(WriteAtomically, MissingFolderFailsAndLeavesNothing) {
  TempDir dir;
  auto r = write_atomically(dir.path() / "missing" / "a.json", "x", FileVisibility::Private);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::NotFound);
}

TEST(TempSiblingPath, NamesBesideTheTarget) {
  const fs::path p = temp_sibling_path("/data/x/keymap.json");
  const std::string prefix = "/data/x/keymap.json.tmp." + std::to_string(::getpid()) + ".";
  EXPECT_TRUE(p.string().starts_with(prefix)) << p;
  EXPECT_NE(temp_sibling_path("/data/x/keymap.json"), p);
  sync_parent_dir("/nonexistent/folder/file");  // never fails
  sync_parent_dir("relative-file");
}

// A child rewrites the document over and over, each version a whole, self-describing text; it is
// killed at a random moment. The document must then hold one complete version.
std::string version_text(int version) {
  std::string text = "version " + std::to_string(version) + "\n";
  text += std::string(static_cast<std::size_t>(20000 + (version % 7) * 3000), static_cast<char>('a' + version % 26));
  text += "\nend " + std::to_string(version);
  return text;
}

bool is_complete_version(const std::string& text) {
  int version = -1;
  if (std::sscanf(text.c_str(), "version %d", &version) != 1 || version < 0) return false;
  return text == version_text(version);
}

TEST(WriteAtomically, KilledWritersLeaveTheOldOrTheNewDocument) {
  TempDir dir;
  const fs::path target = dir.path() / "document.json";
  ASSERT_TRUE(write_atomically(target, version_text(0), FileVisibility::Private));
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_us(0, 3000);
  constexpr int kRounds = 150;
  int last_version = 0;
  for (int round = 0; round < kRounds; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int v = last_version + 1;; ++v) {
        if (!write_atomically(target, version_text(v), FileVisibility::Private)) _exit(3);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own";
    ASSERT_TRUE(fs::exists(target)) << "round " << round;
    const std::string text = file_text(target);
    ASSERT_TRUE(is_complete_version(text)) << "round " << round << ": partial document of " << text.size() << " bytes";
    int version = 0;
    std::sscanf(text.c_str(), "version %d", &version);
    ASSERT_GE(version, last_version) << "an older version came back";
    last_version = version;
    EXPECT_EQ(mode_of(target), 0600u);
  }
}

// The reader every stored file goes through: all bytes (NULs, several buffers' worth) or the reason.
TEST(ReadWholeFile, AllBytesOrTheReason) {
  TempDir dir;
  std::string big(20000, 'x');
  for (std::size_t i = 0; i < big.size(); i += 777) big[i] = '\0';
  const struct {
    const char* name;
    std::string content;
  } files[] = {{"empty", ""}, {"small", "{\"a\": 1}\n"}, {"big", big}};
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    { std::ofstream(dir.path() / f.name, std::ios::binary) << f.content; }
    auto read = read_whole_file(dir.path() / f.name);
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(*read, f.content);
  }

  auto missing = read_whole_file(dir.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
  EXPECT_EQ(missing.error().os_error, ENOENT);

  fs::create_directories(dir.path() / "folder");
  auto folder = read_whole_file(dir.path() / "folder");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().os_error, EISDIR);
  EXPECT_NE(folder.error().text.find("(os error 21)"), std::string::npos) << folder.error().text;
}

// The bounded read takes the file's first bytes up to its limit, whether the file is shorter,
// exactly as long, or longer than one read block; a failure is the same as the whole read's.
TEST(ReadWholeFile, HeadStopsAtItsLimit) {
  TempDir dir;
  std::string big(20000, 'x');
  for (std::size_t i = 0; i < big.size(); i += 777) big[i] = '\0';
  { std::ofstream(dir.path() / "big", std::ios::binary) << big; }
  const struct {
    std::size_t most;
    std::size_t expected;
  } rows[] = {{0, 0}, {1, 1}, {1024, 1024}, {8192, 8192}, {12000, 12000}, {20000, 20000}, {65536, 20000}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.most);
    auto read = read_file_head(dir.path() / "big", row.most);
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(*read, big.substr(0, row.expected));
  }

  auto missing = read_file_head(dir.path() / "missing", 16);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
}

TEST(LockSibling, CreatesFolderAndLockFileAndExcludesOtherHolders) {
  TempDir dir;
  const fs::path file = dir.path() / "data" / "x" / "settings.json";
  auto first = lock_sibling(file);
  ASSERT_TRUE(first) << first.error().text;
  const fs::path lock = dir.path() / "data" / "x" / "settings.json.lock";
  EXPECT_TRUE(fs::exists(lock));
  EXPECT_EQ(fs::file_size(lock), 0u);
  EXPECT_FALSE(fs::exists(file));

  std::atomic<bool> second_held{false};
  std::thread other([&] {
    auto second = lock_sibling(file);
    ASSERT_TRUE(second);
    second_held = true;
  });
  // The second holder cannot get the lock while the first guard lives; a non-blocking probe
  // from a third description shows that the lock is taken.
  const int probe = ::open(lock.c_str(), O_WRONLY);
  ASSERT_GE(probe, 0);
  EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0);
  EXPECT_FALSE(second_held.load());
  { auto released = std::move(*first); }
  other.join();
  EXPECT_TRUE(second_held.load());
  EXPECT_EQ(::flock(probe, LOCK_EX | LOCK_NB), 0);
  ::close(probe);
  EXPECT_TRUE(fs::exists(lock)) << "lock files stay";
}

TEST(LockSibling, PathsThatNameNoFile) {
  for (const char* path : {"/", "", "/data/x/..", "a/.."}) {
    auto r = lock_sibling(path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput);
    EXPECT_EQ(r.error().text, std::string(path) + " names no file");
  }
}

TEST(SetAside, TakesTheNextFreeNameAndWritesTheReplacement) {
  TempDir dir;
  const fs::path prefs = dir.path() / "prefs.json";
  std::ofstream(prefs) << "{broken";
  ::chmod(prefs.c_str(), 0640);
  std::ofstream(dir.path() / "prefs.json.malformed") << "1";
  std::ofstream(dir.path() / "prefs.json.malformed-2") << "2";
  test::LogCapture logs;
  auto aside = set_aside_and_rebuild(prefs, "expected value at line 1 column 2", std::string_view("{}"));
  ASSERT_TRUE(aside) << aside.error().text;
  EXPECT_EQ(*aside, dir.path() / "prefs.json.malformed-3");
  EXPECT_EQ(file_text(*aside), "{broken");
  EXPECT_EQ(mode_of(*aside), 0640u) << "a hard link keeps the file's own mode";
  EXPECT_EQ(file_text(prefs), "{}");
  EXPECT_EQ(mode_of(prefs), 0600u);
  auto events = logs.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, LogLevel::Warn);
  EXPECT_EQ(events[0].target, "scrivanta_platform::malformed");
  EXPECT_EQ(events[0].message, "a file Plexo couldn't use was set aside and rebuilt");
  EXPECT_EQ(events[0].field("file"), prefs.string());
  EXPECT_EQ(events[0].field("aside"), aside->string());
  EXPECT_EQ(events[0].field("problem"), "expected value at line 1 column 2");
}

TEST(SetAside, WithoutReplacementTheFileIsRemoved) {
  TempDir dir;
  const fs::path file = dir.path() / "ble-devices.json";
  std::ofstream(file) << "junk";
  test::LogCapture logs;
  auto aside = set_aside_and_rebuild(file, "bad", std::nullopt);
  ASSERT_TRUE(aside);
  EXPECT_EQ(*aside, dir.path() / "ble-devices.json.malformed");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(file_text(*aside), "junk");
  EXPECT_EQ(logs.events().size(), 1u);
}

TEST(SetAside, AllNamesTakenAndMissingFile) {
  TempDir dir;
  const fs::path file = dir.path() / "s.json";
  std::ofstream(file) << "x";
  for (int n = 1; n <= kSetAsideCandidates; ++n) std::ofstream(set_aside_candidate(file, n));
  auto r = set_aside_and_rebuild(file, "bad", std::string_view("{}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::AlreadyExists);
  EXPECT_EQ(r.error().text,
            "it can\u2019t be used, and keeping it aside failed: too many files set aside beside " + file.string());
  EXPECT_EQ(file_text(file), "x");

  auto missing = set_aside_and_rebuild(dir.path() / "missing.json", "bad", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text.starts_with("it can\u2019t be used, and keeping it aside failed: "));
  auto no_name = set_aside_and_rebuild("/", "bad", std::nullopt);
  ASSERT_FALSE(no_name);
  EXPECT_EQ(no_name.error().text, "/ names no file");
}

TEST(SetAside, FailedReplacementKeepsTheFileAside) {
  TempDir dir;
  const fs::path folder = dir.path() / "ro";
  fs::create_directories(folder);
  const fs::path file = folder / "s.json";
  std::ofstream(file) << "x";
  // The link succeeds, then the replacement's temporary name is taken by a folder each time. The
  // names count up across the whole program, so one probe shows where the count stands.
  const pid_t child = ::fork();
  if (child == 0) {
    std::uint64_t next = 0;
    {
      auto probe = create_temp_sibling(file, FileVisibility::Private);
      if (!probe) _exit(2);
      const std::string name = probe->path().filename().string();
      next = std::stoull(name.substr(name.rfind('.') + 1)) + 1;
      fs::remove(probe->path());
    }
    for (std::uint64_t i = next; i < next + 64; ++i)
      fs::create_directory(folder / ("s.json.tmp." + std::to_string(::getpid()) + "." + std::to_string(i)));
    auto r = set_aside_and_rebuild(file, "bad", std::string_view("{}"));
    const bool ok = !r && r.error().text.starts_with("it can\u2019t be used, and replacing it failed: ") &&
                    fs::exists(folder / "s.json.malformed") && file_text(file) == "x";
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace scrivanta::platform
