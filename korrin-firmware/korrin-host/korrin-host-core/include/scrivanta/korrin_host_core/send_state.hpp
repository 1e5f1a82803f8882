#pragma once

// The one value a requester, the actor and the link writer share for a queued frame. It only
// leaves Queued, once, by compare-and-set, so exactly one of two things happens: the writer
// transmits the frame, or the frame is given up.

#include <atomic>
#include <cstdint>
#include <memory>

namespace korrin::host {

enum class SendStateValue : std::uint8_t { Queued = 0, Claimed = 1, Abandoned = 2 };

class SendState {
 public:
  SendStateValue value() const { return static_cast<SendStateValue>(value_.load(std::memory_order_acquire)); }
  // Queued -> Claimed; false when someone gave the frame up first.
  bool try_claim() { return move_from_queued(SendStateValue::Claimed); }
  // Queued -> Abandoned; false when the writer claimed it first (or it was abandoned already).
  bool try_abandon() { return move_from_queued(SendStateValue::Abandoned); }

 private:
  bool move_from_queued(SendStateValue to) {
    std::uint8_t expected = static_cast<std::uint8_t>(SendStateValue::Queued);
    return value_.compare_exchange_strong(expected, static_cast<std::uint8_t>(to), std::memory_order_acq_rel);
  }
  std::atomic<std::uint8_t> value_{static_cast<std::uint8_t>(SendStateValue::Queued)};
};

using SharedSendState = std::shared_ptr<SendState>;

}  // namespace korrin::host
