#pragma once

// The drafting devices on USB: which devices are drafting devices, the locator that names one
// attached device to the device loops, listing, following hot-plug, and opening one into a
// drafting session (5 open and 5 claim attempts, 150 ms apart, on the vendor-bulk interface).

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scrivanta/drafting_driver/drafting_session.hpp"
#include "scrivanta/korrin_host_core/actor.hpp"
#include "scrivanta/runtime/queue.hpp"

namespace scrivanta::drafting_driver {

inline constexpr std::uint16_t kDraftingVendorId = 0x39B6;
inline constexpr std::size_t kHotplugQueueCapacity = 32;
inline constexpr int kOpenAttempts = 5;
inline constexpr auto kOpenPause = std::chrono::milliseconds(150);

struct DraftingProduct {
  dd::DeviceFamily family = dd::DeviceFamily::sarnetor;
  std::uint8_t generation = 0;  // the low four bits of the product id
};

// 0x0013 sarnetor (3), 0x0021 wendal (1), 0x0031 ostrel (1) under vendor 0x39B6; none otherwise.
std::optional<DraftingProduct> drafting_product(std::uint16_t vendor_id, std::uint16_t product_id);
inline bool is_drafting_tool(std::uint16_t vendor_id, std::uint16_t product_id) {
  return drafting_product(vendor_id, product_id).has_value();
}

// One USB device as the access layer lists it.
struct UsbPresence {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::optional<std::string> serial;
  std::string identity;  // bus number and address, "bus-001-addr-003": stable while plugged in
};

// "39b6:0013:<serial>", with the identity in place of a missing serial.
std::string drafting_locator(const UsbPresence& device);

struct UsbHotplugEvent {
  enum class Kind : std::uint8_t { Attached, Detached };
  Kind kind = Kind::Attached;
  std::string locator;
  friend bool operator==(const UsbHotplugEvent&, const UsbHotplugEvent&) = default;
};

// What the access layer reports: a device arrived (with its descriptors) or left (its identity).
struct UsbRawHotplug {
  bool arrived = true;
  UsbPresence device;
};

// Follows the raw hot-plug events: drafting devices arriving are Attached with their locator
// (recorded by identity), departures of recorded devices Detached with the recorded locator.
// `present` are the devices attached at the start (recorded, nothing sent). Ends when the events
// end or the receiver of `out` is gone; waits for room in `out`.
asio::awaitable<void> usb_hotplug_watch(std::vector<UsbPresence> present, runtime::Receiver<UsbRawHotplug> events,
                                        runtime::Sender<UsbHotplugEvent> out);

// A failed source operation: its text, and whether it was a permission refusal.
struct SourceError {
  std::string message;
  bool access_denied = false;
  dd::OperationError operation_error() const { return dd::opening_error(access_denied, message); }
};

// How one open or claim attempt failed.
struct AttemptFailure {
  std::string text;
  bool access_denied = false;
};

// Runs `attempt` up to `attempts` times with `pause` between failures; the last failure when all
// failed.
// `attempt` and `pause` are named callables of the caller, which outlive the call.
template <class T, class Attempt, class Pause>
asio::awaitable<std::expected<T, AttemptFailure>> attempt_repeatedly(int attempts, const Attempt& attempt,
                                                                     const Pause& pause) {
  AttemptFailure last;
  for (int i = 1; i <= attempts; ++i) {
    auto result = co_await attempt();
    if (result) co_return std::move(*result);
    last = std::move(result.error());
    if (i < attempts) co_await pause();
  }
  co_return std::unexpected(std::move(last));
}

struct DraftingUsbSourceOptions {
  std::shared_ptr<DriveChoiceProvider> drive_choice;
  std::shared_ptr<BondStore> bonds;
  korrin::host::ActorOptions actor;
  // Ejects a device's volume from the computer before the device hides its drive.
  std::shared_ptr<VolumeEjector> ejector;
};

class DraftingUsbSource {
 public:
  explicit DraftingUsbSource(DraftingUsbSourceOptions options = {});
  ~DraftingUsbSource();

  std::string_view display_name() const { return "drafting tool"; }
  std::string_view task_name() const { return "scrivanta-plexod.devices-drafting"; }

  // The locators of the attached drafting devices, in the access layer's order.
  asio::awaitable<std::expected<std::vector<std::string>, SourceError>> list_attached();
  // A stream of arrivals and departures of drafting devices.
  asio::awaitable<std::expected<runtime::Receiver<UsbHotplugEvent>, SourceError>> watch();
  // Opens the device whose locator is exactly `locator`.
  asio::awaitable<std::expected<std::shared_ptr<DraftingSession>, SourceError>> open(std::string locator);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace scrivanta::drafting_driver
