/*
 * Lists, watches and opens Korrin keyboards on USB. Listing and hotplug events name a keyboard by
 * the same locator string, built by usb_locator, and open takes such a string and draws the serial
 * from it. Watching hands the platform's hotplug watch to a background task, which turns its
 * notices into attach and detach events on a queue the caller reads. Opening retries with pauses
 * and then wraps the device in an actor and a session.
 */
#include "scrivanta/korrin_driver/korrin_usb_source.hpp"

#include <fmt/format.h>

#include <map>

#include "scrivanta/korrin_driver/korrin_session.hpp"
#include "scrivanta/korrin_host_usb/open_usb.hpp"
#include "scrivanta/runtime/task.hpp"

namespace scrivanta::korrin_driver {

namespace host = korrin::host;

namespace {

constexpr std::uint16_t kVendorId = 0x39B6;
constexpr std::uint16_t kProductId = 0x0041;
constexpr int kLibusbAccessDenied = -3;  // LIBUSB_ERROR_ACCESS

void debug(std::string_view message, std::initializer_list<platform::LogField> fields = {}) {
  dd::trace::log(platform::LogLevel::Debug, kUsbTarget, message, fields);
}
void warn(std::string_view message, std::initializer_list<platform::LogField> fields = {}) {
  dd::trace::log(platform::LogLevel::Warn, kUsbTarget, message, fields);
}

// Bus in the high byte, address in the low one: bus 2, address 5 gives 0x0205. It identifies a
// place, not a keyboard, so another device may later have the same key.
std::uint16_t key_of(const host::UsbDeviceId& id) { return static_cast<std::uint16_t>(id.bus << 8 | id.address); }

asio::awaitable<void> hotplug_task(std::unique_ptr<host::UsbHotplugWatch> watch,
                                   runtime::Sender<UsbHotplugEvent> events) {
  debug(fmt::format("USB hotplug task started; filtering on VID 0x{:04x} PID 0x{:04x}", kVendorId, kProductId));
  // The layer's departures name only the device's place; this names the keyboard that was there.
  std::map<std::uint16_t, std::string> attached;
  // The watch was started before this task, so a keyboard plugged in between the two is listed
  // here and also announced; the second store just overwrites the first. Seeding sends no events:
  // keyboards already attached are learned from list_attached.
  if (auto listed = host::list_usb_devices()) {
    for (const auto& device : *listed) {
      if (is_korrin_keyboard(device.vendor_id, device.product_id)) attached[key_of(device.id)] = usb_locator(device);
    }
  } else {
    warn("hotplug seed enumeration failed; pre-attached devices will detach unmatched",
         {{"error", listed.error().full_display()}});
  }
  for (;;) {
    auto notice = co_await watch->notices().receive();
    if (!notice) {
      debug("USB hotplug stream ended");
      co_return;
    }
    std::optional<UsbHotplugEvent> event;
    if (auto* arrived = std::get_if<host::UsbArrived>(&*notice)) {
      if (!is_korrin_keyboard(arrived->device.vendor_id, arrived->device.product_id)) continue;
      std::string locator = usb_locator(arrived->device);
      attached[key_of(arrived->device.id)] = locator;
      debug("USB attach: korrin", {{"key", locator}});
      event = UsbHotplugEvent{UsbHotplugEvent::Kind::Attached, std::move(locator)};
    } else {
      const auto& left = std::get<host::UsbLeft>(*notice);
      // A departure has no vendor or product to filter on, so this lookup is the filter: a device
      // that was not stored as a Korrin keyboard ends in the skip below.
      auto entry = attached.find(key_of(left.id));
      if (entry == attached.end()) {
        warn(
            "USB detach for a device with no cached attach key; skipping (can't recover the serial-based key from a "
            "DeviceId \u2014 emitting a fallback would leak the session)",
            {{"id", left.id.printed()}});
        continue;
      }
      // The locator is moved out before the erase invalidates the entry. Erasing frees the place
      // for whatever is plugged in there next.
      std::string locator = std::move(entry->second);
      attached.erase(entry);
      debug("USB detach: korrin", {{"key", locator}});
      event = UsbHotplugEvent{UsbHotplugEvent::Kind::Detached, std::move(locator)};
    }
    // A failed send means nobody reads the events any more. Returning also destroys the watch,
    // which this coroutine owns.
    if (!co_await events.send(std::move(*event))) {
      debug("hotplug receiver dropped; ending watch");
      co_return;
    }
  }
}

}  // namespace

// An error that holds no UsbError counts as not refused, so only libusb's access code gives true.
bool refused_for_permission(const host::HostError& error) {
  const auto* usb = error.find<host::UsbError>();
  return usb != nullptr && usb->code == kLibusbAccessDenied;
}

// The mask clears bit 8 of the product id, so 0x0041 and 0x0141 both match while 0x0241 does not.
bool is_korrin_keyboard(std::uint16_t vendor_id, std::uint16_t product_id) {
  return vendor_id == kVendorId && (product_id & 0xFEFF) == kProductId;
}

// Two colons must precede the last part, because serial_from_locator cuts after the second. The
// ids are padded to four lowercase hex digits; a device without a serial is named by its printed
// id.
std::string usb_locator(const host::ListedUsbDevice& device) {
  return fmt::format("{:04x}:{:04x}:{}", device.vendor_id, device.product_id,
                     device.serial ? *device.serial : device.id.printed());
}

KorrinUsbSource::KorrinUsbSource(KorrinUsbSourceOptions options) : options_(std::move(options)) {}

// No keyboard attached is an empty list, not an error; only a failed enumeration is an error.
asio::awaitable<std::expected<std::vector<std::string>, dd::OperationError>> KorrinUsbSource::list_attached() const {
  auto listed = host::list_usb_devices();
  if (!listed) co_return std::unexpected(dd::message_error(listed.error().full_display()));
  std::vector<std::string> locators;
  for (const auto& device : *listed) {
    if (is_korrin_keyboard(device.vendor_id, device.product_id)) locators.push_back(usb_locator(device));
  }
  co_return locators;
}

asio::awaitable<std::expected<runtime::Receiver<UsbHotplugEvent>, dd::OperationError>> KorrinUsbSource::watch() const {
  auto watch = host::watch_usb_hotplug();
  if (!watch) co_return std::unexpected(dd::message_error(watch.error().full_display()));
  auto [sender, receiver] = runtime::make_queue<UsbHotplugEvent>(kHotplugQueueCapacity);
  // The task outlives this call. After the caller drops the receiver, it ends when it next tries
  // to send an event.
  runtime::spawn(options_.executor, hotplug_task(std::move(*watch), std::move(sender)));
  co_return std::move(receiver);
}

asio::awaitable<std::expected<dd::SessionHandle, dd::OperationError>> KorrinUsbSource::open(std::string locator) const {
  auto serial = serial_from_locator(locator);
  // Without a clock in the options the pauses use the steady clock; the actor is handed the option
  // as it stands.
  runtime::Clock& clock = options_.clock ? *options_.clock : runtime::steady_clock();
  std::string last_error;
  bool access_denied = false;
  for (std::uint32_t attempt = 1; attempt <= kUsbOpenAttempts; ++attempt) {
    auto opened = co_await host::open_usb(serial);
    if (opened) {
      auto actor = host::start_actor(options_.executor, std::move(*opened), {.clock = options_.clock});
      co_return KorrinSession::usb(std::move(locator), std::move(actor));
    }
    last_error = opened.error().full_display();
    // Overwritten on each attempt, as is the error text, so the final error describes the last
    // attempt only: a refusal followed by a different failure is not reported as a refusal.
    access_denied = refused_for_permission(opened.error());
    // No pause after the last attempt, since nothing follows it but the error.
    if (attempt < kUsbOpenAttempts) co_await runtime::sleep_for(clock, kUsbOpenPause);
  }
  co_return std::unexpected(dd::opening_error(access_denied, "open USB after 5 attempts: " + last_error));
}

}  // namespace scrivanta::korrin_driver
