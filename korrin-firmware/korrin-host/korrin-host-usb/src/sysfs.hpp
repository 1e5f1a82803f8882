#pragma once

// What the kernel's sysfs tells of a USB device without opening it.

#include <libusb-1.0/libusb.h>

#include <optional>
#include <string>

namespace korrin::host {

// The kernel's name of the device in sysfs: usb<bus> for a root hub, else <bus>-<port>.<port>...
std::string sysfs_name(libusb_device* device);
// The device's serial string: usb_sysfs_serial, declared with the other libusb pieces in
// usb_access.hpp.

}  // namespace korrin::host
