// Eject against a UDisks2 stand-in on a private system bus, driven through the real busctl.
#include <gtest/gtest.h>

#include "scrivanta/platform/os/volumes.hpp"
#include "scrivanta/testing/dbusmock.hpp"
#include "scrivanta/testing/mount_fixture.hpp"
#include "scrivanta/testing/udisks_mock.hpp"

namespace {

using namespace scrivanta::platform::usb_mounts;
using namespace scrivanta::testing;

const std::string kDrive = "/org/freedesktop/UDisks2/drives/Scrivanta_Sarnetor_SN1";

class EjectTest : public ::testing::Test {
 protected:
  TempDir tmp;
  // Built from tmp's path, so it has to be declared after tmp.
  MountFixture fx{tmp.path()};
  std::unique_ptr<UdisksMock> udisks;
  std::unique_ptr<ScopedEnv> bus_env;
  // Has to match what SetUp installs: the same serial, and the ids 39b6 and 0013 as numbers
  // instead of hexadecimal text.
  UsbVolume volume{"SN1", "/media/u/SARNETOR A", 0x39B6, 0x0013};
  int starts = 0;

  // Lays out the chain that an eject follows, from the mount line through partition sdb1 and disk
  // sdb to the USB device. The mount table writes a space as octal 040, so this entry stands for
  // the same path that volume spells with a plain space.
  void SetUp() override {
    auto dev = fx.add_usb_device("1-1", "39b6", "0013", "SN1");
    fx.add_disk("sdb", dev, {"sdb1"});
    fx.add_mount_line("/dev/sdb1 /media/u/SARNETOR\\040A vfat rw 0 0");
  }

  // Lambdas without captures convert to this function pointer, so a test states only the settings
  // it changes and keeps the defaults for the rest.
  static UdisksMockSetup with(void (*edit)(UdisksMockSetup&)) {
    UdisksMockSetup s;
    edit(s);
    return s;
  }

  // Fills in the usual block only when the test gave none. It must run before eject_volume,
  // because it points the bus variable at the new mock. The numbered folder keeps a second mock in
  // one test apart from the first. A failed assertion leaves only this function, not the calling
  // test.
  void start(UdisksMockSetup setup) {
    if (setup.blocks.empty()) setup.blocks = {{"sdb1", kDrive}};
    std::string why;
    auto folder = tmp.path() / ("bus-" + std::to_string(++starts));
    std::filesystem::create_directories(folder);
    udisks = UdisksMock::start(folder, setup, &why);
    ASSERT_TRUE(udisks) << why;
    bus_env = std::make_unique<ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", udisks->bus_address());
  }

  VolumeSources sources() const {
    return VolumeSources{fx.mounts_file(), fx.sys_root(), "busctl", std::chrono::milliseconds(1)};
  }
};

TEST_F(EjectTest, UnmountsThenEjects) {
  start({});
  auto r = eject_volume(volume, sources());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(udisks->calls(), (std::vector<std::string>{"Unmount", "Eject"}));
  // Both calls carried the no-interaction option.
  for (const auto& line : udisks->call_lines()) {
    // Other recorded lines are skipped, since only these two calls are required to carry the
    // option.
    if (line.find("Unmount") != std::string::npos || line.find("Eject") != std::string::npos) {
      EXPECT_NE(line.find("auth.no_user_interaction"), std::string::npos) << line;
    }
  }
}

TEST_F(EjectTest, EjectRetriesThenSucceeds) {
  // Two refusals leave the third try to succeed. The next test refuses three times, which uses up
  // the tries and leads to the mount back.
  start(with([](UdisksMockSetup& s) { s.eject_failures = 2; }));
  auto r = eject_volume(volume, sources());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(udisks->calls(), (std::vector<std::string>{"Unmount", "Eject", "Eject", "Eject"}));
}

TEST_F(EjectTest, FailingEjectMountsBack) {
  start(with([](UdisksMockSetup& s) { s.eject_failures = 3; }));
  auto r = eject_volume(volume, sources());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EjectError::Kind::Failed);
  EXPECT_EQ(udisks->calls(), (std::vector<std::string>{"Unmount", "Eject", "Eject", "Eject", "Mount"}));
  // The text has three parts: a fixed prefix, the drive's own message, and what became of the
  // volume.
  EXPECT_TRUE(r.error().text.starts_with("media eject: eject failed: ")) << r.error().text;
  EXPECT_TRUE(r.error().text.ends_with("; the volume is mounted back")) << r.error().text;
  EXPECT_NE(r.error().text.find("the drive did not let go of its media"), std::string::npos) << r.error().text;
}

