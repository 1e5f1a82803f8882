// The log files read backwards: which files count, the order of files and lines, block
// boundaries, blank lines and line endings, and stopping early.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "scrivanta/ipc_server/diagnostics.hpp"
#include "scrivanta/testing/files.hpp"

namespace scrivanta::ipc_server::diagnostics {
namespace {

namespace fs = std::filesystem;
using ::scrivanta::testing::TempDir;
using ::scrivanta::testing::write_file;

std::vector<std::string> all_lines(const LogFileSource& source, std::expected<void, std::string>* result = nullptr) {
  std::vector<std::string> lines;
  auto walked = source.for_each_line_newest_first([&](std::string_view line) {
    lines.emplace_back(line);
    return false;
  });
  if (result) *result = walked;
  EXPECT_TRUE(walked.has_value() || result) << walked.error();
  return lines;
}

TEST(LogFileSourceWalk, FilesNewestFirstLinesLastFirstBlanksSkipped) {
  TempDir tmp;
  // The current file's name sorts before its dated siblings, so it is walked last.
  write_file(tmp.path() / "scrivanta-plexod.log", "today 1\r\n\n   \ntoday 2\r\r\n");
  write_file(tmp.path() / "scrivanta-plexod.log.2026-12-17", "old 1\nold 2");
  write_file(tmp.path() / "scrivanta-plexod.log.2026-12-18", "yesterday \xff\n");
  write_file(tmp.path() / "other.log", "not ours\n");
  write_file(tmp.path() / "scrivanta-plexod.log.d" / "inside", "in a folder\n");
  write_file(tmp.path() / "scrivanta-plexod.log.\xff", "a name that is not UTF-8\n");
  const LogFileSource source{tmp.path()};
  EXPECT_EQ(all_lines(source),
            (std::vector<std::string>{"yesterday \xEF\xBF\xBD", "old 2", "old 1", "today 2", "today 1"}));
}

TEST(LogFileSourceWalk, ALineAcrossBlockBoundariesArrivesWholeOnce) {
  TempDir tmp;
  // 200,000 bytes, four blocks; one long line spans the boundary at 200,000 - 65,536.
  std::string text;
  std::vector<std::string> written;
  int n = 0;
  while (text.size() < 200000 - 200) {
    std::string line = n == 900 ? std::string(70000, 'L') : fmt::format("line {:06} {}", n, std::string(90, 'x'));
    if (text.size() + line.size() + 1 > 200000 - 200) break;
    text += line + "\n";
    written.push_back(std::move(line));
    ++n;
  }
  const std::string last(200000 - text.size() - 1, 'z');
  text += last + "\n";
  written.push_back(last);
  ASSERT_EQ(text.size(), 200000u);
  write_file(tmp.path() / "scrivanta-plexod.log", text);
  std::vector<std::string> expected(written.rbegin(), written.rend());
  EXPECT_EQ(all_lines(LogFileSource{tmp.path()}), expected);
}

TEST(LogFileSourceWalk, StoppingOnTheFirstLineOpensNoOtherFile) {
  TempDir tmp;
  // Names in descending byte order: the later date is walked first.
  write_file(tmp.path() / "scrivanta-plexod.log.2026-01-02", "newest\n");
  write_file(tmp.path() / "scrivanta-plexod.log.2026-01-01", "older\n");
  const LogFileSource source{tmp.path()};
  // The older file goes while the walk is at the newest one: a walk that went on would fail.
  auto stopped = source.for_each_line_newest_first([&](std::string_view) {
    fs::remove(tmp.path() / "scrivanta-plexod.log.2026-01-01");
    return true;
  });
  EXPECT_TRUE(stopped.has_value());
  write_file(tmp.path() / "scrivanta-plexod.log.2026-01-01", "older\n");
  auto went_on = source.for_each_line_newest_first([&](std::string_view) {
    fs::remove(tmp.path() / "scrivanta-plexod.log.2026-01-01");
    return false;
  });
  EXPECT_FALSE(went_on.has_value());
}

TEST(LogFileSourceWalk, EmptyAndMissingFolders) {
  TempDir tmp;
  int calls = 0;
  auto empty = LogFileSource{tmp.path()}.for_each_line_newest_first([&](std::string_view) { return ++calls, false; });
  EXPECT_TRUE(empty.has_value());
  EXPECT_EQ(calls, 0);
  auto missing =
      LogFileSource{tmp.path() / "absent"}.for_each_line_newest_first([&](std::string_view) { return false; });
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory");
}

}  // namespace
}  // namespace scrivanta::ipc_server::diagnostics
