// keymap.json through its document: file form, history of replaced keymaps, refusals, and that a
// killed save never loses the keymap it was replacing.

#include "scrivanta/platform/stores/keymap_doc.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <set>

#include "scrivanta/platform/clock.hpp"
#include "scrivanta/platform/documents/history_lines.hpp"
#include "scrivanta/platform/stores/device_storage.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/temp_home.hpp"

namespace scrivanta::platform::device_storage {
namespace {

namespace fs = std::filesystem;
using protocol::Keymap;
using scrivanta::testing::file_text;
using scrivanta::testing::write_file;

Keymap small_keymap(std::uint32_t version) {
  Keymap k;
  k.device_id = "usb:ABC";
  k.version = version;
  k.factory_revision = 1;
  k.layers.push_back(protocol::Layer{0, "Base", {}});
  return k;
}

class KeymapDocTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  runtime::Runtime rt{{.worker_threads = 2, .blocking_threads = 2}};
  DeviceStorage storage{dir.path()};
  fs::path file = dir.path() / "devices/ABC/keymap.json";
  fs::path history = dir.path() / "devices/ABC/history/keymap.jsonl";

  std::expected<std::optional<Keymap>, DeviceStoreError> load() { return *rt.block_on(storage.load_keymap("ABC")); }
  std::expected<persistence::SaveProgress, DeviceStoreError> save(const Keymap& k, std::string summary) {
    return *rt.block_on(storage.save_keymap("ABC", k, std::move(summary)));
  }
};

TEST_F(KeymapDocTest, FirstSaveWritesTheFileAndLaterOnesKeepTheReplacedKeymap) {
  auto none = load();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(save(small_keymap(1), "factory document"));
  EXPECT_FALSE(fs::exists(history)) << "nothing was replaced";
  const std::string text = file_text(file);
  EXPECT_TRUE(text.starts_with("{\n  \"schema_version\": 1,\n  \"data\": {\n    \"schema_version\": 1,\n")) << text;
  EXPECT_TRUE(text.ends_with("}"));
  EXPECT_NE(text.find("\"macros\": []"), std::string::npos) << text;

  const auto before = std::chrono::system_clock::now();
  auto saved = save(small_keymap(2), "keymap.set");
  ASSERT_TRUE(saved);
  EXPECT_TRUE(std::holds_alternative<persistence::Saved>(*saved));
  auto lines = history::read_keymap_entries(history);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_EQ((*lines)[0].kind, "keymap");
  EXPECT_EQ((*lines)[0].summary, "keymap.set");
  EXPECT_EQ((*lines)[0].payload.version, 1u) << "the payload is the keymap that was replaced";
  EXPECT_GE((*lines)[0].timestamp_ms, platform::time::unix_ms(before));
  EXPECT_TRUE(file_text(history).ends_with("\n"));
  auto loaded = load();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((**loaded).version, 2u);
}

TEST_F(KeymapDocTest, TolerantReadingAndTheWrittenForm) {
  write_file(file,
             R"({"schema_version": 1, "data": {"schema_version": 1, "device_id": "usb:ABC", "keycap_profile": "blank",
    "layers": [{"index": 0, "name": "Base", "bindings": [{"position": "top-escape", "chain": {"pre": [], "post": []}}]}],
    "unknown": true}})");
  auto loaded = load();
  ASSERT_TRUE(loaded) << loaded.error().display();
  ASSERT_TRUE(*loaded);
  const Keymap& k = **loaded;
  EXPECT_EQ(k.version, 0u);
  EXPECT_TRUE(k.macros.empty());
  EXPECT_EQ(k.keycap_profile, protocol::KeycapProfile::Custom);
  EXPECT_FALSE(k.layers[0].bindings[0].chain.primary);
  EXPECT_EQ(k.factory_revision, 1u) << "the stale-defaults refresh ran on reading";
  EXPECT_NE(file_text(file).find("\"blank\""), std::string::npos) << "the refresh is not written back by reading";
  Keymap with_macro = k;
  with_macro.macros.push_back({"m1", {{"a", {}, 5}}, std::nullopt});
  ASSERT_TRUE(save(with_macro, "keymap.set"));
  const std::string text = file_text(file);
  EXPECT_NE(text.find("\"custom\""), std::string::npos);
  EXPECT_EQ(text.find("\"chain\": ["), std::string::npos) << "a macro without a chain has no chain member";
  auto lines = history::read_keymap_entries(history);
  ASSERT_TRUE(lines && lines->size() == 1);
  EXPECT_EQ((*lines)[0].payload.factory_revision, 1u) << "the history holds the refreshed previous keymap";
}

