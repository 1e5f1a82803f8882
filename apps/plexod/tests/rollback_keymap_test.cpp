// The keymap step of a settings rollback against a device manager holding a fake keyboard and a
// device store in a temporary folder.

#include "scrivanta/plexod/rollback_keymap.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/platform/stores/keymap_doc.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/testing/fake_session.hpp"
#include "scrivanta/testing/files.hpp"

namespace scrivanta::plexod::rollback::test {
namespace {

namespace asio = boost::asio;
namespace dd = scrivanta::device_driver;
namespace ds = scrivanta::platform::device_storage;
namespace km = scrivanta::ipc_server::keymap;
namespace steps = scrivanta::testing::steps;
using namespace std::chrono_literals;
using scrivanta::testing::FakeSession;
using scrivanta::testing::FakeSessionConfig;
using Kind = ipc_server::rollback::RestoreError::Kind;

// One slot whose host name, desk, is what the tests look for in the written slot-profiles.json;
// they search the text, so its layout does not matter.
constexpr char kSlots[] =
    R"({"schema_version":1,"data":{"slots":[{"slot_index":0,"host_name":"desk","os_profile":"linux"}]}})";

// One runtime, one registered keyboard with serial S1 and one temporary device store per test.
// Members are built in the order they stand and destroyed in reverse: the manager takes the
// runtime's executor and the clock's address, and the context takes manager and storage, so each
// must follow what it uses.
class RollbackKeymapTest : public ::testing::Test {
 protected:
  RollbackKeymapTest() {
    kb->snapshot_script.set_default(steps::value(serial("S1")));
    kb->read_keymap_script.set_default(steps::value(km::factory_keymap_document("korrin:S1")));
    (void)runtime.block_on(manager->register_session(kb));
  }
  // Runs before the members are destroyed, so the runtime stops while the clock, manager and
  // keyboard its work may use still exist.
  ~RollbackKeymapTest() override { runtime.shutdown(); }
  static dd::DeviceInfo serial(std::string s) {
    dd::DeviceInfo info;
    info.serial = std::move(s);
    return info;
  }
  // Differs in one binding (layer 1, binding 0) from the factory keymap the fake keyboard reads
  // back, so writing the factory keymap by mistake would not pass the comparisons.
  static protocol::Keymap snapshot_keymap() {
    protocol::Keymap k = km::factory_keymap_document("korrin:S1");
    k.layers.at(1).bindings.at(0).chain.primary = protocol::Action(protocol::Action::Keycode{"rolled-back", {}});
    return k;
  }
  // The outer outcome tells whether the coroutine gave an answer at all, the inner result whether
  // the rollback succeeded. Without an outcome the check fails and a default result is returned,
  // so nothing empty is dereferenced.
  km::RollbackResult apply(km::KeymapSnapshot snapshot) {
    auto outcome = runtime.block_on(apply_keymap_snapshot(std::move(snapshot), context, runtime.executor()));
    EXPECT_TRUE(outcome);
    return outcome ? *outcome : km::RollbackResult();
  }
  // Folders go by the bare serial, such as devices/S1, while the keymap lock goes by korrin:S1.
  std::filesystem::path folder(const char* dir) const { return home.path() / "devices" / dir; }
  // A missing file reads as empty text, so a search in it finds nothing.
  static std::string text_of(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  runtime::ManualClock clock;
  runtime::Runtime runtime{{.worker_threads = 2, .blocking_threads = 1}};
  scrivanta::testing::TempDir home;
  std::shared_ptr<dd::DeviceManager> manager = dd::DeviceManager::create(
      {.capacity = 64, .executor = runtime.executor(), .clock = &clock, .wall_clock_ms = {}, .family_surface = {}});
  std::shared_ptr<ds::DeviceStorage> storage = std::make_shared<ds::DeviceStorage>(home.path());
  std::shared_ptr<FakeSession> kb = FakeSession::create(FakeSessionConfig::keyboard("KB-1", "S1"));
  km::KeymapContext context{manager, storage};
};

TEST_F(RollbackKeymapTest, AKeyboardThatIsNotAttachedGetsOnlyItsSlotProfilesWithoutTheLock) {
  // Were this lock asked for, the rollback would wait on the manual clock, which nobody advances
  // here, and the test would not end.
  auto held = runtime.block_on(km::lock_device_keymap("korrin:AWAY", clock));
  ASSERT_TRUE(held && *held) << "its keymap lock is taken all along";
  auto result = apply({"AWAY", snapshot_keymap(), kSlots});
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_NE(text_of(folder("AWAY") / "slot-profiles.json").find("desk"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(folder("AWAY") / "keymap.json"));
  EXPECT_TRUE(kb->written_keymaps().empty());
}

TEST_F(RollbackKeymapTest, ASnapshotWithNothingInItSucceedsAndAppliesNothing) {
  // S1 is attached, so it is the empty snapshot alone that leaves nothing to do.
  auto result = apply({"S1", std::nullopt, std::nullopt});
  ASSERT_TRUE(result);
  EXPECT_FALSE(std::filesystem::exists(home.path() / "devices"));
  EXPECT_TRUE(kb->written_keymaps().empty());
}

TEST_F(RollbackKeymapTest, AnAttachedKeyboardGetsTheKeymapThenTheSlotProfiles) {
  auto result = apply({"S1", snapshot_keymap(), kSlots});
  ASSERT_TRUE(result) << result.error().text;
  ASSERT_EQ(kb->written_keymaps().size(), 1u);
  EXPECT_EQ(kb->written_keymaps()[0].layers, snapshot_keymap().layers);
  auto stored = ds::read_keymap_file({.path = folder("S1") / "keymap.json"});
  // First that the read succeeded, then that there was a keymap to read.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->layers, snapshot_keymap().layers);
  EXPECT_NE(text_of(folder("S1") / "slot-profiles.json").find("desk"), std::string::npos);
}

TEST_F(RollbackKeymapTest, ARefusedKeyboardWriteLeavesTheSlotProfilesAsTheyWere) {
  kb->write_keymap_script.push(steps::error<void>(dd::device_error("firmware said no")));
  auto result = apply({"S1", snapshot_keymap(), kSlots});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::Other);
  EXPECT_EQ(result.error().text, "apply settings to firmware: firmware said no");
  // Neither file appears: the keyboard write comes first, and its refusal ends the rollback before
  // either copy in the store is touched.
  EXPECT_FALSE(std::filesystem::exists(folder("S1") / "slot-profiles.json"));
  EXPECT_FALSE(std::filesystem::exists(folder("S1") / "keymap.json"));
}

// A keyboard that lacks the keymap write answers the firmware refusal with its own words, which
// the rollback answers as unsupported; the slot profiles stay as they were.
TEST_F(RollbackKeymapTest, AKeyboardWithoutTheKeymapWriteAnswersUnsupported) {
  kb->write_keymap_script.push(steps::error<void>(dd::unsupported_operation("keymap write")));
  auto result = apply({"S1", snapshot_keymap(), kSlots});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::FirmwareUnsupported);
  // The device's own words, without the prefix the refusal in the test above gets.
  EXPECT_EQ(result.error().text, "this device does not implement keymap write");
  EXPECT_FALSE(std::filesystem::exists(folder("S1") / "slot-profiles.json"));
}

TEST_F(RollbackKeymapTest, ABusyKeyboardAnswersTheBusyError) {
  auto held = runtime.block_on(km::lock_device_keymap(context, "korrin:S1"));
  ASSERT_TRUE(held && *held);
  auto applying = runtime::spawn(runtime.executor(),
                                 apply_keymap_snapshot({"S1", snapshot_keymap(), kSlots}, context, runtime.executor()));
  (void)runtime.block_on([](runtime::ManualClock& c) -> asio::awaitable<void> {
    // The clock moves only once the rollback sleeps waiting for the lock; advanced earlier, the 30
    // s would be gone before the wait began and it would not run out.
    co_await c.wait_for_sleepers(1);
    c.advance(30s);
  }(clock));
  // The lock is still held here, so the rollback can end only by running out of time.
  auto joined = runtime.block_on(applying.join());
  ASSERT_TRUE(joined && *joined);
  ASSERT_FALSE(**joined);
  EXPECT_EQ((**joined).error().kind, Kind::KeymapBusy);
  EXPECT_EQ((**joined).error().text,
            "another change to this keyboard's keymap is still running; try again once it has ended");
  EXPECT_TRUE(kb->written_keymaps().empty());
  EXPECT_FALSE(std::filesystem::exists(folder("S1") / "slot-profiles.json"));
}

}  // namespace
}  // namespace scrivanta::plexod::rollback::test
