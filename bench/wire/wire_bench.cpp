// Framing and codec throughput for a keymap-sized message (a full 16-entry keymap page of macro
// bindings), beside a plain copy of the same bytes.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "scrivanta/korrin_wire/cobs.hpp"
#include "scrivanta/korrin_wire/codec.hpp"
#include "scrivanta/korrin_wire/frame.hpp"
#include "scrivanta/korrin_wire/primary_messages.hpp"

using namespace korrin::wire;

namespace {

// The entries differ in their position and in two of the four macro steps, so the page is not one
// binding repeated.
KeymapGetAllResponse keymap_page() {
  KeymapGetAllResponse page{true, 64, 16, {}};
  for (std::uint8_t i = 0; i < 16; ++i) {
    Binding::Macro macro{4,
                         {MacroStep{0x02, static_cast<std::uint8_t>(4 + i), 300}, MacroStep{0, 0x2c, 20},
                          MacroStep{0x01, 0x06, 1000}, MacroStep{0, static_cast<std::uint8_t>(i), 0}}};
    // Eight entries to each first index: i = 7 gives {0, 7}, i = 8 gives {1, 0} and i = 13 gives
    // {1, 5}.
    page.entries.push_back(
        {KeyId{KeyId::Matrix{static_cast<std::uint8_t>(i / 8), static_cast<std::uint8_t>(i % 8)}}, Binding{macro}});
  }
  return page;
}

// Holds one message at each stage, with every stage built from the one before. The spans point
// into this object's own arrays, so a copied Fixture would still refer to the buffers of the
// original; each benchmark therefore builds its own in place.
struct Fixture {
  KeymapGetAllResponse page = keymap_page();
  std::uint8_t payload[kPayloadBufferSize];
  std::uint8_t frame[kMaxLinkFrameSize];
  // Room for the worst-case COBS growth plus one byte at each end of the frame, the two that the
  // unframing benchmarks cut off.
  std::uint8_t link[cobs_max_encoded_size(kMaxLinkFrameSize) + 2];
  std::span<std::uint8_t> payload_bytes, frame_bytes, link_bytes;

  Fixture() {
    // The spans cover only the bytes written, not the whole buffers, so later stages and byte
    // counts use the real message length.
    payload_bytes = *encode(page, payload);
    frame_bytes = *FrameHeader{3, 1, 0x22, 42, FrameKind::Response, payload_bytes}.encode(frame);
    link_bytes = *cobs_frame(frame_bytes, link);
  }
};

void BM_Memcpy(benchmark::State& state) {
  Fixture f;
  std::vector<std::uint8_t> dst(f.link_bytes.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), f.link_bytes.data(), f.link_bytes.size());
    benchmark::DoNotOptimize(dst.data());
    // Makes the compiler treat the copied bytes as observed; otherwise it could drop the repeated
    // memcpy.
    benchmark::ClobberMemory();
  }
  // Every benchmark here counts link bytes, whatever stage it starts from, so the rates compare
  // directly with this copy.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.link_bytes.size()));
  state.counters["bytes"] = static_cast<double>(f.link_bytes.size());
}

// COBS + outer CRC only: the payload bytes are ready.
void BM_FrameCobsCrc(benchmark::State& state) {
  Fixture f;
  std::uint8_t frame[kMaxLinkFrameSize];
  // sizeof gives the full capacity of the array, not the length of the fixture's frame. Separate
  // output buffers leave the fixture's stages unchanged between iterations.
  std::uint8_t link[sizeof(f.link)];
  for (auto _ : state) {
    auto fr = FrameHeader{3, 1, 0x22, 42, FrameKind::Response, f.payload_bytes}.encode(frame);
    auto out = cobs_frame(*fr, link);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.link_bytes.size()));
}

void BM_UnframeCobsCrc(benchmark::State& state) {
  Fixture f;
  std::uint8_t frame[kMaxLinkFrameSize];
  // Drops the first and last byte, as cobs_decode is given only the stuffed body: n link bytes
  // leave n - 2.
  auto stuffed = f.link_bytes.subspan(1, f.link_bytes.size() - 2);
  for (auto _ : state) {
    auto raw = cobs_decode(stuffed, frame);
    auto header = FrameHeader::decode(*raw);
    benchmark::DoNotOptimize(header);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.link_bytes.size()));
}

void BM_EncodeAndFrame(benchmark::State& state) {
  Fixture f;
  std::uint8_t payload[kPayloadBufferSize];
  std::uint8_t frame[kMaxLinkFrameSize];
  std::uint8_t link[sizeof(f.link)];
  for (auto _ : state) {
    // Each step reads the previous step's output, from payload to frame to link, so the three
    // buffers must be distinct.
    auto p = encode(f.page, payload);
    auto fr = FrameHeader{3, 1, 0x22, 42, FrameKind::Response, *p}.encode(frame);
    auto out = cobs_frame(*fr, link);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.link_bytes.size()));
}

void BM_UnframeAndDecode(benchmark::State& state) {
  Fixture f;
  std::uint8_t frame[kMaxLinkFrameSize];
  auto stuffed = f.link_bytes.subspan(1, f.link_bytes.size() - 2);
  for (auto _ : state) {
    auto raw = cobs_decode(stuffed, frame);
    auto header = FrameHeader::decode(*raw);
    // Works on the payload found by the header decode, so this benchmark adds just the message
    // decoding to BM_UnframeCobsCrc.
    auto page = decode<KeymapGetAllResponse>(header->payload);
    benchmark::DoNotOptimize(page);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.link_bytes.size()));
}

// The link reader's path: byte-by-byte COBS receive, then frame decode.
void BM_StreamUnframe(benchmark::State& state) {
  Fixture f;
  std::uint8_t frame[kMaxLinkFrameSize];
  // One decoder serves all iterations and writes into frame, so each pass begins in the state the
  // previous frame left.
  CobsStreamDecoder dec(frame);
  for (auto _ : state) {
    std::size_t used = 0;
    // Takes the whole link frame with both end bytes, unlike cobs_decode above. The step's
    // frame_size then tells how much of the buffer belongs to this frame.
    auto step = dec.push_bytes(f.link_bytes, used);
    auto header = FrameHeader::decode(std::span<const std::uint8_t>(frame, step.frame_size));
    benchmark::DoNotOptimize(header);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.link_bytes.size()));
}

}  // namespace

BENCHMARK(BM_Memcpy);
BENCHMARK(BM_FrameCobsCrc);
BENCHMARK(BM_UnframeCobsCrc);
BENCHMARK(BM_StreamUnframe);
BENCHMARK(BM_EncodeAndFrame);
BENCHMARK(BM_UnframeAndDecode);
BENCHMARK_MAIN();
