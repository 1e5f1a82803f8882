#pragma once
// The simulated keyboard behind a umockdev USB device: the bytes the host writes on the bulk OUT
// endpoint are cut into COBS frames and handed to the keyboard; its answers go back COBS-framed
// on the bulk IN endpoint.

#include <cstdint>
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

  // Sends a frame (without COBS) to the host as the keyboard would, e.g. a notification.
  void send_frame(std::span<const std::uint8_t> frame);
  // The bulk OUT transfers received so far, as sent.
  std::vector<std::vector<std::uint8_t>> transfers() const;

 private:
  UmockdevSimKeyboard(UmockdevUsbDevice& device, SimKeyboard& keyboard) : device_(device), keyboard_(keyboard) {}
  void take(std::span<const std::uint8_t> bytes);

  UmockdevUsbDevice& device_;
  SimKeyboard& keyboard_;
  mutable std::mutex mutex_;
  std::vector<std::uint8_t> stream_;
  std::vector<std::vector<std::uint8_t>> transfers_;
};

}  // namespace scrivanta::testing
