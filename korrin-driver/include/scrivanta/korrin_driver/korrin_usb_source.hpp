#pragma once

// The keyboards' USB device source: which attached USB devices are Korrin keyboards, the stream of
// their arrivals and departures, and the opening of one into a keyboard session. The service's
// USB device loops hold one and share it; it keeps no state between calls.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "scrivanta/device_driver/operation_error.hpp"
#include "scrivanta/device_driver/session.hpp"
#include "scrivanta/korrin_host_core/actor.hpp"
#include "scrivanta/korrin_host_usb/usb_devices.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/queue.hpp"

namespace scrivanta::korrin_driver {

namespace dd = scrivanta::device_driver;

struct UsbHotplugEvent {
  enum class Kind : std::uint8_t { Attached, Detached };
  Kind kind = Kind::Attached;
  std::string locator;
  friend bool operator==(const UsbHotplugEvent&, const UsbHotplugEvent&) = default;
};

inline constexpr std::size_t kHotplugQueueCapacity = 32;
inline constexpr std::uint32_t kUsbOpenAttempts = 5;
inline constexpr auto kUsbOpenPause = std::chrono::milliseconds(150);

// A Korrin keyboard: vendor 0x39B6 and product 0x0041 with bit 8 ignored (0x0141 is recovery).
bool is_korrin_keyboard(std::uint16_t vendor_id, std::uint16_t product_id);
// "39b6:0041:" + the serial, or the printed device id when the device has no serial.
std::string usb_locator(const korrin::host::ListedUsbDevice& device);

// Whether the USB layer refused an open for lack of permission somewhere in `error`'s chain.
bool refused_for_permission(const korrin::host::HostError& error);

struct KorrinUsbSourceOptions {
  boost::asio::any_io_executor executor;
  // The clock of the pauses between open attempts and of the actor's deadlines; the real one
  // when null.
  std::shared_ptr<runtime::Clock> clock;
};

class KorrinUsbSource {
 public:
  explicit KorrinUsbSource(KorrinUsbSourceOptions options);

  std::string_view display_name() const { return "Korrin"; }
  std::string_view loop_target() const { return "scrivanta-plexod.devices"; }

  boost::asio::awaitable<std::expected<std::vector<std::string>, dd::OperationError>> list_attached() const;
  // Starts a watch and its hot-plug task; the queue ends when the task stops.
  boost::asio::awaitable<std::expected<runtime::Receiver<UsbHotplugEvent>, dd::OperationError>> watch() const;
  boost::asio::awaitable<std::expected<dd::SessionHandle, dd::OperationError>> open(std::string locator) const;

 private:
  KorrinUsbSourceOptions options_;
};

}  // namespace scrivanta::korrin_driver
