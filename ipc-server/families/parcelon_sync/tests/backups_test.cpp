// What the history folder keeps: pre-sync backups (name, content, mode, pruning by the time in
// their names, nothing for an unusable id) and the pre-update line of backup.jsonl.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <set>

#include "scrivanta/ipc_server/parcelon_sync/backups.hpp"
#include "scrivanta/platform/documents/history_lines.hpp"
#include "scrivanta/platform/stores/keymap_history.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/testing/files.hpp"

namespace scrivanta::ipc_server::parcelon_sync {
namespace {

namespace fs = std::filesystem;
// 2026-03-01T09:15:42.307Z
constexpr std::uint64_t kMarch = 1772356542307;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.insert(entry.path().filename().string());
  return names;
}

TEST(PreSyncBackup, NameContentAndMode) {
  EXPECT_EQ(pre_sync_backup_name("keymap", kMarch), "pre-sync-keymap-2026-03-01T09-15-42.307Z.json");
  testing::TempDir data;
  write_pre_sync_backup(data.path(), "S1", "layer_rules", protocol::json::parse(R"({"rules": [1]})").value(), kMarch);
  const fs::path file = data.path() / "devices/S1/history/pre-sync-layer_rules-2026-03-01T09-15-42.307Z.json";
  EXPECT_EQ(read_file(file), "{\n  \"rules\": [\n    1\n  ]\n}");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(PreSyncBackup, UnusableIdsWriteNothing) {
  for (std::string_view id : {"", "a/b", "..", "x:y", "S 1"}) {
    SCOPED_TRACE(id);
    testing::TempDir data;
    write_pre_sync_backup(data.path(), id, "keymap", json::Value(1), kMarch);
    EXPECT_FALSE(fs::exists(data.path() / "devices"));
  }
}

TEST(PreSyncBackup, PrunesToTwentyOldestFirstWhateverTheKey) {
  testing::TempDir data;
  const fs::path history = data.path() / "devices/S1/history";
  // Older layer-rules backups, then newer keymap ones: byte order of the names would delete the
  // keymap backups first.
  for (int i = 0; i < 10; ++i) write_pre_sync_backup(data.path(), "S1", "layer_rules", json::Value(i), kMarch + i);
  for (int i = 0; i < 10; ++i) write_pre_sync_backup(data.path(), "S1", "keymap", json::Value(i), kMarch + 100 + i);
  fs::create_directories(history);
  std::ofstream(history / "backup.jsonl") << "{}\n";
  std::ofstream(history / "pre-sync-notes.txt") << "x";
  EXPECT_EQ(names_in(history).size(), 22u);

  write_pre_sync_backup(data.path(), "S1", "keymap", json::Value(99), kMarch + 1000);
  const auto names = names_in(history);
  EXPECT_EQ(names.size(), 22u);
  EXPECT_FALSE(names.contains(pre_sync_backup_name("layer_rules", kMarch)));
  EXPECT_TRUE(names.contains(pre_sync_backup_name("layer_rules", kMarch + 1)));
  EXPECT_TRUE(names.contains(pre_sync_backup_name("keymap", kMarch + 100)));
  EXPECT_TRUE(names.contains(pre_sync_backup_name("keymap", kMarch + 1000)));
  EXPECT_TRUE(names.contains("backup.jsonl"));
  EXPECT_TRUE(names.contains("pre-sync-notes.txt"));
}

TEST(PreSyncBackup, FindSkipsOtherNames) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "pre-sync-a.json") << "1";
  std::ofstream(dir.path() / "pre-sync-b.txt") << "1";
  std::ofstream(dir.path() / "other.json") << "1";
  fs::create_directories(dir.path() / "pre-sync-folder.json");
  fs::directory_iterator listing(dir.path());
  auto first = find_pre_sync_backup(listing);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->filename(), "pre-sync-a.json");
  EXPECT_FALSE(find_pre_sync_backup(listing));
}

TEST(PreUpdateBackup, AppendsOneLineAndKeepsTheOthers) {
  testing::TempDir data;
  const platform::device_storage::DeviceStorage storage(data.path());
  const auto when =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(kMarch) + std::chrono::microseconds(999));
  auto first = write_pre_update_backup(storage, "korrin:S1", "S1", std::nullopt, when);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(*first, kMarch);
  auto second = write_pre_update_backup(storage, "korrin:S1", "S1", protocol::Keymap::factory_default("korrin:S1"),
                                        when + std::chrono::seconds(1));
  ASSERT_TRUE(second);

  const std::string text = read_file(data.path() / "devices/S1/history/backup.jsonl");
  const auto line_end = text.find('\n');
  ASSERT_NE(line_end, std::string::npos);
  const auto line = protocol::json::parse(text.substr(0, line_end)).value();
  EXPECT_EQ(line["kind"], json::Value("pre-update"));
  EXPECT_EQ(line["summary"], json::Value("before firmware update"));
  EXPECT_EQ(line["timestamp_ms"].as_u64(), kMarch);
  EXPECT_TRUE(line["payload"]["keymap"].is_null());
  EXPECT_TRUE(line["payload"]["slot_profiles"].is_null());
  EXPECT_TRUE(line["payload"]["focus_profiles"].is_null());
  EXPECT_EQ(line["payload"]["device_id"], json::Value("korrin:S1"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_EQ(text.back(), '\n');
}

TEST(PreUpdateBackup, RefusedFolderWritesNothingAndBeforeTheEpochIsZero) {
  testing::TempDir data;
  const platform::device_storage::DeviceStorage storage(data.path());
  auto refused = write_pre_update_backup(storage, "x", "../x", std::nullopt, std::chrono::system_clock::now());
  EXPECT_FALSE(refused);
  EXPECT_FALSE(fs::exists(data.path() / "devices"));
  EXPECT_EQ(unix_ms_of(std::chrono::system_clock::time_point(std::chrono::seconds(-5))), 0u);
  auto before = write_pre_update_backup(storage, "korrin:S1", "S1", std::nullopt,
                                        std::chrono::system_clock::time_point(std::chrono::hours(-24)));
  ASSERT_TRUE(before);
  EXPECT_EQ(*before, 0u);
}

}  // namespace
}  // namespace scrivanta::ipc_server::parcelon_sync
