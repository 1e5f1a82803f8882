#pragma once

// The libusb pieces a family driver with open rules of its own builds its link from: a shared
// context with its event thread, the device's serial string and interface descriptors as the
// kernel has them, and the bulk link over a handle the caller opened and claimed.

#include <libusb-1.0/libusb.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scrivanta/korrin_host_core/link.hpp"
#include "scrivanta/korrin_host_core/typed_errors.hpp"
#include "scrivanta/korrin_host_usb/vendor_interface.hpp"

namespace korrin::host {

class LibusbContext;

// A libusb context; its event thread (started on demand) completes transfers and runs the
// hot-plug callbacks.
class UsbContext {
 public:
  static std::expected<std::shared_ptr<UsbContext>, UsbError> create();
  libusb_context* get() const;
  void start_events();

 private:
  friend Link libusb_link(std::shared_ptr<UsbContext>, libusb_device_handle*, int, std::uint8_t, std::size_t,
                          std::uint8_t, std::size_t);
  explicit UsbContext(std::shared_ptr<LibusbContext> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<LibusbContext> inner_;
};

// The client's error with its own description.
UsbError usb_error(int code);
// The serial number string the kernel read at enumeration, without opening the device.
std::optional<std::string> usb_sysfs_serial(libusb_device* device);
// The interface descriptors of a configuration, every alternate setting in descriptor order.
std::vector<InterfaceInfo> usb_interfaces_of(const libusb_config_descriptor& config);

// The bulk link over `handle`, whose interface `interface_number` the caller claimed; the link
// now owns the handle (it releases the claim and closes it when its last transfer is done).
Link libusb_link(std::shared_ptr<UsbContext> context, libusb_device_handle* handle, int interface_number,
                 std::uint8_t out_address, std::size_t out_packet, std::uint8_t in_address, std::size_t in_packet);

}  // namespace korrin::host
