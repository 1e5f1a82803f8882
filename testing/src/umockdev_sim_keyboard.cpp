/*
 * Connects a simulated keyboard, or any frame handler, to a mock USB device on a umockdev testbed.
 * Bulk-out bytes are gathered into zero-delimited COBS frames, each decoded frame goes to the
 * handler, and the answers are framed and pushed back on the same device. A device can be served
 * as it stands, or plugged so that a follower thread removes it when the keyboard restarts and
 * adds it again if the keyboard comes back. One mutex guards the state shared by callbacks,
 * callers and that thread.
 */
#include "scrivanta/testing/umockdev_sim_keyboard.hpp"

#include <algorithm>
#include <stdexcept>

#include "scrivanta/korrin_wire/cobs.hpp"
#include "scrivanta/korrin_wire/frame.hpp"

namespace scrivanta::testing {

namespace wire = korrin::wire;

std::shared_ptr<UmockdevSimKeyboard> UmockdevSimKeyboard::attach(UmockdevUsbDevice& device, SimKeyboard& keyboard) {
  return attach(device, [&keyboard](std::span<const std::uint8_t> frame) { return keyboard.handle(frame); });
}

std::shared_ptr<UmockdevSimKeyboard> UmockdevSimKeyboard::attach(UmockdevUsbDevice& device, FrameHandler handler) {
  std::shared_ptr<UmockdevSimKeyboard> self(new UmockdevSimKeyboard(device, std::move(handler)));
  serve(self, device);
  return self;
}

UmockdevSimKeyboard::UmockdevSimKeyboard(UmockdevTestbed& bed, UsbDeviceSpec descriptors, SimKeyboard& keyboard)
    : bed_(&bed), descriptors_(std::move(descriptors)), keyboard_(&keyboard) {
  handle_ = [&keyboard](std::span<const std::uint8_t> frame) { return keyboard.handle(frame); };
}

std::shared_ptr<UmockdevSimKeyboard> UmockdevSimKeyboard::plug(UmockdevTestbed& bed, UsbDeviceSpec descriptors,
                                                               SimKeyboard& keyboard, bool announce) {
  std::shared_ptr<UmockdevSimKeyboard> self(new UmockdevSimKeyboard(bed, std::move(descriptors), keyboard));
  self->self_ = self;
  // Serving is set up inside the callback, so the device already answers when it is announced
  // below.
  auto device = bed.add_usb_device(self->descriptors_, [&](UmockdevUsbDevice& d) {
    serve(self, d);
    std::lock_guard lock(self->mutex_);
    self->current_ = &d;
  });
  {
    std::lock_guard lock(self->mutex_);
    self->owned_ = device;
  }
  if (announce) bed.announce_added(*device);
  std::weak_ptr<UmockdevSimKeyboard> weak = self;
  keyboard.on_restart([weak](std::size_t restart) {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->mutex_);
    // Only records the restart and wakes the follower; the device is removed and added on that
    // thread, not inside the keyboard's callback.
    self->restarts_told_ = std::max(self->restarts_told_, restart);
    self->changed_.notify_all();
  });
  // The thread gets a raw pointer because an owning one would keep the object from ever being
  // destroyed. The destructor joins the thread before the members go.
  self->follower_ = std::thread([raw = self.get()] { raw->follow(); });
  return self;
}

UmockdevSimKeyboard::~UmockdevSimKeyboard() {
  if (keyboard_) keyboard_->on_restart({});
  {
    std::lock_guard lock(mutex_);
    // Set under the lock, so the follower cannot miss the wake-up between testing its condition
    // and going to sleep.
    ending_ = true;
    changed_.notify_all();
  }
  if (follower_.joinable()) follower_.join();
}

void UmockdevSimKeyboard::serve(std::weak_ptr<UmockdevSimKeyboard> weak, UmockdevUsbDevice& device) {
  // The weak pointer keeps the device from owning its server; once the server is gone, bytes are
  // ignored.
  device.on_bulk_out([weak, &device](std::uint8_t, std::span<const std::uint8_t> bytes) {
    if (auto self = weak.lock()) self->take(device, bytes);
  });
}