TEST_F(EjectTest, FailingMountBackIsReported) {
  start(with([](UdisksMockSetup& s) {
    s.eject_failures = 3;
    s.mount_error = "mount refused";
  }));
  auto r = eject_volume(volume, sources());
  ASSERT_FALSE(r);
  // Both failures end up in one text, the eject first and the mount back after it, so neither
  // hides the other.
  EXPECT_NE(r.error().text.find("; mounting the volume back: eject failed: "), std::string::npos) << r.error().text;
  EXPECT_NE(r.error().text.find("mount refused"), std::string::npos) << r.error().text;
}

TEST_F(EjectTest, UnmountRefusals) {
  struct Case {
    const char* message;
    // The kind follows from the wording of the refusal. Busy and in-use texts count as InUse
    // despite their odd capitals, and so does a dissent; the authorisation refusal becomes Failed.
    EjectError::Kind kind;
  } cases[] = {
      {"Error unmounting /dev/sdb1: target is BUSY", EjectError::Kind::InUse},
      {"Device is In Use by another program", EjectError::Kind::InUse},
      {"The user dissented", EjectError::Kind::InUse},
      {"Not authorized to perform operation", EjectError::Kind::Failed},
  };
  for (const auto& c : cases) {
    // Both are dropped before the restart. Assigning a new ScopedEnv over an old one would build
    // the new one first and destroy the old one last, so anything it restores would win.
    udisks.reset();
    bus_env.reset();
    UdisksMockSetup setup;
    setup.unmount_error = c.message;
    start(setup);
    auto r = eject_volume(volume, sources());
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind, c.kind) << c.message;
    EXPECT_NE(r.error().text.find(c.message), std::string::npos) << r.error().text;
    EXPECT_EQ(udisks->calls(), std::vector<std::string>{"Unmount"}) << c.message;  // nothing else is tried
  }
}

TEST_F(EjectTest, NotMountedOrOtherDevice) {
  start({});
  UsbVolume gone = volume;
  // This path isn't in the mount table, so the lookup ends there.
  gone.mount_path = "/media/u/ELSEWHERE";
  auto r = eject_volume(gone, sources());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), EjectError::not_mounted());

  UsbVolume other = volume;
  other.serial = "SN2";  // the mount point now belongs to another device
  r = eject_volume(other, sources());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), EjectError::not_mounted());
  // Neither case may reach the bus: the mount point and the device behind it are checked before
  // anything is unmounted.
  EXPECT_TRUE(udisks->calls().empty());
}

TEST_F(EjectTest, BlockWithoutDrive) {
  // UDisks2 uses the object path "/" for a block device that has no drive.
  start(with([](UdisksMockSetup& s) { s.blocks = {{"sdb1", "/"}}; }));
  auto r = eject_volume(volume, sources());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "eject failed: /dev/sdb1: no drive behind it");
}

TEST_F(EjectTest, UnknownBlockObjectFailsWithBusctlError) {
  // The mount table still leads to sdb1, but the mock knows only sdz9, so the request for the
  // block object fails. The wording is left to busctl, and only its presence is checked.
  start(with([](UdisksMockSetup& s) { s.blocks = {{"sdz9", kDrive}}; }));
  auto r = eject_volume(volume, sources());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EjectError::Kind::Failed);
  EXPECT_FALSE(r.error().text.empty());
}

TEST(EjectBusctl, MissingProgram) {
  TempDir tmp;
  MountFixture fx{tmp.path()};
  fx.add_mount_line("/dev/sdb1 /media/x vfat rw 0 0");
  // The program path points into the empty temporary folder, so starting it fails before any bus
  // is needed; that is why this case uses neither the fixture nor a mock.
  VolumeSources s{fx.mounts_file(), fx.sys_root(), (tmp.path() / "no-busctl").string(), {}};
  auto r = eject_volume({"SN1", "/media/x", 0x39B6, 0x0013}, s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "eject failed: busctl: No such file or directory (os error 2)");
}

}  // namespace
