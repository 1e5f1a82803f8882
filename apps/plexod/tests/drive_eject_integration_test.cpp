// Drive hiding against the platform's real volume scan and eject: a mount table and sysfs tree
// from the mount fixture, and UDisks2 as a dbusmock stand-in on a private system bus that busctl
// reaches through DBUS_SYSTEM_BUS_ADDRESS.

#include <gtest/gtest.h>

#include "scrivanta/plexod/devices/drive_hiding.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/testing/dbusmock.hpp"
#include "scrivanta/testing/fake_session.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/mount_fixture.hpp"
#include "scrivanta/testing/udisks_mock.hpp"

namespace scrivanta::plexod::devices {
namespace {

namespace rt = scrivanta::runtime;
using namespace scrivanta::testing;

// The block device sdb1 of the mock points at this UDisks2 drive object, the link from a mounted
// partition to the drive that is ejected.
const std::string kDrive = "/org/freedesktop/UDisks2/drives/Scrivanta_Ostrel_SN1";

class DriveEject : public ::testing::Test {
 protected:
  void SetUp() override {
    // The serial ends up in the device id, so it has to match the SN1 that both tests use; product
    // 0031 is the Ostrel.
    auto dev = fx.add_usb_device("1-1", "39b6", "0031", "SN1");
    fx.add_disk("sdb", dev, {"sdb1"});
    // A mount table writes a space in a path as the octal escape \040, so this volume is mounted
    // at "/media/u/OSTREL A".
    fx.add_mount_line("/dev/sdb1 /media/u/OSTREL\\040A vfat rw 0 0");
    fx.write_mounts();
  }
  void TearDown() override { runtime.shutdown(); }

  // The caller must have created the bus directory. The address is known only once the mock runs,
  // so the variable is set last; any blocks in the given setup are replaced.
  void start_udisks(UdisksMockSetup setup) {
    setup.blocks = {{"sdb1", kDrive}};
    std::string why;
    udisks = UdisksMock::start(tmp.path() / "bus", setup, &why);
    ASSERT_TRUE(udisks) << why;
    bus_env = std::make_unique<ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", udisks->bus_address());
  }
  std::shared_ptr<DriveVolumes> volumes() const {
    return system_drive_volumes(
        um::VolumeSources{fx.mounts_file(), fx.sys_root(), "busctl", std::chrono::milliseconds(1)});
  }

  // Members are destroyed in reverse order: the environment override goes first, then the mock,
  // and the temporary directory only after both. The fixture tree is built inside tmp, so tmp must
  // be declared before fx.
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  TempDir tmp;
  MountFixture fx{tmp.path() / "fixture"};
  std::unique_ptr<UdisksMock> udisks;
  std::unique_ptr<ScopedEnv> bus_env;
};

TEST_F(DriveEject, HideDriveEjectsTheMountedVolumeOrSaysTheComputerUsesIt) {
  struct Case {
    const char* name;
    std::string unmount_error;
    int outcome;  // 0 hidden, 1 in use
    std::vector<std::string> calls;
  };
  // A busy target stops the sequence after Unmount: no Eject may follow, and the outcome is "in
  // use" rather than a failure.
  const Case cases[] = {
      {"ejected", "", 0, {"Unmount", "Eject"}},
      {"busy", "Error unmounting /dev/sdb1: target is BUSY", 1, {"Unmount"}},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh mock in an emptied directory, so the recorded calls are those of this
    // case alone.
    bus_env.reset();
    udisks.reset();
    std::filesystem::remove_all(tmp.path() / "bus");
    std::filesystem::create_directories(tmp.path() / "bus");
    UdisksMockSetup setup;
    setup.unmount_error = c.unmount_error;
    start_udisks(setup);
    auto facility = volumes();
    // The id is spelled in another case than the registered form "ostrel:SN1" and must still find
    // the volume.
    auto outcome = runtime.block_on(hide_drive(*facility, "OSTREL:sn1"));
    ASSERT_TRUE(outcome) << c.name;
    EXPECT_EQ(static_cast<int>(outcome->index()), c.outcome) << c.name;
    EXPECT_EQ(udisks->calls(), c.calls) << c.name;
  }
}

TEST_F(DriveEject, TheWatcherEjectsAnOstrelWhoseWriterChoseNotToShowItsDrive) {
  std::filesystem::create_directories(tmp.path() / "bus");
  start_udisks({});
  rt::ManualClock clock;
  dd::ManagerOptions options;
  options.executor = runtime.executor();
  options.clock = &clock;
  auto manager = dd::DeviceManager::create(std::move(options));
  auto session = FakeSession::create(FakeSessionConfig::drafting(dd::DeviceFamily::ostrel, "wire-1", "SN1"));
  auto snapshot = runtime.block_on(manager->register_session(session));
  ASSERT_TRUE(snapshot);
  const std::string id = snapshot->device_id;
  (void)runtime.block_on(manager->modify_device(id, [](dd::RegisteredDevice& d) {
    // The fake session does not enter drive mode by itself, so the mode is written straight into
    // the manager's snapshot.
    d.snapshot.mode = dd::DeviceMode::MassStorage;
    return true;
  }));

  // The USB-drive state: the writer chose not shown; nothing else happens.
  class NotShown final : public DriveWatchState {
   public:
    boost::asio::awaitable<std::vector<std::string>> take_pending_choices() override {
      co_return std::vector<std::string>{};
    }
    boost::asio::awaitable<DriveChoice> read_drive_choice(std::string) override { co_return DriveChoice::NotShown; }
    boost::asio::awaitable<void> set_removal_failed(std::string, bool) override { co_return; }
    void begin_drive_activity(const std::string&) override {}
    void end_drive_activity(const std::string&, bool ejected) override { ejected_ = ejected_ || ejected; }
    // This never completes and the test never advances the clock, so nothing starts a second pass
    // and the expected calls are those of one pass.
    boost::asio::awaitable<void> changed() override { co_await rt::never(); }
    // Written by the watcher on a runtime worker and read by the test thread, hence atomic.
    std::atomic<bool> ejected_{false};
  };
  auto state = std::make_shared<NotShown>();
  auto task = rt::spawn(runtime, run_mount_watcher(manager, state, volumes(), clock));
  // The watcher sleeps on the clock only when its pass is over, so the checks below see a finished
  // pass.
  runtime.block_on(clock.wait_for_sleepers(1));
  EXPECT_EQ(udisks->calls(), (std::vector<std::string>{"Unmount", "Eject"}));
  EXPECT_TRUE(state->ejected_);
  auto devices = runtime.block_on(manager->list_devices());
  ASSERT_TRUE(devices && devices->size() == 1);
  EXPECT_EQ((*devices)[0].mount_path, "/media/u/OSTREL A");
  task.abort();
}

}  // namespace
}  // namespace scrivanta::plexod::devices
