#pragma once
// One family of USB devices as the service's USB device loops see it: its names, the devices
// attached now, a stream of arrivals and departures, and opening one device into a session. The
// keyboard and drafting drivers each provide one; tests script their own.
//
// Devices are named by their device key: vendor id and product id as four lower-case hexadecimal
// digits each and the device's identity (the serial where it has one), joined by colons. The
// loops compare keys as exact byte strings and never use one as a path.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/device_driver/operation_error.hpp"
#include "scrivanta/device_driver/session.hpp"
#include "scrivanta/runtime/queue.hpp"

namespace scrivanta::korrin_driver {
class KorrinUsbSource;
}
namespace scrivanta::drafting_driver {
class DraftingUsbSource;
}

namespace scrivanta::plexod::devices {

namespace asio = boost::asio;

struct UsbHotplugEvent {
  enum class Kind : std::uint8_t { Attached, Detached };
  Kind kind = Kind::Attached;
  std::string device_key;
  friend bool operator==(const UsbHotplugEvent&, const UsbHotplugEvent&) = default;
};

// The hot-plug events of one watch, in order; nullopt once the source's watcher has stopped.
class UsbHotplugStream {
 public:
  virtual ~UsbHotplugStream() = default;
  virtual asio::awaitable<std::optional<UsbHotplugEvent>> next() = 0;
};

// A stream over a queue of events (what scripted sources hand out).
std::unique_ptr<UsbHotplugStream> hotplug_stream(runtime::Receiver<UsbHotplugEvent> events);

template <typename T>
using UsbSourceResult = std::expected<T, device_driver::OperationError>;

class UsbDeviceSource {
 public:
  virtual ~UsbDeviceSource() = default;
  // Written into every log line of the loops as `family`.
  virtual std::string_view display_name() const = 0;
  // Names the loop's tasks and marks the source's entries in the USB access tracker.
  virtual std::string_view log_target() const = 0;
  virtual asio::awaitable<UsbSourceResult<std::vector<std::string>>> list_attached() = 0;
  virtual asio::awaitable<UsbSourceResult<std::unique_ptr<UsbHotplugStream>>> watch() = 0;
  // Fails with kind UsbAccessDenied when the operating system refuses access to the device.
  virtual asio::awaitable<UsbSourceResult<device_driver::SessionHandle>> open(std::string device_key) = 0;
};

using UsbSourceHandle = std::shared_ptr<UsbDeviceSource>;

// The keyboards ("Korrin", "scrivanta-plexod.devices") and the drafting devices ("drafting tool",
// "scrivanta-plexod.devices-drafting") over their drivers' sources.
UsbSourceHandle korrin_usb_device_source(std::shared_ptr<korrin_driver::KorrinUsbSource> source);
UsbSourceHandle drafting_usb_device_source(std::shared_ptr<drafting_driver::DraftingUsbSource> source);

}  // namespace scrivanta::plexod::devices
