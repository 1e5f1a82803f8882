#pragma once
// The mounted USB volumes of the drafting devices, and their safe eject through UDisks2.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace scrivanta::platform::usb_mounts {

struct UsbVolume {
  std::string serial;      // trimmed sysfs serial; never empty in a listed volume
  std::string mount_path;  // mount point, escapes decoded
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  bool operator==(const UsbVolume&) const = default;
};

struct UsbVolumesError {
  std::string text;
  std::string display() const;  // "couldn't read this computer's USB volumes: {}"
};

struct EjectError {
  enum class Kind { NotMounted, Unsupported, InUse, Failed };
  Kind kind = Kind::Failed;
  std::string text;  // InUse and Failed only
  static EjectError not_mounted() { return {Kind::NotMounted, {}}; }
  static EjectError in_use(std::string t) { return {Kind::InUse, std::move(t)}; }
  static EjectError failed(std::string t) { return {Kind::Failed, std::move(t)}; }
  std::string display() const;
  bool operator==(const EjectError&) const = default;
};

// Where the scan and eject look. The defaults are the real system; tests point them at a fixture
// tree and a private bus.
struct VolumeSources {
  std::filesystem::path mounts = "/proc/self/mounts";
  std::filesystem::path sys = "/sys";
  std::string busctl = "busctl";  // found through PATH when it has no slash
  std::chrono::milliseconds eject_retry_pause{500};
};

using VolumeFilter = std::function<bool(std::uint16_t vendor_id, std::uint16_t product_id)>;

// Vendor 0x39B6 with the products of the drafting models sarnetor, wendal and ostrel.
bool is_drafting_device(std::uint16_t vendor_id, std::uint16_t product_id);

// Blocking work.
std::expected<std::vector<UsbVolume>, UsbVolumesError> scan_volumes(const VolumeFilter& filter,
                                                                    const VolumeSources& sources = {});
std::expected<void, EjectError> eject_volume(const UsbVolume& volume, const VolumeSources& sources = {});

// The same work moved to `blocking_pool` (the runtime's pool for blocking calls); the awaiting
// coroutine resumes on its own executor.
boost::asio::awaitable<std::expected<std::vector<UsbVolume>, UsbVolumesError>> list_volumes(
    boost::asio::any_io_executor blocking_pool, VolumeSources sources = {});
boost::asio::awaitable<std::expected<void, EjectError>> eject(boost::asio::any_io_executor blocking_pool,
                                                              UsbVolume volume, VolumeSources sources = {});

}  // namespace scrivanta::platform::usb_mounts
