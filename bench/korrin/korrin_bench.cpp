// The keyboard session against its floor, in one run: a request and its answer through the
// session and the host actor over the in-memory channel link to the simulated keyboard, beside the
// bare encode, hand-over, answer and decode of the same frames; and firmware chunks streamed
// through the session beside the same chunk frames handed straight to the keyboard.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "scrivanta/korrin_driver/korrin_session.hpp"
#include "scrivanta/korrin_host_core/actor.hpp"
#include "scrivanta/korrin_wire/codec.hpp"
#include "scrivanta/korrin_wire/endpoints.hpp"
#include "scrivanta/korrin_wire/frame.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/testing/sim_keyboard.hpp"
#include "scrivanta/testing/sim_keyboard_channel.hpp"

namespace {

namespace kw = korrin::wire;
namespace rt = scrivanta::runtime;
using scrivanta::korrin_driver::KorrinSession;
using scrivanta::testing::SimKeyboard;
using scrivanta::testing::SimKeyboardChannel;

constexpr int kBatch = 100;
constexpr std::size_t kChunkBytes = 256;

struct SessionRig {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  SimKeyboard keyboard;
  std::unique_ptr<SimKeyboardChannel> channel;
  std::optional<korrin::host::ActorHandle> host;
  std::shared_ptr<KorrinSession> session;

  SessionRig() {
    auto [link, far_end] = SimKeyboardChannel::start(runtime.executor(), keyboard);
    channel = std::move(far_end);
    host.emplace(korrin::host::start_actor(runtime.executor(), std::move(link)));
    session = KorrinSession::usb("39b6:0041:KB-0042", *host);
  }
  ~SessionRig() {
    session.reset();
    host.reset();
    channel.reset();
    runtime.shutdown();
  }
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    auto task = rt::spawn(runtime, std::move(op));
    return std::move(runtime.block_on(task.join())->value());
  }
};

// One frame as the host writes it.
std::vector<std::uint8_t> request_frame(kw::PrimaryEndpoint endpoint, std::span<const std::uint8_t> payload,
                                        std::uint32_t seq) {
  return SimKeyboard::encode_frame(
      kw::FrameHeader{kw::kPrimaryNode, kw::kHostNode, kw::wire_id(endpoint), seq, kw::FrameKind::Request, payload});
}

std::vector<std::uint8_t> chunk_payload(std::uint32_t offset, std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, kw::kPayloadBufferSize> buffer{};
  auto encoded = kw::encode(kw::DfuRequest{kw::DfuRequest::Chunk{offset, data}}, buffer);
  return std::vector<std::uint8_t>(encoded->begin(), encoded->end());
}

// The floor: encode the power-timing request, hand it to the keyboard, decode its answer.
void BM_BareFrameRoundTrip(benchmark::State& state) {
  SimKeyboard keyboard;
  std::array<std::uint8_t, kw::kPayloadBufferSize> buffer{};
  const auto encoded = *kw::encode(kw::PowerConfigRequest{std::nullopt}, buffer);
  const std::vector<std::uint8_t> payload(encoded.begin(), encoded.end());
  std::uint32_t seq = 1;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      auto frame = request_frame(kw::PrimaryEndpoint::PowerConfig, payload, seq++);
      for (const auto& answer : keyboard.handle(frame)) {
        auto header = kw::FrameHeader::decode(answer);
        auto config = kw::decode<kw::PowerConfigResponse>(header->payload);
        benchmark::DoNotOptimize(config);
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_BareFrameRoundTrip)->UseRealTime();

void BM_SessionRoundTrip(benchmark::State& state) {
  SessionRig rig;
  for (auto _ : state) {
    auto ok = rig.run([](std::shared_ptr<KorrinSession> s) -> boost::asio::awaitable<bool> {
      for (int i = 0; i < kBatch; ++i)
        if (!co_await s->power_config_get()) co_return false;
      co_return true;
    }(rig.session));
    if (!ok) state.SkipWithError("power_config_get failed");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_SessionRoundTrip)->UseRealTime();

// The link's raw rate for firmware: the chunk frames handed straight to the keyboard.
void BM_BareFirmwareChunks(benchmark::State& state) {
  SimKeyboard keyboard;
  const std::vector<std::uint8_t> data(kChunkBytes, 0xA5);
  std::uint32_t seq = 1;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      auto payload = chunk_payload(static_cast<std::uint32_t>(i * kChunkBytes), data);
      for (const auto& answer : keyboard.handle(request_frame(kw::PrimaryEndpoint::Dfu, payload, seq++))) {
        auto header = kw::FrameHeader::decode(answer);
        benchmark::DoNotOptimize(kw::decode<kw::DfuResponse>(header->payload));
      }
    }
  }
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<std::int64_t>(kChunkBytes));
}
BENCHMARK(BM_BareFirmwareChunks)->UseRealTime();

void BM_SessionFirmwareChunks(benchmark::State& state) {
  SessionRig rig;
  std::uint64_t offset = 0;
  for (auto _ : state) {
    auto ok = rig.run([](std::shared_ptr<KorrinSession> s, std::uint64_t& at) -> boost::asio::awaitable<bool> {
      for (int i = 0; i < kBatch; ++i) {
        if (!co_await s->firmware_chunk_write_at(at, std::vector<std::uint8_t>(kChunkBytes, 0xA5))) co_return false;
        at += kChunkBytes;
      }
      co_return true;
    }(rig.session, offset));
    if (!ok) state.SkipWithError("firmware chunk failed");
  }
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<std::int64_t>(kChunkBytes));
}
BENCHMARK(BM_SessionFirmwareChunks)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
