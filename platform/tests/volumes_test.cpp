#include <gtest/gtest.h>

#include <filesystem>

#include "scrivanta/platform/os/mounts.hpp"
#include "scrivanta/platform/os/udisks.hpp"
#include "scrivanta/platform/os/volumes.hpp"
#include "scrivanta/testing/mount_fixture.hpp"

namespace {

using namespace scrivanta::platform::usb_mounts;
using scrivanta::testing::MountFixture;
using scrivanta::testing::TempDir;
namespace fs = std::filesystem;

TEST(MountField, Unescape) {
  struct Case {
    const char* field;
    const char* want;
  } cases[] = {
      {"/media/u/My\\040Disk", "/media/u/My Disk"},
      {"/a\\011b", "/a\tb"},
      {"/a\\134b", "/a\\b"},
      {"/a\\400b", "/a\\400b"},       // above 0o377: not an escape
      {"/a\\04", "/a\\04"},           // too short
      {"/a\\08x", "/a\\08x"},         // 8 is not octal
      {"/a\\377", "/a\xEF\xBF\xBD"},  // byte 0xFF is not UTF-8
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(unescape_mount_field(c.field), c.want) << c.field;
}

TEST(MountTable, FirstLineWinsAndOnlyDevLines) {
  auto t = parse_mount_table(
      "proc /proc proc rw 0 0\r\n"
      "/dev/sdb1 /media/first vfat rw 0 0\n"
      "/dev/sdb1\t/media/second vfat rw 0 0\n"
      "/dev/sdc\n"
      "/dev/sdd /media/with\\040space ext4 rw 0 0");
  EXPECT_EQ(t.size(), 2u);
  EXPECT_EQ(t["/dev/sdb1"], "/media/first");
  EXPECT_EQ(t["/dev/sdd"], "/media/with space");
}

TEST(Udisks, BlockObjectPath) {
  EXPECT_EQ(block_object_path("sdb1"), "/org/freedesktop/UDisks2/block_devices/sdb1");
  EXPECT_EQ(block_object_path("md-0"), "/org/freedesktop/UDisks2/block_devices/md_2d0");
  EXPECT_EQ(block_object_path("a.b_c"), "/org/freedesktop/UDisks2/block_devices/a_2eb_5fc");
}

TEST(Udisks, DriveAnswer) {
  const std::string drive = "/org/freedesktop/UDisks2/drives/Scrivanta_Sarnetor_SN1";
  struct Case {
    std::string answer;
    std::optional<std::string> want;
  } cases[] = {
      {"o \"" + drive + "\"\n", drive},
      {"  o   \"" + drive + "\"  ", drive},
      {"o \"/\"\n", std::nullopt},
      // The bare prefix is exactly 32 bytes long, which the rule accepts.
      {"o \"/org/freedesktop/UDisks2/drives/\"", "/org/freedesktop/UDisks2/drives/"},
      {"s \"" + drive + "\"", std::nullopt},
      {"o " + drive, std::nullopt},
      {"o \"/org/freedesktop/UDisks2/drives/a b\"", std::nullopt},
      {"o \"/org/freedesktop/UDisks2/block_devices/sdb\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_drive_answer(c.answer), c.want) << c.answer;
}

TEST(DraftingDevice, ProductTable) {
  EXPECT_TRUE(is_drafting_device(0x39B6, 0x0013));
  EXPECT_TRUE(is_drafting_device(0x39B6, 0x0021));
  EXPECT_TRUE(is_drafting_device(0x39B6, 0x0031));
  EXPECT_FALSE(is_drafting_device(0x39B6, 0x0001));
  EXPECT_FALSE(is_drafting_device(0x1234, 0x0013));
}

class ScanTest : public ::testing::Test {
 protected:
  TempDir tmp;
  MountFixture fx{tmp.path()};
  VolumeSources sources() const { return VolumeSources{fx.mounts_file(), fx.sys_root(), "busctl", {}}; }
  std::expected<std::vector<UsbVolume>, UsbVolumesError> scan() const {
    return scan_volumes(is_drafting_device, sources());
  }
};

TEST_F(ScanTest, WholeDiskPartitionsAndSkippedDisks) {
  auto sarnetor = fx.add_usb_device("1-1", "39b6", "0013", "  SN-SAR-1 \n");
  auto wendal = fx.add_usb_device("1-2", "39B6", "+0021", "SN-WEN-2");
  auto blank = fx.add_usb_device("1-3", "39b6", "0031", "   \n");
  auto no_serial = fx.add_usb_device("1-4", "39b6", "0031", std::nullopt);
  auto other = fx.add_usb_device("1-5", "0781", "5581", "SANDISK");
  fx.add_disk("sdb", sarnetor);                          // mounted as a whole
  fx.add_disk("sdc", wendal, {"sdc2", "sdc1", "sdc3"});  // two partitions mounted
  fx.add_disk("sdd", blank, {"sdd1"});
  fx.add_disk("sde", no_serial, {"sde1"});
  fx.add_disk("sdf", other, {"sdf1"});
  fx.add_disk("sdg", {}, {"sdg1"});        // not USB
  fx.add_disk("sdh", sarnetor, {"sdh1"});  // not mounted at all
  fx.add_mount_line("/dev/sdc2 /media/u/WENDAL\\040B vfat rw 0 0");
  fx.add_mount_line("/dev/sdb /media/u/SARNETOR vfat rw 0 0");
  fx.add_mount_line("/dev/sdc1 /media/u/WENDAL\\040A vfat rw 0 0");
  fx.add_mount_line("/dev/sdd1 /media/u/BLANK vfat rw 0 0");
  fx.add_mount_line("/dev/sde1 /media/u/NOSERIAL vfat rw 0 0");
  fx.add_mount_line("/dev/sdf1 /media/u/SANDISK vfat rw 0 0");
  fx.add_mount_line("/dev/sdg1 / ext4 rw 0 0");
  fx.add_mount_line("tmpfs /run tmpfs rw 0 0");

  auto got = scan();
  ASSERT_TRUE(got) << got.error().display();
  std::vector<UsbVolume> want{
      {"SN-SAR-1", "/media/u/SARNETOR", 0x39B6, 0x0013},
      {"SN-WEN-2", "/media/u/WENDAL A", 0x39B6, 0x0021},
      {"SN-WEN-2", "/media/u/WENDAL B", 0x39B6, 0x0021},
  };
  EXPECT_EQ(*got, want);

  auto all = scan_volumes([](auto, auto) { return true; }, sources());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 4u);  // the SanDisk joins with an accepting filter
}

TEST_F(ScanTest, FailuresNameThePath) {
  VolumeSources missing = sources();
  missing.mounts = tmp.path() / "no-mounts";
  auto m = scan_volumes(is_drafting_device, missing);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text, (tmp.path() / "no-mounts").string() + ": No such file or directory (os error 2)");

  VolumeSources nosys = sources();
  nosys.sys = tmp.path() / "no-sys";
  auto s = scan_volumes(is_drafting_device, nosys);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "sysfs: No such file or directory (os error 2)");
}

// An id that does not parse is named with its path and quoted with its special characters
// escaped, so a terminal escape in a sysfs file does not reach the error text (or a log line) raw.
TEST(Scan, AnIdThatDoesNotParseIsQuotedWithItsPath) {
  struct Case {
    const char* product;
    const char* quoted;
  } cases[] = {
      {"zz13", R"("zz13")"},
      {"1\x1b[2J", R"("1\u{1b}[2J")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted);
    TempDir tmp;
    MountFixture fx{tmp.path()};
    auto dev = fx.add_usb_device("1-1", "39b6", c.product, "SN");
    fx.add_disk("sdb", dev);
    fx.add_mount_line("/dev/sdb /media/x vfat rw 0 0");
    auto got = scan_volumes(is_drafting_device, VolumeSources{fx.mounts_file(), fx.sys_root(), "busctl", {}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), "couldn't read this computer's USB volumes: " + (dev / "idProduct").string() +
                                         ": " + c.quoted + ": invalid digit found in string");
  }
}

TEST_F(ScanTest, BrokenDeviceLinkFails) {
  fs::create_directories(fx.sys_root() / "block" / "sdb");
  fs::create_symlink(tmp.path() / "gone", fx.sys_root() / "block" / "sdb" / "device");
  fx.add_mount_line("/dev/sdb /media/x vfat rw 0 0");
  auto got = scan();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text,
            (fx.sys_root() / "block" / "sdb").string() + ": device link: No such file or directory (os error 2)");
}

}  // namespace
