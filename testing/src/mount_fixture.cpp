#include "scrivanta/testing/mount_fixture.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace scrivanta::testing {

namespace fs = std::filesystem;

MountFixture::MountFixture(fs::path root) : root_(std::move(root)), sys_(root_ / "sys"), mounts_(root_ / "mounts") {
  fs::create_directories(sys_ / "block");
  fs::create_directories(sys_ / "devices");
  write_mounts();
}

fs::path MountFixture::add_usb_device(const std::string& name, const std::string& id_vendor,
                                      const std::string& id_product, std::optional<std::string> serial) {
  fs::path dev = sys_ / "devices" / "pci0000:00" / "usb1" / name;
  write_file(dev / "idVendor", id_vendor + "\n");
  write_file(dev / "idProduct", id_product + "\n");
  // The serial is written as given, with no newline added, unlike the two ids.
  if (serial) write_file(dev / "serial", *serial);
  return dev;
}

void MountFixture::add_disk(const std::string& disk, const fs::path& usb_device,
                            const std::vector<std::string>& partitions) {
  // An empty usb_device makes a disk that isn't on USB. For a device folder "1-2" the path goes on
  // with "1-2:1.0/host0/0:0:0:0".
  fs::path scsi = usb_device.empty() ? sys_ / "devices" / "virtual" / ("ata-" + disk)
                                     : usb_device / (usb_device.filename().string() + ":1.0") / "host0" / "0:0:0:0";
  fs::create_directories(scsi);
  fs::path dir = sys_ / "block" / disk;
  fs::create_directories(dir);
  write_file(dir / "size", "1024\n");
  // Following this link and walking up leads from the disk to the folder with idVendor.
  fs::create_symlink(scsi, dir / "device");
  for (const auto& p : partitions) write_file(dir / p / "partition", "1\n");
}

void MountFixture::add_mount_line(const std::string& line) {
  lines_.push_back(line);
  write_mounts();
}

// Rewrites the whole file from lines_. The constructor calls it too, so the table exists, though
// empty, before any line is added.
void MountFixture::write_mounts() const {
  std::string text;
  for (const auto& l : lines_) text += l + "\n";
  write_file(mounts_, text);
}

}  // namespace scrivanta::testing
