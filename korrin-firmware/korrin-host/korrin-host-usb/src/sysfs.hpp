#pragma once

// What the kernel's sysfs tells of a USB device without opening it.

#include <libusb-1.0/libusb.h>

#include <optional>
#include <string>

namespace korrin::host {

// The kernel's name of the device in sysfs: usb<bus> for a root hub, else <bus>-<port>.<port>...
std::string sysfs_name(libusb_device* device);
// The serial number string the kernel read from the device at enumeration, without opening the
// device; none when the device has none.
std::optional<std::string> sysfs_serial(libusb_device* device);

}  // namespace korrin::host
