#include "scrivanta/testing/umockdev_sim_keyboard.hpp"

#include <algorithm>

#include "scrivanta/korrin_wire/cobs.hpp"
#include "scrivanta/korrin_wire/frame.hpp"

namespace scrivanta::testing {

namespace wire = korrin::wire;

std::shared_ptr<UmockdevSimKeyboard> UmockdevSimKeyboard::attach(UmockdevUsbDevice& device, SimKeyboard& keyboard) {
  return attach(device, [&keyboard](std::span<const std::uint8_t> frame) { return keyboard.handle(frame); });
}

std::shared_ptr<UmockdevSimKeyboard> UmockdevSimKeyboard::attach(UmockdevUsbDevice& device, FrameHandler handler) {
  std::shared_ptr<UmockdevSimKeyboard> self(new UmockdevSimKeyboard(device, std::move(handler)));
  std::weak_ptr<UmockdevSimKeyboard> weak = self;
  device.on_bulk_out([weak](std::uint8_t, std::span<const std::uint8_t> bytes) {
    if (auto self = weak.lock()) self->take(bytes);
  });
  return self;
}

std::vector<std::vector<std::uint8_t>> UmockdevSimKeyboard::transfers() const {
  std::lock_guard lock(mutex_);
  return transfers_;
}

void UmockdevSimKeyboard::send_frame(std::span<const std::uint8_t> frame) {
  std::vector<std::uint8_t> out(wire::cobs_max_encoded_size(frame.size()) + 2, 0);
  auto framed = wire::cobs_frame(frame, out);
  if (!framed) return;
  device_.push_in(*framed);
}

void UmockdevSimKeyboard::take(std::span<const std::uint8_t> bytes) {
  std::vector<std::vector<std::uint8_t>> frames;
  {
    std::lock_guard lock(mutex_);
    transfers_.emplace_back(bytes.begin(), bytes.end());
    for (std::uint8_t byte : bytes) {
      if (byte != 0) {
        stream_.push_back(byte);
        continue;
      }
      if (stream_.empty()) continue;
      std::vector<std::uint8_t> decoded(stream_.size());
      auto frame = wire::cobs_decode(stream_, decoded);
      stream_.clear();
      if (frame) frames.emplace_back(frame->begin(), frame->end());
    }
  }
  for (const auto& frame : frames) {
    for (const auto& answer : handle_(frame)) send_frame(answer);
  }
}

}  // namespace scrivanta::testing
