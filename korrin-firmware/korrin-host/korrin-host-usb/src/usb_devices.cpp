/*
 * Lists the attached USB devices and watches for arrivals and departures, taking ids from device
 * descriptors and strings from sysfs, without opening a device. A listing uses a libusb context of
 * its own that ends with the call. A watch keeps its context: libusb calls on_event on the
 * context's event thread, which puts a notice into a bounded queue that the reader drains through
 * notices(). The callback holds a raw pointer to the watch, so the watch stays at one address and
 * lets go of its context before its queue.
 */
#include "scrivanta/korrin_host_usb/usb_devices.hpp"

#include <fmt/format.h>

#include <array>

#include "libusb_bulk_io.hpp"
#include "scrivanta/korrin_host_core/host_log.hpp"
#include "scrivanta/korrin_host_usb/usb_access.hpp"
#include "scrivanta/platform/documents/whole_file.hpp"
#include "sysfs.hpp"

namespace korrin::host {

namespace rt = scrivanta::runtime;

std::string sysfs_name(libusb_device* device) {
  std::array<std::uint8_t, 8> ports{};
  // Eight slots hold the longest port path, as USB allows seven levels. On bus 1, ports 4 then 2
  // give "1-4.2"; an empty path gives "usb1".
  const int n = libusb_get_port_numbers(device, ports.data(), static_cast<int>(ports.size()));
  const unsigned bus = libusb_get_bus_number(device);
  if (n <= 0) return fmt::format("usb{}", bus);
  std::string name = fmt::format("{}-{}", bus, ports[0]);
  for (int i = 1; i < n; ++i) name += fmt::format(".{}", ports[static_cast<std::size_t>(i)]);
  return name;
}

namespace {

// One string attribute of the device's sysfs folder, without its closing newline.
std::optional<std::string> usb_sysfs_string(libusb_device* device, const char* attribute) {
  // A string descriptor holds at most 126 characters; anything longer is no string of a device.
  auto text = scrivanta::platform::read_file_head("/sys/bus/usb/devices/" + sysfs_name(device) + "/" + attribute, 1024);
  // A device without this string has no such file, so that is nullopt rather than an error.
  if (!text) return std::nullopt;
  if (!text->empty() && text->back() == '\n') text->pop_back();
  return std::move(*text);
}

}  // namespace

std::optional<std::string> usb_sysfs_serial(libusb_device* device) { return usb_sysfs_string(device, "serial"); }

std::string UsbDeviceId::printed() const { return fmt::format("Bus {:03} Device {:03}", bus, address); }

namespace {

ListedUsbDevice listed(libusb_device* device) {
  libusb_device_descriptor descriptor{};
  libusb_get_device_descriptor(device, &descriptor);
  return ListedUsbDevice{{libusb_get_bus_number(device), libusb_get_device_address(device)},
                         descriptor.idVendor,
                         descriptor.idProduct,
                         usb_sysfs_serial(device),
                         usb_sysfs_string(device, "manufacturer"),
                         usb_sysfs_string(device, "product")};
}

// Notices wait here for the watch's reader; the USB layer's event thread never waits.
constexpr std::size_t kNoticeCapacity = 4096;

class LibusbHotplugWatch final : public UsbHotplugWatch {
 public:
  LibusbHotplugWatch(std::shared_ptr<LibusbContext> context, rt::Sender<UsbHotplugNotice> sender,
                     rt::Receiver<UsbHotplugNotice> receiver)
      : context_(std::move(context)), sender_(std::move(sender)), receiver_(std::move(receiver)) {}
  ~LibusbHotplugWatch() override {
    // After a failed start() `handle_` names no callback, so nothing is deregistered.
    if (registered_) libusb_hotplug_deregister_callback(context_->get(), handle_);
    // libusb runs a callback without its lock, so `on_event` may still be using this watch on the
    // event thread: the context (and that thread, which nothing else holds) ends before the sender.
    context_.reset();
  }

