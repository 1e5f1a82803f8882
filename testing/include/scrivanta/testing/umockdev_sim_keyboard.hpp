#pragma once
// The simulated keyboard behind a umockdev USB device: the bytes the host writes on the bulk OUT
// endpoint are cut into COBS frames and handed to the keyboard; its answers go back COBS-framed
// on the bulk IN endpoint.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "scrivanta/testing/sim_keyboard.hpp"
#include "scrivanta/testing/umockdev_usb.hpp"

namespace scrivanta::testing {

class UmockdevSimKeyboard {
 public:
  // Serves `keyboard` on `device`; both must outlive the returned object's use.
  static std::shared_ptr<UmockdevSimKeyboard> attach(UmockdevUsbDevice& device, SimKeyboard& keyboard);
  // The same for any simulated device: `handler` takes one frame and gives the frames to send back.
  using FrameHandler = std::function<std::vector<std::vector<std::uint8_t>>(std::span<const std::uint8_t>)>;
  static std::shared_ptr<UmockdevSimKeyboard> attach(UmockdevUsbDevice& device, FrameHandler handler);

  // Sends a frame (without COBS) to the host as the keyboard would, e.g. a notification.
  void send_frame(std::span<const std::uint8_t> frame);
  // The bulk OUT transfers received so far, as sent.
  std::vector<std::vector<std::uint8_t>> transfers() const;

 private:
  UmockdevSimKeyboard(UmockdevUsbDevice& device, FrameHandler handler) : device_(device), handle_(std::move(handler)) {}
  void take(std::span<const std::uint8_t> bytes);

  UmockdevUsbDevice& device_;
  FrameHandler handle_;
  mutable std::mutex mutex_;
  std::vector<std::uint8_t> stream_;
  std::vector<std::vector<std::uint8_t>> transfers_;
};

}  // namespace scrivanta::testing
