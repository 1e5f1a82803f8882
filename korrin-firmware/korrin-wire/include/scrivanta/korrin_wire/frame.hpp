#pragma once

// One frame between the host and a keyboard node: addressing, endpoint, sequence number, kind and
// the opaque payload, closed by a CRC-8 over all of its bytes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "scrivanta/korrin_wire/wire_error.hpp"

namespace korrin::wire {

enum class FrameKind : std::uint8_t { Request = 0, Response = 1, Error = 2 };

// Buffer sizes the link writer and the endpoint explorer encode into.
inline constexpr std::size_t kMaxLinkFrameSize = 512;
inline constexpr std::size_t kExplorerFrameBufferSize = 4096;

struct FrameHeader {
  std::uint32_t dst = 0;
  std::uint32_t src = 0;
  std::uint16_t endpoint = 0;
  std::uint32_t seq = 0;
  FrameKind kind = FrameKind::Request;
  // On decode a view into the decoded bytes: valid as long as they are.
  std::span<const std::uint8_t> payload;

  // Writes the whole frame, CRC byte included, into `out` and returns the used prefix.
  std::expected<std::span<std::uint8_t>, WireError> encode(std::span<std::uint8_t> out) const;
  // Decodes one complete frame (COBS already removed); bytes after the CRC byte are ignored.
  static std::expected<FrameHeader, WireError> decode(std::span<const std::uint8_t> frame);

  // The answer's addressing: back to the requester, same endpoint and sequence number.
  FrameHeader answer(std::uint32_t answering_node, FrameKind answer_kind,
                     std::span<const std::uint8_t> answer_payload) const {
    return FrameHeader{src, answering_node, endpoint, seq, answer_kind, answer_payload};
  }
};

}  // namespace korrin::wire
