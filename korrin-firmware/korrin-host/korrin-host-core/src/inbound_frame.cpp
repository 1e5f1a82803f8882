#include "scrivanta/korrin_host_core/inbound_frame.hpp"

#include "scrivanta/korrin_wire/frame.hpp"

namespace korrin::host {

std::optional<InboundFrame> inbound_frame_from_bytes(std::span<const std::uint8_t> frame,
                                                     scrivanta::runtime::Clock::time_point received_at) {
  auto header = wire::FrameHeader::decode(frame);
  if (!header) return std::nullopt;
  InboundFrame out;
  out.received_at = received_at;
  out.raw = SharedBytes::copy_of(frame);
  const auto offset = static_cast<std::size_t>(header->payload.data() - frame.data());
  out.payload = out.raw.slice(offset, header->payload.size());
  out.src = header->src;
  out.dst = header->dst;
  out.seq = header->seq;
  out.endpoint = header->endpoint;
  out.is_error = header->kind == wire::FrameKind::Error;
  return out;
}

std::optional<InboundFrame> inbound_frame_from_slot(const PooledFrame& slot,
                                                    scrivanta::runtime::Clock::time_point received_at) {
  return inbound_frame_from_bytes(slot.bytes(), received_at);
}

}  // namespace korrin::host
