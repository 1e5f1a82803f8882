#pragma once
// The simulated keyboard behind a umockdev USB device: the bytes the host writes on the bulk OUT
// endpoint are cut into COBS frames and handed to the keyboard; its answers go back COBS-framed
// on the bulk IN endpoint of the device the frame came from.
//
// A keyboard plugged in through plug() is followed through its restarts (the reset at the end of
// a firmware update) as a real one behaves on the bus: its device leaves (the host sees the node
// fail and a "remove" uevent) and, unless the keyboard is scripted to stay away, a new device with
// the same descriptors comes up, served by the same keyboard on whatever image it now runs, and
// is announced with an "add" uevent.
//
//   auto served = UmockdevSimKeyboard::plug(bed, {.serial = "KB-0042"}, keyboard);
//   ... the host flashes the keyboard and resets it ...
//   served->wait_settled(1);   // from the test thread: the new device is up (or gone for good)
//
// A keyboard with a device of its own (UsbSimKeyboard) or any simulated device (plug_served) is
// served from before a hot-plug watch can see it, and its serving ends before the device does:
//
//   UsbSimKeyboard keyboard(bed);
//   keyboard.configure(...);                          // before the host can greet it
//   keyboard.plug({.serial = "KB-0042"}, Announce::Yes);
//   auto drafting = plug_served(bed, {.product_id = 0x0031, .serial = "OS-7"}, sim.handler());

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "scrivanta/testing/sim_keyboard.hpp"
#include "scrivanta/testing/umockdev_usb.hpp"

namespace scrivanta::testing {

class UmockdevSimKeyboard {
 public:
  // Serves `keyboard` on `device`; both must outlive the returned object's use. A restart of the
  // keyboard is not followed: the device stays, and the keyboard ignores it from then on.
  static std::shared_ptr<UmockdevSimKeyboard> attach(UmockdevUsbDevice& device, SimKeyboard& keyboard);
  // The same for any simulated device: `handler` takes one frame and gives the frames to send back.
  using FrameHandler = std::function<std::vector<std::vector<std::uint8_t>>(std::span<const std::uint8_t>)>;
  static std::shared_ptr<UmockdevSimKeyboard> attach(UmockdevUsbDevice& device, FrameHandler handler);

  // Adds a device described by `descriptors` to `bed` served by `keyboard` (announced with an "add" uevent when
  // `announce`), and follows the keyboard's restarts; `bed` and `keyboard` must outlive it.
  static std::shared_ptr<UmockdevSimKeyboard> plug(UmockdevTestbed& bed, UsbDeviceSpec descriptors,
                                                   SimKeyboard& keyboard, bool announce = true);

  UmockdevSimKeyboard(const UmockdevSimKeyboard&) = delete;
  UmockdevSimKeyboard& operator=(const UmockdevSimKeyboard&) = delete;
  ~UmockdevSimKeyboard();

  // Sends a frame (without COBS) to the host as the keyboard would, e.g. a notification, on the
  // device the keyboard is on now (nowhere while it is away).
  void send_frame(std::span<const std::uint8_t> frame);
  // The bulk OUT transfers received so far, as sent, over every device the keyboard was on.
  std::vector<std::vector<std::uint8_t>> transfers() const;

  // The device the keyboard is on now; null while it is away.
  std::shared_ptr<UmockdevUsbDevice> device() const;
  // Blocks the calling thread until `restarts` restarts have been followed: the old device left,
  // and the new one is up unless the keyboard stays away.
  void wait_settled(std::size_t restarts) const;

 private:
  UmockdevSimKeyboard(UmockdevUsbDevice& device, FrameHandler handler)
      : current_(&device), handle_(std::move(handler)) {}
  UmockdevSimKeyboard(UmockdevTestbed& bed, UsbDeviceSpec descriptors, SimKeyboard& keyboard);
  // Serves the bulk OUT transfers of `device`, answering there.
  static void serve(std::weak_ptr<UmockdevSimKeyboard> self, UmockdevUsbDevice& device);
  void take(UmockdevUsbDevice& device, std::span<const std::uint8_t> bytes);
  static void send_on(UmockdevUsbDevice& device, std::span<const std::uint8_t> frame);
  // The follower's loop: one device swap per restart, off umockdev's handler thread (the restart
  // is told from inside the handling of the reset request).
  void follow();

  // Only for plugged keyboards.
  UmockdevTestbed* bed_ = nullptr;
  UsbDeviceSpec descriptors_;
  SimKeyboard* keyboard_ = nullptr;
  std::weak_ptr<UmockdevSimKeyboard> self_;
  std::thread follower_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  UmockdevUsbDevice* current_ = nullptr;
  std::shared_ptr<UmockdevUsbDevice> owned_;
  // Devices the keyboard left, kept while their nodes may still be open.
  std::vector<std::shared_ptr<UmockdevUsbDevice>> left_;
  FrameHandler handle_;
  std::vector<std::uint8_t> stream_;
  std::vector<std::vector<std::uint8_t>> transfers_;
  std::size_t restarts_told_ = 0;
  std::size_t settled_ = 0;
  bool ending_ = false;
};

// Whether a plugged device is announced with an "add" uevent: hot-plug watches learn of it only
// through one, enumeration lists it either way.
enum class Announce { No, Yes };

// A device plugged into a testbed with what serves it; dropping it ends the serving first.
struct ServedUsbDevice {
  std::shared_ptr<UmockdevUsbDevice> usb;
  std::shared_ptr<UmockdevSimKeyboard> served;

  UmockdevUsbDevice& operator*() const { return *usb; }
  UmockdevUsbDevice* operator->() const { return usb.get(); }
};

// Plugs a device described by `spec` into `bed`, served by `handler` from before any watch can see
// it; `bed` and whatever `handler` uses must outlive the result.
ServedUsbDevice plug_served(UmockdevTestbed& bed, const UsbDeviceSpec& spec, UmockdevSimKeyboard::FrameHandler handler,
                            Announce announce = Announce::No);

// A simulated keyboard with a USB device of its own in a testbed, which must outlive it. The
// keyboard is configured first, then plugged; its serving ends before the keyboard does.
class UsbSimKeyboard : public SimKeyboard {
 public:
  explicit UsbSimKeyboard(UmockdevTestbed& bed) : bed_(bed) {}

  // Plugs the keyboard in on a new device described by `spec` (once: a second plug is a test
  // fault), served from before any watch can see it; the device.
  UmockdevUsbDevice& plug(const UsbDeviceSpec& spec = {.serial = "KB-0042"}, Announce announce = Announce::No);
  // The device plug() made, and what serves the keyboard on it.
  UmockdevUsbDevice& device() const;
  UmockdevSimKeyboard& served() const;

 private:
  UmockdevTestbed& bed_;
  ServedUsbDevice plugged_;
};

}  // namespace scrivanta::testing
