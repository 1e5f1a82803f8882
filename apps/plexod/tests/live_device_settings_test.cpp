// The live settings of the rollback against a device manager holding fake keyboards (on a manual
// clock, so the keymap lock's 30 s wait is the test's to end) and the slot profiles in a temporary
// folder: the keyboard form of the id, the live keymap read under the keymap lock and its
// warnings, the slot-profiles text, and a snapshot taken by current that apply puts back.

#include "scrivanta/plexod/live_device_settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/ipc_server/keymap_transaction.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/testing/fake_session.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace scrivanta::plexod::rollback::test {
namespace {

namespace asio = boost::asio;
namespace dd = scrivanta::device_driver;
namespace ds = scrivanta::platform::device_storage;
namespace km = scrivanta::ipc_server::keymap;
namespace sl = scrivanta::ipc_server::slots;
namespace steps = scrivanta::testing::steps;
using namespace std::chrono_literals;
using scrivanta::platform::FullDeviceSettings;
using scrivanta::testing::FakeSession;
using scrivanta::testing::FakeSessionConfig;
using scrivanta::testing::LogCapture;
using sl::StoredSlot;
using sl::StoredSlotProfiles;
using Current = std::expected<FullDeviceSettings, ipc_server::rollback::RestoreError>;

constexpr char kNoSlots[] = "{\n  \"schema_version\": 1,\n  \"data\": {\n    \"slots\": []\n  }\n}";
constexpr char kReadFailed[] = "live keymap read failed";

// A keymap that tells which keyboard it came from by one binding.
protocol::Keymap keymap_of(const std::string& serial) {
  protocol::Keymap k = km::factory_keymap_document("korrin:" + serial);
  k.layers.at(1).bindings.at(0).chain.primary = protocol::Action(protocol::Action::Keycode{"from " + serial, {}});
  return k;
}

TEST(KeyboardForm, KeepsTheKeyboardPrefixAndAddsItOtherwise) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"korrin:S1", "korrin:S1"},
      {"S1", "korrin:S1"},
      {"", "korrin:"},
      {"korrin:", "korrin:"},
      {"ostrel:D1", "korrin:ostrel:D1"},
      {"Korrin:S1", "korrin:Korrin:S1"},
  };
  for (const auto& [given, expected] : cases) EXPECT_EQ(keyboard_form(given), expected) << given;
}

class LiveDeviceSettingsTest : public ::testing::Test {
 protected:
  LiveDeviceSettingsTest() { kb = attach("S1"); }
  ~LiveDeviceSettingsTest() override { runtime.shutdown(); }

  // A keyboard whose keymap names the serial it came from.
  std::shared_ptr<FakeSession> attach(const std::string& serial) {
    auto fake = FakeSession::create(FakeSessionConfig::keyboard("WIRE-" + serial, serial));
    dd::DeviceInfo info;
    info.serial = serial;
    fake->snapshot_script.set_default(steps::value(info));
    fake->read_keymap_script.set_default(steps::value(keymap_of(serial)));
    EXPECT_TRUE(runtime.block_on(manager->register_session(fake)));
    return fake;
  }
  Current current(std::string id) {
    auto got = runtime.block_on(live->current(std::move(id)));
    EXPECT_TRUE(got);
    return got ? std::move(*got) : Current(std::unexpected(ipc_server::rollback::RestoreError{}));
  }
  void store_slots(const std::string& id, const StoredSlotProfiles& profiles) {
    auto path = slot_store->document_path(id);
    ASSERT_TRUE(path);
    ASSERT_TRUE(sl::write_slot_profiles_file(*path, profiles));
  }

