#include "scrivanta/korrin_wire/frame.hpp"

#include "scrivanta/korrin_wire/wire_io.hpp"

namespace korrin::wire {

std::expected<std::span<std::uint8_t>, WireError> FrameHeader::encode(std::span<std::uint8_t> out) const {
  WireWriter w(out);
  bool ok = w.put_varint(dst) && w.put_varint(src) && w.put_varint(endpoint) && w.put_varint(seq) &&
            w.put(static_cast<std::uint8_t>(kind)) && w.put_varint(payload.size()) && w.put_bytes(payload);
  if (!ok) return std::unexpected(WireError::SerializeBufferFull);
  std::uint8_t crc = w.crc();
  if (!w.put(crc)) return std::unexpected(WireError::SerializeBufferFull);
  return w.written();
}

std::expected<FrameHeader, WireError> FrameHeader::decode(std::span<const std::uint8_t> frame) {
  WireReader r(frame);
  FrameHeader h;
  auto dst = r.varint_u32();
  if (!dst) return std::unexpected(dst.error());
  auto src = r.varint_u32();
  if (!src) return std::unexpected(src.error());
  auto endpoint = r.varint_u16();
  if (!endpoint) return std::unexpected(endpoint.error());
  auto seq = r.varint_u32();
  if (!seq) return std::unexpected(seq.error());
  auto kind = r.varint_u32();
  if (!kind) return std::unexpected(kind.error());
  if (*kind > 2) return std::unexpected(WireError::DeserializeCustom);
  auto len = r.varint_u64();
  if (!len) return std::unexpected(len.error());
  auto payload = r.bytes(*len);
  if (!payload) return std::unexpected(payload.error());
  if (auto crc = r.check_crc(); !crc) return std::unexpected(crc.error());
  h.dst = *dst;
  h.src = *src;
  h.endpoint = *endpoint;
  h.seq = *seq;
  h.kind = static_cast<FrameKind>(*kind);
  h.payload = *payload;
  return h;
}

}  // namespace korrin::wire
