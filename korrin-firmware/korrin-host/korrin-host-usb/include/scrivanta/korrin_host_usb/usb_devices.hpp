#pragma once

// The USB devices the computer lists, and a watch of their arrivals and departures, without
// opening any of them. A device is named by its place (bus number and address); a departure
// carries only that place.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "scrivanta/korrin_host_core/host_error.hpp"
#include "scrivanta/runtime/queue.hpp"

namespace korrin::host {

struct UsbDeviceId {
  std::uint8_t bus = 0;
  std::uint8_t address = 0;
  // "Bus 001 Device 002"
  std::string printed() const;
  friend bool operator==(const UsbDeviceId&, const UsbDeviceId&) = default;
};

struct ListedUsbDevice {
  UsbDeviceId id;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::optional<std::string> serial;  // the serial-number string as the kernel read it
  // The manufacturer and product strings as the kernel read them; none when the device has none.
  std::optional<std::string> manufacturer = std::nullopt;
  std::optional<std::string> product = std::nullopt;
};

// Every attached device, in the USB layer's order; "libusb_get_device_list" with the layer's
// error on failure.
std::expected<std::vector<ListedUsbDevice>, HostError> list_usb_devices();

struct UsbArrived {
  ListedUsbDevice device;
};
struct UsbLeft {
  UsbDeviceId id;
};
using UsbHotplugNotice = std::variant<UsbArrived, UsbLeft>;

// A running watch: its notices in the order the USB layer reported them; the queue ends when the
// watch can go on no longer. Dropping the watch stops it.
class UsbHotplugWatch {
 public:
  virtual ~UsbHotplugWatch() = default;
  virtual scrivanta::runtime::Receiver<UsbHotplugNotice>& notices() = 0;
};

// Starts a watch; "libusb_hotplug_register_callback" with the layer's error on failure.
std::expected<std::unique_ptr<UsbHotplugWatch>, HostError> watch_usb_hotplug();

}  // namespace korrin::host
