#pragma once

// One frame received from a device: the answer of a request, the item of the notification
// broadcast and the input of every payload decoder.

#include <cstdint>
#include <optional>
#include <span>

#include "scrivanta/korrin_host_core/frame_pool.hpp"
#include "scrivanta/korrin_host_core/shared_bytes.hpp"
#include "scrivanta/runtime/clock.hpp"

namespace korrin::host {

struct InboundFrame {
  scrivanta::runtime::Clock::time_point received_at{};
  SharedBytes payload;  // the frame's payload (a view into `raw`)
  SharedBytes raw;      // the whole frame as received, after COBS decoding
  std::uint32_t src = 0;
  std::uint32_t dst = 0;
  std::uint32_t seq = 0;
  std::uint16_t endpoint = 0;
  bool is_error = false;  // the frame kind is Error
};

// Decodes a complete frame and copies it into one shared buffer; none when it does not decode.
std::optional<InboundFrame> inbound_frame_from_bytes(std::span<const std::uint8_t> frame,
                                                     scrivanta::runtime::Clock::time_point received_at);
// The same for a filled pool slot; the slot itself is left to its holder.
std::optional<InboundFrame> inbound_frame_from_slot(const PooledFrame& slot,
                                                    scrivanta::runtime::Clock::time_point received_at);

}  // namespace korrin::host