TEST_F(KeymapDocTest, StaleDefaultsAreRefreshedOnLoad) {
  Keymap old = Keymap::factory_default("usb:ABC");
  old.factory_revision = 0;
  for (auto& b : old.layers[0].bindings)
    if (b.position == protocol::KeyName::TopZap)
      b.chain = {{}, protocol::Action(protocol::Action::WriterAction{"scrivanta.zap", std::nullopt}), {}};
  write_file(file, keymap_file_text(old));
  auto loaded = load();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((**loaded).factory_revision, 1u);
  Keymap expected = old;
  expected.refresh_stale_defaults();
  EXPECT_EQ(**loaded, expected);
}

TEST_F(KeymapDocTest, DocumentsItCannotReadAreNeverReplaced) {
  const char* refused[] = {
      R"({"schema_version": 2, "data": {}})",
      R"({"schema_version": 0, "data": {}})",
      R"({"schema_version": 1.0, "data": {}})",
      R"([1, {}])",
      R"({"schema_version": 1, "data": {"device_id": "x"}})",
      "{broken",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    write_file(file, text);
    auto loaded = load();
    ASSERT_FALSE(loaded);
    auto saved = save(small_keymap(9), "keymap.set");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().display(), loaded.error().display());
    EXPECT_EQ(file_text(file), text);
  }
  write_file(file, R"({"schema_version": 2, "data": {}})");
  EXPECT_EQ(load().error().display(),
            "file at " + file.string() +
                " reports schema_version 2, but this build only understands up to 1; refusing to load (a newer Plexo "
                "wrote it \xE2\x80\x94 restart this Plexo or upgrade)");
}

TEST_F(KeymapDocTest, AFailedHistoryAppendFailsTheSaveAndKeepsTheOldKeymap) {
  ASSERT_TRUE(save(small_keymap(1), "factory document"));
  const std::string before = file_text(file);
  write_file(history.parent_path(), "a file where the history folder belongs");
  auto saved = save(small_keymap(2), "keymap.set");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().display().starts_with("io error reading or writing " + history.parent_path().string()))
      << saved.error().display();
  EXPECT_EQ(file_text(file), before) << "keymap.json still holds the keymap the history could not take";
}

// A child process saves keymap after keymap (version 1, 2, ...) and reports each completed save;
// it is killed at random moments. Every keymap that a completed save replaced, and the last
// completed one, must be found in keymap.json or in the history afterwards.
TEST_F(KeymapDocTest, KilledSavesNeverLoseThePreviousKeymap) {
  const fs::path done_log = dir.path() / "done.log";
  persistence::DocumentContext context{.path = file, .history_path = history};
  std::mt19937 random(12345);
  std::uint32_t next = 1;
  for (int round = 0; round < 12; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      int log = ::open(done_log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
      (void)::write(ready[1], "r", 1);
      for (std::uint32_t v = next;; ++v) {
        Keymap k = small_keymap(v);
        k.layers[0].name = std::string(2000 + v % 500, 'x');  // big enough for the kill to land mid-write
        if (!write_keymap_file(context, {k, "keymap.set", std::chrono::system_clock::now()})) ::_exit(3);
        std::string line = std::to_string(v) + "\n";
        (void)::write(log, line.data(), line.size());
      }
    }
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::usleep(std::uniform_int_distribution<int>(200, 20000)(random));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped on its own (status " << status << ")";

    // Completed saves: whole lines of the log.
    std::uint32_t last_done = 0;
    {
      std::string log = file_text(done_log);
      std::size_t start = 0;
      for (std::size_t nl; (nl = log.find('\n', start)) != std::string::npos; start = nl + 1)
        last_done = std::max<std::uint32_t>(last_done, std::stoul(log.substr(start, nl - start)));
    }
    if (last_done == 0) continue;

    auto current = read_keymap_file(context);
    ASSERT_TRUE(current) << "keymap.json is whole after the kill: " << current.error().display();
    ASSERT_TRUE(*current);
    auto lines = history::read_keymap_entries(history);
    ASSERT_TRUE(lines) << "the history still reads: " << lines.error().display();
    std::set<std::uint32_t> kept = {(*current)->version};
    for (const auto& e : *lines) kept.insert(e.payload.version);
    for (std::uint32_t v = 1; v <= last_done; ++v)
      ASSERT_TRUE(kept.contains(v)) << "round " << round << ": keymap " << v << " was lost";
    EXPECT_GE((*current)->version, next - 1) << "keymap.json never goes back to an older keymap";
    EXPECT_GE((*current)->version, last_done);
    next = (*current)->version + 1;
  }
}

}  // namespace
}  // namespace scrivanta::platform::device_storage
