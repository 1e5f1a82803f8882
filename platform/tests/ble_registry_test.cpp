/*
 * Tests the registry of Bluetooth keyboards, which remembers serials, refuses forgotten ones and
 * saves its state as JSON in the config folder. A typical test loads a registry, admits or forgets
 * a serial, then checks both the answer given from memory and the file read back from disk,
 * because the two can differ when a save fails. `admit_unknown` returns true when the keyboard is
 * refused, so EXPECT_FALSE on it means the keyboard was let in. Other tests cover unusable files
 * and quarantine, files with a newer schema, concurrent admissions and the rescan counter.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "log_capture.hpp"
#include "scrivanta/platform/stores/ble_registry.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/temp_home.hpp"

namespace {

using namespace scrivanta::platform;
using namespace scrivanta::platform::ble_devices;
using scrivanta::platform::test::LogCapture;
namespace fs = std::filesystem;
using scrivanta::testing::file_text;

// Follows symbolic links and keeps only the permission bits. If stat fails, the zeroed struct
// makes the result 0 and the failure is recorded.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

constexpr std::string_view kQuarantined =
    "Bluetooth keyboards are quarantined: re-pair each one once to allow it again";
constexpr std::string_view kRefusedUnknown =
    "ble-devices quarantine: refusing to auto-admit an unknown keyboard (corrupt registry \u2014 re-pair to allow it)";

// Counts events whose whole message equals the text; a message that merely contains it doesn't
// count.
int count(const std::vector<test::CapturedEvent>& events, std::string_view message) {
  int n = 0;
  for (const auto& e : events) n += e.message == message ? 1 : 0;
  return n;
}

// GoogleTest builds a new fixture for each test, so no test sees another's files. `tmp` has to be
// declared before `dirs`, whose paths are built from it.
class BleRegistryTest : public ::testing::Test {
 protected:
  scrivanta::testing::TempDir tmp;
  ServiceDirs dirs{tmp.path() / "config", tmp.path() / "cache", tmp.path() / "logs"};
  fs::path file() const { return dirs.config / "ble-devices.json"; }
  // Creates the config folder itself, because tests call this before the first load.
  void put(std::string_view text) const {
    fs::create_directories(dirs.config);
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << text;
  }
  // A failed load is recorded and returned as null, which is why callers assert the pointer before
  // they use it.
  std::shared_ptr<BleRegistry> load() const {
    auto r = BleRegistry::load(dirs);
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return r ? *r : nullptr;
  }
  // Parses the file directly, past the registry, so it shows what was saved and not what memory
  // holds.
  BleDevicesDoc on_disk() const {
    auto doc = BleDevicesDoc::read_json_text(file_text(file()));
    EXPECT_TRUE(doc) << (doc ? "" : doc.error().text());
    return doc ? *doc : BleDevicesDoc{};
  }
};

TEST_F(BleRegistryTest, MissingFileIsAnEmptyRegistryAndNothingIsWritten) {
  auto reg = load();
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->snapshot(), BleDevicesDoc{});
  EXPECT_FALSE(fs::exists(file()));
  // Loading does create the config folder, open to its owner alone, even though no file is
  // written.
  EXPECT_EQ(mode_of(dirs.config), 0700u);
}

TEST_F(BleRegistryTest, FirstMeetingRemembersTheKeyboardPrivately) {
  auto reg = load();
  EXPECT_FALSE(reg->admit_unknown("KB1", "p1"));
  const auto doc = on_disk();
  ASSERT_EQ(doc.remembered.count("KB1"), 1u);
  EXPECT_EQ(doc.remembered.at("KB1").peripheral_ids, std::vector<std::string>{"p1"});
  ASSERT_TRUE(doc.remembered.at("KB1").last_seen);
  // The closing Z marks the time as UTC.
  EXPECT_EQ(doc.remembered.at("KB1").last_seen->back(), 'Z');
  EXPECT_EQ(doc.peripheral_cache.at("p1"), "KB1");
  EXPECT_EQ(mode_of(file()), 0600u);

  EXPECT_FALSE(reg->admit_unknown("KB1", "p1"));
  EXPECT_FALSE(reg->admit_unknown("KB1", "p2"));
  // The repeated p1 was not added a second time, and p2 went after it.
  EXPECT_EQ(on_disk().remembered.at("KB1").peripheral_ids, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(reg->cached_serial("p2"), "KB1");
  EXPECT_EQ(reg->cached_serial("never"), std::nullopt);
}

TEST_F(BleRegistryTest, ForgottenKeyboardIsRefusedAndItsPeripheralsRecognised) {
  auto reg = load();
  reg->admit_unknown("KB1", "p1");
  auto first = reg->forget_device("KB1");
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  EXPECT_TRUE(reg->is_forgotten("KB1"));
  EXPECT_EQ(on_disk().remembered.count("KB1"), 0u);
  EXPECT_EQ(on_disk().forgotten.count("KB1"), 1u);

  // A second forget changes nothing and writes nothing.
  fs::remove(file());
  // The file was removed just before, so its absence afterwards proves that this call saved
  // nothing.
  auto second = reg->forget_device("KB1");
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_FALSE(fs::exists(file()));

  EXPECT_TRUE(reg->admit_unknown("KB1", "p9"));  // refused, but the cache still learns
  EXPECT_EQ(reg->cached_serial("p9"), "KB1");
  // The file had been deleted, so finding the entry here also proves that a refused admission
  // saves.
  EXPECT_EQ(on_disk().peripheral_cache.at("p9"), "KB1");
  // p1 was learned at the first meeting and p9 during the refusal. Both lead through the cache to
  // KB1, so forgetting a keyboard must not drop its cache entries; an id outside the cache is not
  // treated as forgotten.
  EXPECT_TRUE(reg->is_peripheral_forgotten("p1"));
  EXPECT_TRUE(reg->is_peripheral_forgotten("p9"));
  EXPECT_FALSE(reg->is_peripheral_forgotten("never-seen"));

  auto cleared = reg->clear_forgotten("KB1");
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(*cleared);
  EXPECT_FALSE(reg->is_forgotten("KB1"));
  EXPECT_FALSE(reg->admit_unknown("KB1", "p9"));
}

TEST_F(BleRegistryTest, ClearingWhatIsNotForgottenWritesNothing) {
  auto reg = load();
  auto r = reg->clear_forgotten("KB7");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(BleRegistryTest, UnusableFileIsSetAsideAndTheRegistryQuarantined) {
  // The log capture that follows must be in place before the load, since the warnings checked
  // below are raised while loading.
  put("{not json");
  LogCapture log;
  auto reg = load();
  ASSERT_TRUE(reg);
  EXPECT_EQ(file_text(dirs.config / "ble-devices.json.malformed"), "{not json");
  const auto doc = on_disk();
  EXPECT_TRUE(doc.quarantine);
  EXPECT_TRUE(doc.remembered.empty());
  EXPECT_EQ(mode_of(file()), 0600u);
  auto events = log.events();
  EXPECT_EQ(count(events, "a file Plexo couldn't use was set aside and rebuilt"), 1);
  EXPECT_EQ(count(events, kQuarantined), 1);

  // An unknown keyboard is refused with the quarantine warning; pairing it again lets it in.
  EXPECT_TRUE(reg->admit_unknown("KB2", "p2"));
  events = log.events();
  ASSERT_EQ(count(events, kRefusedUnknown), 1);
  for (const auto& e : events) {
    if (e.message == kRefusedUnknown) {
      EXPECT_EQ(e.level, LogLevel::Warn);
      EXPECT_EQ(e.target, "scrivanta_platform::ble_devices");
      EXPECT_EQ(e.field("serial"), "KB2");
    }
  }
  // No forget_device call ever named KB2, yet clearing it reports a change. Outside quarantine the
  // same call returns false, as for KB7 above.
  auto cleared = reg->clear_forgotten("KB2");
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(*cleared);
  EXPECT_FALSE(reg->admit_unknown("KB2", "p2"));
  EXPECT_TRUE(on_disk().quarantine);  // nothing clears it

  // Every later start warns again.
  LogCapture again;
  auto reloaded = load();
  ASSERT_TRUE(reloaded);
  EXPECT_TRUE(reloaded->snapshot().quarantine);
  EXPECT_EQ(count(again.events(), kQuarantined), 1);
  // The new registry still lets KB2 in, so the renewed pairing was saved along with the quarantine
  // flag.
  EXPECT_FALSE(reloaded->admit_unknown("KB2", "p2"));
}

TEST_F(BleRegistryTest, ReadableFileIsTakenAsItIs) {
  put(R"({"schema_version":3,"remembered":{"KB1":{"peripheral_ids":["p1"]}},"forgotten":["KB9"],"extra":1})");
  auto reg = load();
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->snapshot().schema_version, 3u);
  EXPECT_TRUE(reg->is_forgotten("KB9"));
  EXPECT_FALSE(reg->admit_unknown("KB1", "p1"));
  EXPECT_EQ(on_disk().schema_version, 3u);
}

// The file is compared byte for byte, so even a rewrite that only dropped the unknown "extra" key
// would fail. The blocked save shows up as a warning, because the answer of `admit_unknown` has no
// room for an error.
TEST_F(BleRegistryTest, ANewerBuildsFileIsNeverSavedOver) {
  const std::string newer = R"({"schema_version":3,"remembered":{},"forgotten":["KB9"],"extra":1})";
  put(newer);
  auto reg = load();
  ASSERT_TRUE(reg);
  LogCapture log;
  reg->admit_unknown("KB2", "p2");
  EXPECT_EQ(count(log.events(), "could not persist ble-devices state; keeping in-memory"), 1);
  EXPECT_EQ(file_text(file()), newer);
}

TEST_F(BleRegistryTest, UnreadableFileFailsTheLoad) {
  // Reading a folder fails even for root, so the test doesn't depend on permissions. The load has
  // to return that error and leave the path alone, unlike malformed text, which is set aside and
  // replaced.
  fs::create_directories(file());  // a folder where the file should be
  auto r = BleRegistry::load(dirs);
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<SystemError>(r.error().variant()));
  EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(BleRegistryTest, FailedWritesAreWarnedOnAdmitAndReturnedOnForget) {
  auto reg = load();
  // This has to come after the load, which would fail on a folder. A file can't be renamed over a
  // directory, so saving fails while the registry in memory keeps working.
  fs::create_directories(file());  // every replace of the file now fails
  LogCapture log;
  EXPECT_FALSE(reg->admit_unknown("KB1", "p1"));  // answered from memory
  EXPECT_EQ(count(log.events(), "could not persist ble-devices state; keeping in-memory"), 1);
  // The same failed save reaches the caller here, since this call's result can carry an error.
  auto forgot = reg->forget_device("KB1");
  ASSERT_FALSE(forgot);
  EXPECT_TRUE(reg->is_forgotten("KB1"));  // memory keeps the change
}

TEST_F(BleRegistryTest, ConcurrentAdmissionsAllReachTheFile) {
  auto reg = load();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&reg, i] { reg->admit_unknown("KB" + std::to_string(i), "p" + std::to_string(i)); });
  }
  for (auto& t : threads) t.join();
  // Each thread adds its own serial, so a save made from an outdated copy would show up as fewer
  // than 8 entries. The next check compares the entire document with memory, times included.
  EXPECT_EQ(on_disk().remembered.size(), 8u);
  EXPECT_EQ(on_disk(), reg->snapshot());
}

TEST(BleDevicesErrorText, Forms) {
  BleDevicesError malformed(BleDevicesError::Malformed{JsonError("expected value at line 1 column 1")});
  EXPECT_EQ(malformed.display(), "ble-devices file is malformed JSON: expected value at line 1 column 1");
}

TEST(RegistryFile, ReadOutcomes) {
  scrivanta::testing::TempDir tmp;
  const fs::path file = tmp.path() / "ble-devices.json";
  EXPECT_TRUE(std::holds_alternative<RegistryMissing>(read_registry_text(file)));
  // Creates an empty file, which counts as malformed and not as missing: a missing file means a
  // fresh registry, while an unusable one leads to quarantine.
  std::ofstream(file) << "";
  auto empty = read_registry_text(file);
  ASSERT_TRUE(std::holds_alternative<RegistryMalformed>(empty));
  EXPECT_EQ(std::get<RegistryMalformed>(empty).error.text(), "EOF while parsing a value at line 1 column 0");
  std::ofstream(file) << R"({"schema_version":1})";
  ASSERT_TRUE(std::holds_alternative<BleDevicesDoc>(read_registry_text(file)));
  fs::remove(file);
  fs::create_directories(file);
  EXPECT_TRUE(std::holds_alternative<IoError>(read_registry_text(file)));
}

}  // namespace

namespace {

TEST_F(BleRegistryTest, RescanBumpsCountAndWakeEveryWatcherWithoutTouchingTheFile) {
  auto reg = load();
  EXPECT_EQ(reg->rescan_count(), 0u);
  // Both watchers subscribe before the first bump, so each should see all three.
  auto first = reg->watch_rescans();
  auto second = reg->watch_rescans();
  EXPECT_FALSE(first.try_receive().has_value()) << "no wake-up before a bump";
  for (int i = 0; i < 3; ++i) reg->bump_rescan();
  EXPECT_EQ(reg->rescan_count(), 3u);
  for (auto* watcher : {&first, &second}) {
    auto woken = watcher->try_receive();
    ASSERT_TRUE(woken.has_value());
    // Three bumps are waiting, and the first receive yields 1, not the latest count of 3. The
    // second watcher gets 1 as well, so one watcher's receive takes nothing from the other.
    EXPECT_EQ(*woken, 1u) << "the first wake-up carries the first bump";
  }
  EXPECT_FALSE(fs::exists(file())) << "the counter lives in memory only";
}

}  // namespace