void UmockdevSimKeyboard::follow() {
  std::size_t followed = 0;
  for (;;) {
    std::shared_ptr<UmockdevUsbDevice> leaving;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return ending_ || restarts_told_ > followed; });
      if (ending_) return;
      // Jumps to the newest restart told: if 1 and 2 arrive before the thread wakes, one removal
      // covers both and settled_ goes straight to 2.
      followed = restarts_told_;
      leaving = std::move(owned_);
      // Cleared before the removal, so late transfers are ignored and send_frame sends nothing.
      // Half a frame from the old session must not run into the new one.
      current_ = nullptr;
      stream_.clear();
    }
    if (leaving) {
      bed_->remove_usb_device(*leaving);
      std::lock_guard lock(mutex_);
      // Kept alive after removal, since its bulk-out callback and a take still in progress refer
      // to it by plain reference.
      left_.push_back(std::move(leaving));
    }
    std::shared_ptr<UmockdevUsbDevice> back;
    if (keyboard_->state().after_restart == SimAfterRestart::ComeBack) {
      back = bed_->add_usb_device(descriptors_, [&](UmockdevUsbDevice& d) {
        serve(self_, d);
        // The keyboard learns of the new link before current_ is set, and until then take ignores
        // the device's transfers.
        keyboard_->link_up();
        std::lock_guard lock(mutex_);
        current_ = &d;
      });
      {
        std::lock_guard lock(mutex_);
        owned_ = back;
      }
      bed_->announce_added(*back);
    }
    std::lock_guard lock(mutex_);
    // Set after the removal and any return are complete, so wait_settled does not wake halfway
    // through.
    settled_ = followed;
    changed_.notify_all();
  }
}

std::shared_ptr<UmockdevUsbDevice> UmockdevSimKeyboard::device() const {
  std::lock_guard lock(mutex_);
  // Null while the device is away after a restart, and it stays null if the keyboard does not come
  // back.
  return owned_;
}

void UmockdevSimKeyboard::wait_settled(std::size_t restarts) const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return settled_ >= restarts; });
}

std::vector<std::vector<std::uint8_t>> UmockdevSimKeyboard::transfers() const {
  std::lock_guard lock(mutex_);
  return transfers_;
}

void UmockdevSimKeyboard::send_on(UmockdevUsbDevice& device, std::span<const std::uint8_t> frame) {
  std::vector<std::uint8_t> out(wire::cobs_max_encoded_size(frame.size()) + 2, 0);
  auto framed = wire::cobs_frame(frame, out);
  // A frame that cannot be encoded is dropped without a report.
  if (!framed) return;
  device.push_in(*framed);
}

void UmockdevSimKeyboard::send_frame(std::span<const std::uint8_t> frame) {
  UmockdevUsbDevice* device = nullptr;
  {
    std::lock_guard lock(mutex_);
    device = current_;
  }
  if (device) send_on(*device, frame);
}

void UmockdevSimKeyboard::take(UmockdevUsbDevice& device, std::span<const std::uint8_t> bytes) {
  std::vector<std::vector<std::uint8_t>> frames;
  {
    std::lock_guard lock(mutex_);
    // A device the keyboard left is not heard any more (its bytes are of the old session).
    if (&device != current_) return;
    // Recorded as received, so transfers() shows transfer boundaries and not frames.
    transfers_.emplace_back(bytes.begin(), bytes.end());
    // The stream carries over between transfers: 03 11 followed by 22 00 is one frame, which
    // decodes to 11 22.
    for (std::uint8_t byte : bytes) {
      if (byte != 0) {
        stream_.push_back(byte);
        continue;
      }
      // Repeated or leading zeros delimit nothing and yield no frame.
      if (stream_.empty()) continue;
      // COBS decoding never lengthens the data, so the encoded size is room enough.
      std::vector<std::uint8_t> decoded(stream_.size());
      auto frame = wire::cobs_decode(stream_, decoded);
      stream_.clear();
      if (frame) frames.emplace_back(frame->begin(), frame->end());
    }
  }
  // The handler runs after the lock is released because it may restart the keyboard, whose
  // callback takes the same mutex. Answers go to the device that delivered the frame, even if it
  // has been replaced meanwhile.
  for (const auto& frame : frames) {
    for (const auto& answer : handle_(frame)) send_on(device, answer);
  }
}

// The caller must keep the returned served object: the device holds it only weakly and stops
// answering without it.
ServedUsbDevice plug_served(UmockdevTestbed& bed, const UsbDeviceSpec& spec, UmockdevSimKeyboard::FrameHandler handler,
                            Announce announce) {
  ServedUsbDevice out;
  out.usb =
      bed.add_usb_device(spec, [&](UmockdevUsbDevice& d) { out.served = UmockdevSimKeyboard::attach(d, handler); });
  if (announce == Announce::Yes) bed.announce_added(*out.usb);
  return out;
}

UmockdevUsbDevice& UsbSimKeyboard::plug(const UsbDeviceSpec& spec, Announce announce) {
  // Checked before anything is added, so a refused second plug leaves the first device in place.
  if (plugged_.usb) throw std::logic_error("UsbSimKeyboard::plug: plugged in already");
  plugged_ = plug_served(
      bed_, spec, [this](std::span<const std::uint8_t> frame) { return handle(frame); }, announce);
  return *plugged_.usb;
}

UmockdevUsbDevice& UsbSimKeyboard::device() const {
  if (!plugged_.usb) throw std::logic_error("UsbSimKeyboard::device: not plugged in");
  return *plugged_.usb;
}

UmockdevSimKeyboard& UsbSimKeyboard::served() const {
  if (!plugged_.served) throw std::logic_error("UsbSimKeyboard::served: not plugged in");
  return *plugged_.served;
}

}  // namespace scrivanta::testing