  runtime::ManualClock clock;
  runtime::Runtime runtime{{.worker_threads = 2, .blocking_threads = 1}};
  scrivanta::testing::TempDir home;
  std::shared_ptr<dd::DeviceManager> manager = dd::DeviceManager::create(
      {.capacity = 64, .executor = runtime.executor(), .clock = &clock, .wall_clock_ms = {}, .family_surface = {}});
  std::shared_ptr<ds::DeviceStorage> storage = std::make_shared<ds::DeviceStorage>(home.path());
  std::shared_ptr<sl::SlotProfilesStore> slot_store = std::make_shared<sl::SlotProfilesStore>(home.path());
  std::shared_ptr<LiveDeviceSettings> live =
      LiveDeviceSettings::create({manager, storage, slot_store, runtime.executor()});
  std::shared_ptr<FakeSession> kb;
};

// The keyboard's id as given or with the prefix; either way its keymap, read once from the
// keyboard and then from the manager's cache; no focus profiles; no warning.
TEST_F(LiveDeviceSettingsTest, AnAttachedKeyboardByEitherFormOfItsId) {
  LogCapture logs;
  for (const std::string id : {"korrin:S1", "S1"}) {
    SCOPED_TRACE(id);
    Current got = current(id);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->device_id, "korrin:S1");
    ASSERT_TRUE(got->keymap);
    EXPECT_EQ(got->keymap->layers, keymap_of("S1").layers);
    EXPECT_EQ(got->slot_profiles, kNoSlots);
    EXPECT_FALSE(got->focus_profiles);
  }
  EXPECT_EQ(kb->read_keymap_script.calls(), 1u) << "the second read is the manager's cached keymap";
  EXPECT_EQ(logs.count(kReadFailed), 0u);
  EXPECT_FALSE(std::filesystem::exists(home.path() / "devices")) << "current writes no file";
}

// Not attached: the slot profiles and no keymap, without a warning. Slots are written in their
// declared member order, a slot without host name with null.
TEST_F(LiveDeviceSettingsTest, AKeyboardThatIsNotAttachedGivesItsSlotProfilesOnly) {
  store_slots("korrin:AWAY", StoredSlotProfiles{{StoredSlot{0, "desk", protocol::OsProfile::linux_os},
                                                 StoredSlot{2, std::nullopt, protocol::OsProfile::macos}}});
  LogCapture logs;
  Current got = current("korrin:AWAY");
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->device_id, "korrin:AWAY");
  EXPECT_FALSE(got->keymap);
  EXPECT_EQ(got->slot_profiles,
            "{\n  \"schema_version\": 1,\n  \"data\": {\n    \"slots\": [\n"
            "      {\n        \"slot_index\": 0,\n        \"host_name\": \"desk\",\n        \"os_profile\": \"linux\"\n"
            "      },\n"
            "      {\n        \"slot_index\": 2,\n        \"host_name\": null,\n        \"os_profile\": \"macos\"\n"
            "      }\n    ]\n  }\n}");
  EXPECT_EQ(logs.count(kReadFailed), 0u);
}

// The lock held by another change for more than 30 s: a snapshot without keymap and one warning.
TEST_F(LiveDeviceSettingsTest, ABusyKeymapLockGivesASnapshotWithoutKeymapAndOneWarning) {
  auto held = runtime.block_on(km::lock_device_keymap(km::KeymapContext{manager, storage}, "korrin:S1"));
  ASSERT_TRUE(held && *held);
  LogCapture logs;
  auto reading = runtime::spawn(runtime.executor(), live->current("korrin:S1"));
  (void)runtime.block_on([](runtime::ManualClock& c) -> asio::awaitable<void> {
    co_await c.wait_for_sleepers(1);
    c.advance(29s);
    c.advance(1s);
  }(clock));
  auto joined = runtime.block_on(reading.join());
  ASSERT_TRUE(joined && *joined && **joined);
  const FullDeviceSettings& got = ***joined;
  EXPECT_FALSE(got.keymap);
  EXPECT_EQ(got.slot_profiles, kNoSlots);
  EXPECT_EQ(kb->read_keymap_script.calls(), 0u);
  auto warned = logs.with_message(kReadFailed);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, platform::LogLevel::Warn);
  EXPECT_EQ(warned[0].target, kLiveTarget);
  EXPECT_EQ(warned[0].field("device_id"), "korrin:S1");
  EXPECT_EQ(warned[0].field("error"), km::KeymapBusy::kText);
}

