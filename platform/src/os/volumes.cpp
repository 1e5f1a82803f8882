/*
 * Finds mounted USB volumes by joining the mount table with sysfs, and ejects one of them.
 * scan_volumes goes from each disk to its mount points, then up the device tree to the USB device
 * that holds the ids and serial. eject_volume goes the other way, from mount point to device, and
 * scans again before it lets unmount_and_eject act. The coroutines list_volumes and eject wrap
 * these two and turn exceptions into their error types.
 */
#include "scrivanta/platform/os/volumes.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "scrivanta/platform/documents/whole_file.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/platform/os/mounts.hpp"
#include "scrivanta/platform/os/udisks.hpp"
#include "scrivanta/platform/platform_errors.hpp"
#include "scrivanta/protocol/utf8_debug.hpp"
#include "scrivanta/runtime/try.hpp"
#include "utf8_text.hpp"

namespace scrivanta::platform::usb_mounts {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "scrivanta_platform::usb_mounts::linux";

// Reads a whole file as UTF-8 text; the error is the system error's text.
std::expected<std::string, IoError> read_text(const fs::path& p) {
  std::string data = SCRIVANTA_TRY(read_whole_file(p));
  // Strict, unlike the lossy conversion used elsewhere: a single bad byte in the mount table fails
  // the whole read.
  if (!utf8::is_valid(data))
    return std::unexpected(IoError::custom(IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
  return data;
}

std::string_view trim_ws(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

std::expected<std::string, IoError> read_trimmed(const fs::path& p) {
  auto t = SCRIVANTA_TRY(read_text(p));
  return std::string(trim_ws(t));
}

// Parses a sysfs attribute as hexadecimal without a 0x prefix. Errors carry the file's path and,
// once the file has been read, the quoted text as well.
std::expected<std::uint16_t, std::string> read_hex_u16(const fs::path& dir, const char* name) {
  fs::path file = dir / name;
  auto text = read_trimmed(file);
  if (!text) return std::unexpected(fmt::format("{}: {}", path_text(file), text.error().text));
  std::string_view digits = *text;
  // from_chars accepts no plus sign, so one is dropped first. A lone "+" leaves no digits and is
  // reported as an invalid digit, not as empty text.
  if (digits.starts_with("+")) digits.remove_prefix(1);
  const char* why = nullptr;
  std::uint16_t value = 0;
  if (text->empty()) {
    why = "cannot parse integer from empty string";
  } else {
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    // from_chars stops quietly at the first character it can't use, so the end pointer must be
    // checked: "0x12" reads as 0 and stops at x, which counts as an invalid digit. "1ffff" is all
    // digits but exceeds 16 bits and gets the other message.
    if (digits.empty() || (ec == std::errc{} && ptr != digits.data() + digits.size()) ||
        ec == std::errc::invalid_argument)
      why = "invalid digit found in string";
    else if (ec == std::errc::result_out_of_range)
      why = "number too large to fit in target type";
  }
  if (why) return std::unexpected(fmt::format("{}: {}: {}", path_text(file), protocol::debug_quoted(*text), why));
  return value;
}

// Compares whole path components, so /sysfoo is not inside /sys, though the text begins the same.
// The root counts as inside itself. Links are not resolved, so both paths must already be
// canonical.
bool inside(const fs::path& p, const fs::path& root) {
  auto r = root.begin(), q = p.begin();
  for (; r != root.end(); ++r, ++q)
    if (q == p.end() || *q != *r) return false;
  return true;
}

}  // namespace

std::string UsbVolumesError::display() const {
  return fmt::format("couldn't read this computer's USB volumes: {}", text);
}

std::string EjectError::display() const {
  switch (kind) {
    case Kind::NotMounted: return "the volume is no longer mounted from that device";
    case Kind::Unsupported: return "this computer can't eject volumes from Plexo";
    case Kind::InUse: return fmt::format("the volume is in use: {}", text);
    case Kind::Failed: break;
  }
  // Shared ending for Failed, placed after the switch so that the function returns on every path.
  return fmt::format("eject failed: {}", text);
}

// Both ids must match. This is the filter for listing; ejecting filters by the ids of the given
// volume instead.
bool is_drafting_device(std::uint16_t vendor_id, std::uint16_t product_id) {
  return vendor_id == 0x39B6 && (product_id == 0x0013 || product_id == 0x0021 || product_id == 0x0031);
}

// Returns one entry per mount point of each USB disk that passes the filter. Disks that are
// unmounted, not USB or without a serial are skipped, while most read failures end the scan with
// an error, so an empty list is not confused with an unreadable system.
std::expected<std::vector<UsbVolume>, UsbVolumesError> scan_volumes(const VolumeFilter& filter,
                                                                    const VolumeSources& sources) {
  auto fail = [](std::string text) { return std::unexpected(UsbVolumesError{std::move(text)}); };
  auto mounts_text = read_text(sources.mounts);
  if (!mounts_text) return fail(fmt::format("{}: {}", path_text(sources.mounts), mounts_text.error().text));

  std::error_code ec;
  // Resolved so that the canonical device paths below can be compared with it.
  fs::path sys = fs::canonical(sources.sys, ec);
  if (ec) return fail(fmt::format("sysfs: {}", os_error_text(ec.value())));
  fs::path block = sys / "block";
  std::vector<std::string> disks;
  {
    fs::directory_iterator it(block, ec), end;
    if (ec) return fail(fmt::format("sysfs block list: {}", os_error_text(ec.value())));
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      std::string name = it->path().filename().string();
      // Takes only sd names, which is how Linux names SCSI-type disks, USB storage among them;
      // loop or nvme devices never get further.
      if (utf8::is_valid(name) && name.starts_with("sd")) disks.push_back(std::move(name));
    }
  }
  // Gives the result a stable order, since directory order is unspecified.
  std::sort(disks.begin(), disks.end());

  MountTable table = parse_mount_table(*mounts_text);
  std::vector<UsbVolume> volumes;
  for (const auto& disk : disks) {
    fs::path disk_dir = block / disk;
    {
      // partition_names returns an empty list when it can't open the directory, so this opens it
      // first to turn that case into an error.
      fs::directory_iterator probe(disk_dir, ec);
      if (ec) return fail(fmt::format("{}: {}", path_text(disk_dir), os_error_text(ec.value())));
    }
    // The disk itself comes first, because a filesystem can sit directly on it with no partition
    // table.
    std::vector<std::string> candidates{disk};
    for (auto& p : partition_names(disk_dir)) candidates.push_back(std::move(p));
    std::vector<std::string> mount_points = mounted_names(candidates, table);
    // Checked before the device link is touched, so an unmounted disk can't fail the scan through
    // its link or attributes.
    if (mount_points.empty()) continue;

    fs::path device = fs::canonical(disk_dir / "device", ec);
    if (ec) return fail(fmt::format("{}: device link: {}", path_text(disk_dir), os_error_text(ec.value())));
    std::optional<fs::path> usb;
    // Climbs from the disk's device towards the sysfs root and stops at the first directory with
    // an idVendor file. The nearest one is the storage device; hubs further up have the file too,
    // so going on would pick the wrong ids.
    for (fs::path p = device;; p = p.parent_path()) {
      if (!inside(p, sys)) break;
      std::error_code fec;
      if (fs::is_regular_file(p / "idVendor", fec)) {
        usb = p;
        break;
      }
      // Ends the climb at the filesystem root, whose parent is itself, so the loop can't run
      // forever.
      if (!p.has_parent_path() || p.parent_path() == p) break;
    }
    if (!usb) continue;
    if (log_enabled(LogLevel::Trace))
      log_event(LogLevel::Trace, kTarget, "USB device behind disk",
                {{"disk", path_text(disk_dir)}, {"usb", path_text(*usb)}});

    auto vendor = read_hex_u16(*usb, "idVendor");
    if (!vendor) return fail(vendor.error());
    auto product = read_hex_u16(*usb, "idProduct");
    if (!product) return fail(product.error());
    auto serial = read_trimmed(*usb / "serial");
    if (!serial) {
      // Many USB devices have no serial number, so a missing file only skips the disk. Other read
      // errors fail the scan.
      if (serial.error().kind == IoErrorKind::NotFound) continue;
      return fail(fmt::format("{}/serial: {}", path_text(*usb), serial.error().text));
    }
    // A volume is identified by its serial among other things, so a blank one is as good as none.
    if (serial->empty()) continue;
    if (!filter(*vendor, *product)) continue;
    // A disk with two mounted partitions gives two volumes with the same serial and ids but
    // different mount paths.
    for (auto& mp : mount_points) volumes.push_back(UsbVolume{*serial, std::move(mp), *vendor, *product});
  }
  return volumes;
}

// Works from fresh readings, not from the state at the time the volume was listed. The device is
// looked up by mount path, its drive is asked for, and only after the scan confirms the volume is
// anything unmounted.
std::expected<void, EjectError> eject_volume(const UsbVolume& volume, const VolumeSources& sources) {
  auto mounts_text = read_text(sources.mounts);
  if (!mounts_text)
    return std::unexpected(
        EjectError::failed(fmt::format("{}: {}", path_text(sources.mounts), mounts_text.error().text)));
  std::optional<std::string> device;
  for_each_mount_line(*mounts_text, [&](std::string dev, std::string mount_point) {
    if (mount_point != volume.mount_path) return true;
    device = std::move(dev);
    return false;
  });
  if (!device) return std::unexpected(EjectError::not_mounted());

  // Drops the five characters of "/dev/", so /dev/sdb1 leaves sdb1. A name with a further slash,
  // as from /dev/mapper/x, is refused because it is no plain block device name.
  std::string_view name = std::string_view(*device).substr(5);
  if (name.empty() || name.find('/') != std::string_view::npos)
    return std::unexpected(EjectError::failed(fmt::format("{}: no udisks object", *device)));
  std::string block_path = block_object_path(name);

  auto answer = SCRIVANTA_TRY(run_busctl(
      {"get-property", "org.freedesktop.UDisks2", block_path, "org.freedesktop.UDisks2.Block", "Drive"}, sources));
  auto drive_path = parse_drive_answer(answer);
  if (!drive_path) return std::unexpected(EjectError::failed(fmt::format("{}: no drive behind it", *device)));

  // Another stick may have been mounted at the same path since the listing, so the mount path
  // alone proves nothing. Filtering by the volume's own ids lets this work for any device, not
  // just those list_volumes shows.
  auto listed = scan_volumes(
      [&](std::uint16_t v, std::uint16_t p) { return v == volume.vendor_id && p == volume.product_id; }, sources);
  if (!listed) return std::unexpected(EjectError::failed(listed.error().display()));
  // The scan must contain an entry equal to the given volume. Otherwise nothing has been touched
  // yet, and the caller learns that the volume is gone.
  if (volume.serial.empty() || std::find(listed->begin(), listed->end(), volume) == listed->end())
    return std::unexpected(EjectError::not_mounted());

  return unmount_and_eject(block_path, *drive_path, sources);
}

// The sources are taken by value so that they live in the coroutine frame across its suspensions;
// a reference could dangle there.
asio::awaitable<std::expected<std::vector<UsbVolume>, UsbVolumesError>> list_volumes(
    asio::any_io_executor blocking_pool, VolumeSources sources) {
  auto home = co_await asio::this_coro::executor;
  co_await asio::post(blocking_pool, asio::use_awaitable);
  std::expected<std::vector<UsbVolume>, UsbVolumesError> result;
  try {
    result = scan_volumes(is_drafting_device, sources);
  } catch (const std::exception& e) {
    // Keeps failure in one form for the caller: an exception from the scan, such as a failed
    // allocation, arrives as an ordinary error value.
    result = std::unexpected(UsbVolumesError{fmt::format("scan task: {}", e.what())});
  }
  co_await asio::post(home, asio::use_awaitable);
  co_return result;
}

asio::awaitable<std::expected<void, EjectError>> eject(asio::any_io_executor blocking_pool, UsbVolume volume,
                                                       VolumeSources sources) {
  auto home = co_await asio::this_coro::executor;
  co_await asio::post(blocking_pool, asio::use_awaitable);
  std::expected<void, EjectError> result;
  try {
    result = eject_volume(volume, sources);
  } catch (const std::exception& e) {
    // The volume may already be unmounted when an exception gets here, so this error doesn't mean
    // that nothing happened.
    result = std::unexpected(EjectError::failed(fmt::format("eject task: {}", e.what())));
  }
  co_await asio::post(home, asio::use_awaitable);
  co_return result;
}

}  // namespace scrivanta::platform::usb_mounts
