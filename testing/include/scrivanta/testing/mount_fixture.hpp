#pragma once
// A temporary folder, and inside it a kernel mount table and a sysfs tree laid out like the
// real ones (block/<disk>/device linking into a USB device folder with idVendor, idProduct,
// serial), so that volume scans run against files the test controls.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "scrivanta/testing/files.hpp"

namespace scrivanta::testing {

class MountFixture {
 public:
  explicit MountFixture(std::filesystem::path root);

  // A USB device folder under sys/devices; `serial` none leaves the file out.
  std::filesystem::path add_usb_device(const std::string& name, const std::string& id_vendor,
                                       const std::string& id_product, std::optional<std::string> serial);
  // sys/block/<disk> whose device link points below `usb_device` (or at a non-USB folder when
  // `usb_device` is empty), with a "partition" file in each named partition folder.
  void add_disk(const std::string& disk, const std::filesystem::path& usb_device,
                const std::vector<std::string>& partitions = {});
  // One mount-table line, fields as the kernel writes them (escapes included).
  void add_mount_line(const std::string& line);
  void write_mounts() const;

  const std::filesystem::path& mounts_file() const { return mounts_; }
  const std::filesystem::path& sys_root() const { return sys_; }

 private:
  std::filesystem::path root_, sys_, mounts_;
  std::vector<std::string> lines_;
};

}  // namespace scrivanta::testing
