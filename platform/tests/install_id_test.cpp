/*
 * Checks how the install id is created, read and kept on disk, and how times are turned into RFC
 * 3339 text and Unix milliseconds. The id tests share a fixture that gives each one its own
 * temporary config directory and collects warnings, so they can compare the returned id, the
 * file's contents and what was logged. The clock tests need no fixture and mostly work from fixed
 * inputs.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "scrivanta/platform/clock.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/platform/stores/install_id.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/mount_fixture.hpp"

namespace {

using namespace scrivanta::platform;
using scrivanta::testing::TempDir;
using scrivanta::testing::write_file;
namespace fs = std::filesystem;
using scrivanta::testing::file_text;

class InstallIdTest : public ::testing::Test {
 protected:
  TempDir tmp;
  // Built from `tmp`, so it has to stay declared after it: members are initialised in declaration
  // order.
  ServiceDirs dirs{tmp.path() / "config", tmp.path() / "cache", tmp.path() / "logs"};
  fs::path file() const { return dirs.config / "install-id"; }
  std::vector<std::string> warnings;
  void SetUp() override {
    // As the service leaves it: private (a wider one is narrowed with a warning of its own).
    fs::create_directories(dirs.config);
    fs::permissions(dirs.config, fs::perms::owner_all, fs::perm_options::replace);
    // The sink captures `this`, so TearDown has to clear it before the fixture is destroyed.
    set_log_sink([this](const LogRecord& r) {
      if (r.level == LogLevel::Warn) warnings.emplace_back(r.message);
    });
  }
  void TearDown() override { set_log_sink({}); }
};

TEST_F(InstallIdTest, CreatedOnceThenKept) {
  auto id = install_id::load_or_create(dirs);
  ASSERT_TRUE(id) << id.error().text;
  std::string text = file_text(file());
  // 32 hex digits and 4 hyphens make 36, so the file is written without a trailing newline.
  EXPECT_EQ(text.size(), 36u);
  EXPECT_EQ(text, id->hyphenated());
  // The groups before it take 8 and 4 digits plus two hyphens, which puts the third group at index
  // 14 and the fourth at 19.
  EXPECT_EQ(text[14], '4');                                          // version 4
  EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);  // RFC 4122 variant
  for (char c : text) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-') << text;
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = install_id::load_or_create(dirs);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *id);
}

TEST_F(InstallIdTest, ReadForms) {
  fs::create_directories(dirs.config);
  struct Case {
    std::string content;
    bool found;
  } cases[] = {
      {"67e55044-10b1-426f-9247-bb680e5fe0c8", true},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8\n", true},
      {"  67E55044-10B1-426F-9247-BB680E5FE0C8\r\n", true},
      {"67e5504410b1426f9247bb680e5fe0c8", true},
      {"", false},
      {"67e55044-10b1-426f-9247-bb680e5fe0cz", false},
      {"67e55044_10b1-426f-9247-bb680e5fe0c8", false},
      {"\xff\xfe", false},
  };
  // Surrounding whitespace, upper case and missing hyphens are all accepted and give the same
  // lower-case hyphenated form. An empty file counts as malformed, not as missing.
  for (const auto& c : cases) {
    write_file(file(), c.content);
    auto r = install_id::read_install_id(dirs.config);
    if (c.found) {
      ASSERT_TRUE(std::holds_alternative<install_id::Uuid>(r)) << c.content;
      EXPECT_EQ(std::get<install_id::Uuid>(r).hyphenated(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
    } else {
      ASSERT_TRUE(std::holds_alternative<install_id::Malformed>(r)) << c.content;
      EXPECT_FALSE(std::get<install_id::Malformed>(r).problem.empty());
    }
  }
  // The file has to go first, both to get the missing result and to free its name for the
  // directory that provokes the I/O error.
  fs::remove(file());
  EXPECT_TRUE(std::holds_alternative<install_id::Missing>(install_id::read_install_id(dirs.config)));
  fs::create_directories(file());  // a folder in its place
  EXPECT_TRUE(std::holds_alternative<IoError>(install_id::read_install_id(dirs.config)));
}

TEST_F(InstallIdTest, TrailingNewlineIsNotRewritten) {
  write_file(file(), "67e55044-10b1-426f-9247-bb680e5fe0c8\n");
  auto id = install_id::load_or_create(dirs);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->hyphenated(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  // Reading tolerates the newline and loading leaves the 37 bytes as they were, so a usable file
  // is not normalised on disk.
  EXPECT_EQ(file_text(file()), "67e55044-10b1-426f-9247-bb680e5fe0c8\n");
  EXPECT_TRUE(warnings.empty());
}

TEST_F(InstallIdTest, EmptyFileIsSetAsideAndReplaced) {
  write_file(file(), "");
  auto id = install_id::load_or_create(dirs);
  ASSERT_TRUE(id) << id.error().text;
  EXPECT_EQ(file_text(file()), id->hyphenated());
  // The old content is kept under a second name, so replacing a malformed id does not destroy it,
  // and the replacement gives exactly one warning.
  EXPECT_TRUE(fs::exists(dirs.config / "install-id.malformed"));
  EXPECT_EQ(file_text(dirs.config / "install-id.malformed"), "");
  EXPECT_EQ(warnings.size(), 1u);
}

// A read failure is not handled like malformed content: the error reaches the caller and no new id
// is made in its place.
TEST_F(InstallIdTest, UnreadableFileIsReturned) {
  fs::create_directories(file());
  auto id = install_id::load_or_create(dirs);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().os_error, EISDIR);
  EXPECT_TRUE(fs::is_directory(file()));  // left alone
}

// Nanoseconds count forward from the second, so -1 s plus 500,000,000 ns is half a second before
// the epoch, 23:59:59.5. Trailing zeros of the fraction are dropped, and a zero fraction leaves no
// decimal point. Only years 0000 to 9999 fit the format, so one second beyond either end gives no
// value.
TEST(Clock, Rfc3339) {
  struct Case {
    std::int64_t secs;
    std::uint32_t nanos;
    std::optional<std::string> want;
  } cases[] = {
      {1797505996, 0, "2026-12-17T11:13:16Z"},
      {1797505996, 250'000'000, "2026-12-17T11:13:16.25Z"},
      {1797505996, 1, "2026-12-17T11:13:16.000000001Z"},
      {0, 0, "1970-01-01T00:00:00Z"},
      {-1, 500'000'000, "1969-12-31T23:59:59.5Z"},
      {951782400, 0, "2000-02-29T00:00:00Z"},
      {253402300799, 999'999'999, "9999-12-31T23:59:59.999999999Z"},
      {253402300800, 0, std::nullopt},  // year 10000
      {-62167219200, 0, "0000-01-01T00:00:00Z"},
      {-62167219201, 0, std::nullopt},  // year -1
  };
  for (const auto& c : cases) EXPECT_EQ(time::rfc3339(c.secs, c.nanos), c.want) << c.secs;
}

TEST(Clock, UnixMs) {
  using namespace std::chrono;
  // 999,999 µs is cut to 999 ms rather than rounded up to the next second.
  EXPECT_EQ(time::unix_ms(system_clock::time_point(seconds(1797505996) + microseconds(999'999))), 1797505996999u);
  // The result is clamped at 0 for times before the epoch.
  EXPECT_EQ(time::unix_ms(system_clock::time_point(seconds(-5))), 0u);
  // A value in seconds would be about a thousand times too small to pass, so this also checks the
  // unit.
  EXPECT_GT(time::now_unix_ms(), 1700000000000u);
  auto now = time::now_rfc3339();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->back(), 'Z');
}

}  // namespace
