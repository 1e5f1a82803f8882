#pragma once
// USB devices simulated below libusb with umockdev: a testbed whose sysfs tree lists the devices
// and whose usbfs nodes are served by an in-process ioctl handler that takes the claims and the
// URBs libusb submits, so the code under test runs its real libusb calls.
//
//   // Before main: the test program runs itself again with umockdev's preload library loaded.
//   static const bool preloaded = (scrivanta::testing::run_under_umockdev_preload(), true);
//
//   UmockdevTestbed bed;
//   auto device = bed.add_usb_device({.vendor_id = 0x39B6, .product_id = 0x0041, .serial = "KB-1"});
//   device->on_bulk_out([](std::uint8_t, std::span<const std::uint8_t> bytes) { ...; });
//   device->push_in(bytes);   // what the next bulk IN transfers read
//
// One testbed at a time per process (umockdev points the preload library at it through the
// environment). The testbed makes every umockdev call on a thread of its own, so devices may be
// added, announced and removed from any thread. Each announcement waits until this program's
// hot-plug listeners have taken the ones before it, so that a burst of arrivals and departures
// never finds a listener's socket full (umockdev would end the program). A bulk IN transfer
// waits until bytes are pushed; a cancelled one is given back as discarded.
//
//   bed.remove_usb_device(*device);  // unplugged: as the kernel does, URBs in flight end with
//                                    // ESHUTDOWN and every later call on the node fails ENODEV

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace scrivanta::testing {

// Re-executes the running program with umockdev's preload library (behind any sanitizer runtime
// already loaded) unless it is loaded already. Call before any thread starts.
void run_under_umockdev_preload();
bool umockdev_preload_active();

struct UsbEndpointSpec {
  std::uint8_t address = 0;     // bit 7 set = IN
  std::uint8_t attributes = 2;  // 2 bulk, 3 interrupt
  std::uint16_t max_packet_size = 64;
};

struct UsbInterfaceSpec {
  std::uint8_t number = 0;
  std::uint8_t interface_class = 0xFF;
  std::vector<UsbEndpointSpec> endpoints{{0x01, 2, 64}, {0x81, 2, 64}};
};

struct UsbDeviceSpec {
  std::uint16_t vendor_id = 0x39B6;
  std::uint16_t product_id = 0x0041;
  std::optional<std::string> serial = std::nullopt;
  std::vector<UsbInterfaceSpec> interfaces{UsbInterfaceSpec{}};
  // The manufacturer and product strings sysfs shows; none leaves the attribute out.
  std::optional<std::string> manufacturer = std::nullopt;
  std::optional<std::string> product = std::nullopt;
};

class UmockdevTestbed;

// The device side of one simulated usbfs node.
class UmockdevUsbDevice {
 public:
  using BulkOutHandler = std::function<void(std::uint8_t endpoint, std::span<const std::uint8_t> bytes)>;

  ~UmockdevUsbDevice();

  // Called on umockdev's handler thread for every bulk OUT transfer (zero-length ones included).
  void on_bulk_out(BulkOutHandler handler);
  // Bytes for the bulk IN transfers, served in order, as much of them as each transfer holds.
  void push_in(std::span<const std::uint8_t> bytes);
  // The errno the next interface claims fail with (0: they succeed).
  void fail_claims_with(int error_number);
  // The errno bulk OUT transfers end with from now on (EPIPE: a stall; 0: they succeed).
  void fail_bulk_out_with(int error_number);

  std::size_t opens() const;
  std::vector<std::uint8_t> claimed_interfaces() const;
  std::vector<std::uint8_t> released_interfaces() const;
  std::size_t bulk_in_submitted() const;
  std::size_t discarded() const;
  const std::string& devnode() const { return devnode_; }

  struct State;

 private:
  friend class UmockdevTestbed;
  UmockdevUsbDevice(std::string devnode, std::shared_ptr<State> state);
  std::string devnode_;
  std::shared_ptr<State> state_;
};

class UmockdevTestbed {
 public:
  UmockdevTestbed();
  UmockdevTestbed(const UmockdevTestbed&) = delete;
  UmockdevTestbed& operator=(const UmockdevTestbed&) = delete;
  ~UmockdevTestbed();

  // A device on bus 1, on the next root-hub port. libusb lists the devices most recent first.
  // `before_plug` runs once the device's node answers and before any watch can see the device:
  // a test whose host is already watching attaches what serves the device there. It runs on the
  // testbed's thread while the caller waits.
  std::shared_ptr<UmockdevUsbDevice> add_usb_device(const UsbDeviceSpec& spec,
                                                    const std::function<void(UmockdevUsbDevice&)>& before_plug = {});

  // Announces an added device with an "add" uevent, as the kernel does once it has read the
  // device's descriptors; hot-plug watches learn of it only through this.
  void announce_added(UmockdevUsbDevice& device);

  // Unplugs the device: it leaves the testbed's sysfs (so enumeration no longer lists it) with a
  // "remove" uevent. Its node stays open for whoever holds it, as a removed usbfs node does:
  // bulk IN transfers still waiting complete with ESHUTDOWN (bytes not yet read are lost), URBs
  // already completed can still be reaped, and every other call, and a reap with nothing left,
  // fails with ENODEV.
  void remove_usb_device(UmockdevUsbDevice& device);

  // The testbed's root folder (what UMOCKDEV_DIR names), for a second process that runs under the
  // preload library and should see the same devices.
  std::string root() const;

  // Names a process run under the preload library in this testbed (a service a host started):
  // umockdev's uevent sender ends this program when a hot-plug listener closes during an
  // announcement, so that process's listeners are held open for its length as this program's are.
  void announce_to(pid_t process);

  // The ids of the threads that began while umockdev made the testbed (its worker, perhaps GLib's
  // lasting "gmain"). The testbed's end waits for them, "gmain" aside, to be gone.
  std::vector<int> threads() const;

  // The standard descriptors (device, one configuration) of the simulated device.
  static std::vector<std::uint8_t> descriptors_of(const UsbDeviceSpec& spec);

 private:
  struct Impl;
  // The testbed's work, on its owning thread.
  void make();
  void stop_owner();
  void announce_on_owner(UmockdevUsbDevice& device);
  void remove_on_owner(UmockdevUsbDevice& device);
  std::shared_ptr<UmockdevUsbDevice> add_on_owner(const UsbDeviceSpec& spec,
                                                  const std::function<void(UmockdevUsbDevice&)>& before_plug);
  std::unique_ptr<Impl> impl_;
};

}  // namespace scrivanta::testing