TEST_F(LiveDeviceSettingsTest, AFailedKeyboardReadWarnsAndGoesOnWithoutKeymap) {
  kb->read_keymap_script.push(steps::error<dd::Keymap>(dd::device_error("the keyboard did not answer")));
  LogCapture logs;
  Current got = current("S1");
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_FALSE(got->keymap);
  auto warned = logs.with_message(kReadFailed);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("device_id"), "korrin:S1");
  EXPECT_EQ(warned[0].field("error"), "the keyboard did not answer");
  // The lock was released: the next read goes through.
  Current again = current("S1");
  ASSERT_TRUE(again && again->keymap);
}

TEST_F(LiveDeviceSettingsTest, UnreadableSlotProfilesFailCurrent) {
  auto path = slot_store->document_path("korrin:S1");
  ASSERT_TRUE(path);
  scrivanta::testing::write_file(*path, "{ not json");
  Current got = current("korrin:S1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ipc_server::rollback::RestoreError::Kind::Other);
  const std::string prefix = "read slot-profiles.json for korrin:S1: file at " + path->string() + " is malformed JSON";
  EXPECT_TRUE(got.error().text.starts_with(prefix)) << got.error().text;
}

// An id that is no valid serial is stored under a hashed folder name; a keyboard registered under
// "korrin:<that folder name>" shares the folder, but current never turns the folder back into an
// id: the keymap is the given keyboard's.
TEST_F(LiveDeviceSettingsTest, ReadsTheKeyboardItWasGivenNeverOneNamedAfterItsFolder) {
  attach("K.1");
  const std::string folder = ds::device_dir_name("korrin:K.1");
  ASSERT_NE(folder, "K.1");
  attach(folder);
  Current got = current("korrin:K.1");
  ASSERT_TRUE(got && got->keymap);
  EXPECT_EQ(got->device_id, "korrin:K.1");
  EXPECT_EQ(got->keymap->layers, keymap_of("K.1").layers);
  EXPECT_NE(got->keymap->layers, keymap_of(folder).layers);
}

// What current took is what apply puts back: the keymap on the keyboard and in this computer's
// copy, the slot profiles in the device's slot-profiles.json.
TEST_F(LiveDeviceSettingsTest, ApplyPutsBackWhatCurrentTook) {
  const StoredSlotProfiles before{{StoredSlot{1, "laptop", protocol::OsProfile::windows}}};
  store_slots("korrin:S1", before);
  Current taken = current("korrin:S1");
  ASSERT_TRUE(taken && taken->keymap);

  // The profiles change through their document (as the slot methods change them).
  auto document = slot_store->document("korrin:S1");
  ASSERT_TRUE(document);
  auto changed = runtime.block_on((*document)->save_within(StoredSlotProfiles{}, 5s));
  ASSERT_TRUE(changed && *changed);
  auto path = slot_store->document_path("korrin:S1");
  ASSERT_TRUE(path);
  ASSERT_EQ(sl::read_slot_profiles_file(*path).value(), StoredSlotProfiles{});

  auto applied = runtime.block_on(live->apply("korrin:S1", *taken));
  ASSERT_TRUE(applied && *applied) << (applied ? applied->error().text : "");
  ASSERT_EQ(kb->written_keymaps().size(), 1u);
  EXPECT_EQ(kb->written_keymaps()[0].layers, taken->keymap->layers);
  EXPECT_EQ(sl::read_slot_profiles_file(*path).value(), before);
  auto copy = ds::read_keymap_file({.path = *ds::keymap_path(home.path(), "S1")});
  ASSERT_TRUE(copy && *copy);
  EXPECT_EQ((*copy)->layers, taken->keymap->layers);
}

}  // namespace
}  // namespace scrivanta::plexod::rollback::test
