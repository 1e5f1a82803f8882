// Hostile bytes on a drafting device's link, as its bulk IN endpoint delivers them: COBS-framed
// frames of the keyboard's format cut out of the stream with the link's 512-byte buffer, each
// frame taken in as the host does, its payload checked by the drafting driver's trailing CRC-8
// and read by the reader the driver uses for that endpoint (a notice, or the answer of a proc).
// The decoder always moves on; a frame taken in addresses a payload inside its own bytes and
// encodes back to them; a checked body is the payload without its last byte; every refusal has
// a text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "scrivanta/drafting_driver/payloads.hpp"
#include "scrivanta/drafting_driver/proc_request.hpp"
#include "scrivanta/korrin_host_core/inbound_frame.hpp"
#include "scrivanta/korrin_wire/cobs.hpp"
#include "scrivanta/korrin_wire/frame.hpp"

using namespace scrivanta::drafting_driver;
namespace kw = korrin::wire;

namespace {

template <class R>
void read_as(ReadResult<R> (*reader)(std::span<const std::uint8_t>), std::span<const std::uint8_t> body) {
  auto record = reader(body);
  if (!record && read_error_text(record.error()).empty()) std::abort();
}

// The reader of what arrives on `endpoint`, as the driver picks it.
void read_endpoint(std::uint16_t endpoint, std::span<const std::uint8_t> body) {
  switch (endpoint) {
    case notice::kDeviceState: return read_as(read_device_state_notice, body);
    case notice::kDraftsChange: return read_as(read_drafts_change_notice, body);
    case notice::kDeviceName: return read_as(read_text_answer, body);
    case notice::kKeycode: return read_as(read_two_u32, body);
    case proc::kDeviceState: return read_as(read_device_state_answer, body);
    case proc::kStateSubscribe:
    case proc::kKeycodesArm: return read_as(read_u32_answer, body);
    case proc::kClockHint: return read_as(read_clock_hint_answer, body);
    case proc::kConfig: return read_as(read_device_config_answer, body);
    case proc::kAccountMatch:
    case proc::kDriveMode: return read_as(read_two_u32, body);
    case proc::kStats:
    case proc::kSettings: return read_as(read_five_u32, body);
    case proc::kDraftsList: return read_as(read_drafts_page_answer, body);
    case proc::kDraftGet: return read_as(read_draft_answer, body);
    case proc::kDraftPut: return read_as(read_draft_put_answer, body);
    case proc::kDraftArchive:
    case proc::kDraftShred:
    case proc::kDraftOpen: return read_as(read_draft_mutate_answer, body);
    case proc::kIdentity: return read_as(read_device_identity_answer, body);
    case proc::kPairing: return read_as(read_pair_answer, body);
    case proc::kBond: return read_as(read_bond_answer, body);
    case proc::kFirmwareVersion:
    case proc::kDeviceName: return read_as(read_text_answer, body);
    default: return;
  }
}

void take_frame(std::span<const std::uint8_t> bytes) {
  auto frame = korrin::host::inbound_frame_from_bytes(bytes, {});
  if (!frame) return;
  const std::span<const std::uint8_t> raw = frame->raw.span();
  const std::span<const std::uint8_t> payload = frame->payload.span();
  if (raw.size() != bytes.size() || std::memcmp(raw.data(), bytes.data(), bytes.size()) != 0) std::abort();
  if (payload.data() < raw.data() || payload.data() + payload.size() > raw.data() + raw.size()) std::abort();

  // What was taken in says the same again: the same header and payload, up to the CRC byte.
  const kw::FrameHeader header{frame->dst,
                               frame->src,
                               frame->endpoint,
                               frame->seq,
                               frame->is_error ? kw::FrameKind::Error : kw::FrameKind::Request,
                               payload};
  std::vector<std::uint8_t> out(kw::kExplorerFrameBufferSize);
  if (auto encoded = header.encode(out); encoded) {
    auto again = kw::FrameHeader::decode(*encoded);
    if (!again || again->endpoint != frame->endpoint || again->seq != frame->seq || again->src != frame->src ||
        again->dst != frame->dst || again->payload.size() != payload.size() ||
        std::memcmp(again->payload.data(), payload.data(), payload.size()) != 0)
      std::abort();
  }

  if (frame->is_error) return;
  auto body = checked_body(payload);
  if (!body) {
    if (read_error_text(body.error()).empty()) std::abort();
    return;
  }
  if (body->data() != payload.data() || body->size() + 1 != payload.size()) std::abort();
  read_endpoint(frame->endpoint, *body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> buffer(kw::kMaxLinkFrameSize);
  kw::CobsStreamDecoder decoder(buffer);
  std::span<const std::uint8_t> rest(data, size);
  while (!rest.empty()) {
    std::size_t consumed = 0;
    const auto step = decoder.push_bytes(rest, consumed);
    if (consumed == 0 || consumed > rest.size()) std::abort();
    rest = rest.subspan(consumed);
    if (step.kind == kw::CobsStreamDecoder::Step::Kind::Frame) {
      if (step.frame_size > buffer.size()) std::abort();
      take_frame(std::span<const std::uint8_t>(buffer).first(step.frame_size));
    } else if (step.kind == kw::CobsStreamDecoder::Step::Kind::Error && step.error.message().empty()) {
      std::abort();
    }
  }
  return 0;
}
