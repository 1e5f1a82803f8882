#pragma once
// The two lazy steps the USB volume scan takes for each disk: its partitions, from its sysfs
// folder, and where the disk and its partitions are mounted, from the mount table. Each pull
// yields one item; an ended sequence stays ended.
//
//   auto listing = DiskListing::open("/sys/block/sdb");
//   PartitionNames parts(*listing);
//   while (auto name = parts.next()) names.push_back(*name);    // "sdb1", "sdb2"
//   MountPointsOf points(names, table);
//   while (const std::string* mount = points.next()) ...        // refers into `table`

#include <dirent.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "scrivanta/platform/io_error.hpp"
#include "scrivanta/platform/os/mounts.hpp"

namespace scrivanta::platform::usb_mounts {

// An open listing of one disk folder.
class DiskListing {
 public:
  static std::expected<DiskListing, IoError> open(const std::filesystem::path& disk_dir);
  DiskListing(DiskListing&& other) noexcept;
  DiskListing& operator=(DiskListing&& other) noexcept;
  DiskListing(const DiskListing&) = delete;
  DiskListing& operator=(const DiskListing&) = delete;
  ~DiskListing();

  const std::filesystem::path& folder() const { return folder_; }
  // The next entry name ("." and ".." left out); none at the end.
  std::optional<std::string> next_entry();

 private:
  DiskListing(std::filesystem::path folder, DIR* dir) : folder_(std::move(folder)), dir_(dir) {}
  std::filesystem::path folder_;
  DIR* dir_ = nullptr;
};

// The entries under which a regular file "partition" exists (following links), in listing order;
// names that are not UTF-8 are never yielded.
class PartitionNames {
 public:
  explicit PartitionNames(DiskListing& listing) : listing_(&listing) {}
  std::optional<std::string> next();

 private:
  DiskListing* listing_;
  bool ended_ = false;
};

// For each name, in order, the mount path of "/dev/<name>" when the table holds that key (exact
// bytes); names that are not mounted are passed over.
class MountPointsOf {
 public:
  MountPointsOf(std::span<const std::string> names, const MountTable& table) : names_(names), table_(&table) {}
  const std::string* next();

 private:
  std::span<const std::string> names_;
  const MountTable* table_;
  std::size_t at_ = 0;
};

}  // namespace scrivanta::platform::usb_mounts