  rt::Receiver<UsbHotplugNotice>& notices() override { return receiver_; }

  std::expected<void, HostError> start() {
    // With no flags set, devices already attached are not reported, only changes from here on.
    // `this` goes to libusb as a plain pointer, so the watch must not move afterwards.
    const int rc = libusb_hotplug_register_callback(
        context_->get(),
        static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
        static_cast<libusb_hotplug_flag>(0), LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
        LIBUSB_HOTPLUG_MATCH_ANY, &LibusbHotplugWatch::on_event, this, &handle_);
    if (rc != LIBUSB_SUCCESS)
      return std::unexpected(error::usb_context(usb_error(rc), "libusb_hotplug_register_callback"));
    registered_ = true;
    context_->start_events();
    return {};
  }

 private:
  static int LIBUSB_CALL on_event(libusb_context*, libusb_device* device, libusb_hotplug_event event, void* self) {
    auto* watch = static_cast<LibusbHotplugWatch*>(self);
    // A departed device is described by bus and address only, the same pair its arrival carried,
    // so a reader matches the two by it.
    UsbHotplugNotice notice =
        event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED
            ? UsbHotplugNotice{UsbArrived{listed(device)}}
            : UsbHotplugNotice{UsbLeft{{libusb_get_bus_number(device), libusb_get_device_address(device)}}};
    // A full queue loses the new notice, with a warning, and keeps the older ones; the other
    // outcomes of the send pass silently.
    if (watch->sender_.try_send(std::move(notice)).outcome == rt::TrySendOutcome::Full)
      log::warn(log::kUsb, "USB hotplug notice dropped: the watch's reader fell too far behind");
    return 0;  // stay registered
  }

  std::shared_ptr<LibusbContext> context_;
  rt::Sender<UsbHotplugNotice> sender_;
  rt::Receiver<UsbHotplugNotice> receiver_;
  libusb_hotplug_callback_handle handle_ = 0;
  bool registered_ = false;
};

struct DeviceList {
  libusb_device** devices = nullptr;
  ssize_t count = 0;
  ~DeviceList() {
    if (devices != nullptr) libusb_free_device_list(devices, 1);
  }
};

}  // namespace

// No event thread is started, as enumeration needs none. Each entry is made of copied values and
// stays usable after the list and the context are gone.
std::expected<std::vector<ListedUsbDevice>, HostError> list_usb_devices() {
  auto context = LibusbContext::create();
  if (!context) return std::unexpected(error::usb_context(std::move(context.error()), "libusb_init"));
  DeviceList list;
  list.count = libusb_get_device_list((*context)->get(), &list.devices);
  if (list.count < 0)
    return std::unexpected(error::usb_context(usb_error(static_cast<int>(list.count)), "libusb_get_device_list"));
  std::vector<ListedUsbDevice> out;
  out.reserve(static_cast<std::size_t>(list.count));
  for (ssize_t i = 0; i < list.count; ++i) out.push_back(listed(list.devices[i]));
  return out;
}

std::expected<std::unique_ptr<UsbHotplugWatch>, HostError> watch_usb_hotplug() {
  auto context = LibusbContext::create();
  if (!context) return std::unexpected(error::usb_context(std::move(context.error()), "libusb_init"));
  // Without hotplug support the caller gets the same kind of error as for a failed registration,
  // before a queue or a watch is made.
  if (!libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG))
    return std::unexpected(
        error::usb_context(usb_error(LIBUSB_ERROR_NOT_SUPPORTED), "libusb_hotplug_register_callback"));
  auto [sender, receiver] = rt::make_queue<UsbHotplugNotice>(kNoticeCapacity);
  auto watch = std::make_unique<LibusbHotplugWatch>(std::move(*context), std::move(sender), std::move(receiver));
  if (auto started = watch->start(); !started) return std::unexpected(std::move(started.error()));
  return watch;
}

}  // namespace korrin::host
