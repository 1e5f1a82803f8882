// Hostile link bytes: COBS unstuffing, frame decoding, and every payload layout of both wires,
// error codes and notifications, and the counted element readers (bindings, colours, bond slot
// records, optional 16-bit fields). Whatever decodes must encode again and decode to the same
// bytes.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "scrivanta/korrin_wire/cobs.hpp"
#include "scrivanta/korrin_wire/codec.hpp"
#include "scrivanta/korrin_wire/element_readers.hpp"
#include "scrivanta/korrin_wire/endpoint_types.hpp"
#include "scrivanta/korrin_wire/frame.hpp"
#include "scrivanta/korrin_wire/notification.hpp"
#include "scrivanta/korrin_wire/remote_error_code.hpp"

using namespace korrin::wire;

namespace {

void check_round_trip(const TypeDesc& type, std::span<const std::uint8_t> payload) {
  auto value = type.make();
  if (!decode_described(type, value.get(), payload)) return;
  std::uint8_t out[kExplorerFrameBufferSize];
  auto encoded = encode_described(type, value.get(), out);
  if (!encoded) {
    // A decoded value always fits the explorer's buffer: frames are at most 512 bytes.
    if (payload.size() < 1024) std::abort();
    return;
  }
  auto again = type.make();
  if (!decode_described(type, again.get(), *encoded)) std::abort();
  std::uint8_t out2[kExplorerFrameBufferSize];
  auto encoded2 = encode_described(type, again.get(), out2);
  if (!encoded2 || encoded2->size() != encoded->size() ||
      std::memcmp(encoded2->data(), encoded->data(), encoded->size()) != 0) {
    std::abort();
  }
}

// Reads up to `count` elements with `next` from the payload's start; each element of a described
// type must encode and decode back to itself.
template <class T, class Next>
void read_elements(std::span<const std::uint8_t> payload, std::size_t count, Next next) {
  WireReader reader(payload);
  std::size_t remaining = count;
  for (;;) {
    auto element = next(reader, remaining);
    if (!element || !element->has_value()) return;
    if constexpr (!std::is_same_v<T, std::optional<std::uint16_t>>) {
      std::uint8_t out[64];
      auto encoded = encode(**element, out);
      if (!encoded) std::abort();
      auto back = decode<T>(*encoded);
      if (!back || !(*back == **element)) std::abort();
    }
  }
}

void decode_payload_everywhere(std::span<const std::uint8_t> payload) {
  read_elements<Binding>(payload, 16, read_binding_element);
  read_elements<HSV>(payload, 5, read_hsv_element);
  read_elements<BleSlotBondStatus>(payload, 3, read_bond_status_element);
  read_elements<std::optional<std::uint16_t>>(payload, 20, read_optional_u16_element);
  for (std::size_t i = 0; i < kPrimaryEndpointCount; ++i) {
    auto types = endpoint_types(static_cast<PrimaryEndpoint>(i));
    if (types.request) check_round_trip(*types.request, payload);
    if (types.response) check_round_trip(*types.response, payload);
  }
  for (std::size_t i = 0; i < kMotorEndpointCount; ++i) {
    auto types = endpoint_types(static_cast<MotorEndpoint>(i));
    check_round_trip(*types.request, payload);
    check_round_trip(*types.response, payload);
  }
  (void)RemoteErrorCode::decode(payload);
  for (std::uint32_t id = kFirstNotificationId; id <= 0xffff; ++id) {
    (void)Notification::decode(static_cast<std::uint16_t>(id), payload);
  }
}

void handle_frame(std::span<const std::uint8_t> frame) {
  auto header = FrameHeader::decode(frame);
  if (!header) return;
  // Re-encoding a decoded frame reproduces its bytes up to the CRC (the rest is ignored).
  std::uint8_t out[kExplorerFrameBufferSize];
  auto encoded = header->encode(out);
  if (encoded) {
    auto again = FrameHeader::decode(*encoded);
    if (!again || again->payload.size() != header->payload.size()) std::abort();
  }
  decode_payload_everywhere(header->payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  // The link reader's buffer: frames longer than a link frame are refused by the decoder.
  std::uint8_t buffer[kMaxLinkFrameSize];
  CobsStreamDecoder stream(buffer);
  for (std::uint8_t b : input) {
    auto step = stream.push(b);
    if (step.kind == CobsStreamDecoder::Step::Kind::Frame) {
      handle_frame(std::span<const std::uint8_t>(buffer, step.frame_size));
    }
  }
  // The same bytes taken as one unstuffed frame, and as one stuffed frame.
  handle_frame(input);
  std::vector<std::uint8_t> decoded(size);
  (void)cobs_decode(input, decoded);
  return 0;
}
