// A disk's partitions from its sysfs folder, and their mount points, one pull at a time.

#include "scrivanta/platform/os/partitions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "scrivanta/testing/temp_home.hpp"

namespace scrivanta::platform::usb_mounts {
namespace {

namespace fs = std::filesystem;

// Sorts the collected names because directory entries arrive in no fixed order, while callers
// compare with an ordered vector.
std::vector<std::string> all_partitions(const fs::path& disk) {
  auto listing = DiskListing::open(disk);
  EXPECT_TRUE(listing);
  PartitionNames names(*listing);
  std::vector<std::string> out;
  while (auto n = names.next()) out.push_back(*n);
  EXPECT_FALSE(names.next()) << "an ended sequence stays ended";
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PartitionNames, OnlyEntriesWithAPartitionMarker) {
  testing::TempDir dir;
  const fs::path disk = dir.path() / "sdb";
  // The last name is not valid UTF-8. It gets a marker file like sdb1 and sdb2, so its absence
  // from the result is down to the name alone.
  for (const char* e : {"sdb1", "sdb2", "queue", "power", "holders", "sdb3", "\xff\xfe"})
    fs::create_directories(disk / e);
  for (const char* p : {"sdb1", "sdb2", "\xff\xfe"}) std::ofstream(disk / p / "partition") << "1";
  fs::create_directories(disk / "sdb3" / "partition");  // a folder, not a regular file
  EXPECT_EQ(all_partitions(disk), (std::vector<std::string>{"sdb1", "sdb2"}));
  fs::create_directories(dir.path() / "sdc");
  EXPECT_TRUE(all_partitions(dir.path() / "sdc").empty()) << "a disk without a partition table";
}

TEST(MountPointsOf, ExactKeysInNameOrder) {
  // The by-uuid key ends in 1234, so a lookup by last path component would find it. The last check
  // expects nothing for that name, as only "/dev/" plus the whole name counts.
  MountTable table = {
      {"/dev/sdb1", "/media/u/WENDAL"}, {"/dev/sdc", "/media/u/RAW"}, {"/dev/disk/by-uuid/1234", "/media/u/OTHER"}};
  // sdb and sdb2 have no entry: the first pull passes over sdb, the second runs off the end.
  std::vector<std::string> names = {"sdb", "sdb1", "sdb2"};
  MountPointsOf points(names, table);
  const std::string* first = points.next();
  ASSERT_TRUE(first);
  // Compares addresses, so returning a copy of the string would fail.
  EXPECT_EQ(first, &table.at("/dev/sdb1")) << "a reference into the table";
  EXPECT_FALSE(points.next());
  std::vector<std::string> raw = {"sdc"}, by_uuid = {"1234"};
  EXPECT_EQ(*MountPointsOf(raw, table).next(), "/media/u/RAW");
  EXPECT_FALSE(MountPointsOf(by_uuid, table).next());
}

}  // namespace
}  // namespace scrivanta::platform::usb_mounts
