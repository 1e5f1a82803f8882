// The keyboard session against its floor, in one run: a request and its answer through the
// session and the host actor over the in-memory channel link to the simulated keyboard, beside
// the same frames encoded, written to that link, read back from it and decoded with no session
// and no actor (the link floor); and firmware chunks streamed through the session beside the
// same chunk frames at the link's raw rate. The codec-only rows hand the frames to the keyboard
// without any link, for context.
//
// Every link row runs on the same runtime set-up (two worker threads) in one of two placements:
//   one loop  the far end, the link's user (the actor, or the floor's own task) and the caller
//             share one event loop. The service does this for the actor and the callers it runs
//             itself (hello, probes, streams), which all start from the device loop.
//   spread    the far end and the caller on one loop, the link's user on the other, so every
//             hop between caller and actor and between actor and far end crosses threads.
// After the table, a summary measures the session and its floors again in alternating rounds
// and prints their ratios (KORRIN_BENCH_SUMMARY=0 leaves it out); the bench exits with 1 when
// one misses its target.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "bench_stats.hpp"
#include "scrivanta/korrin_driver/korrin_session.hpp"
#include "scrivanta/korrin_host_core/actor.hpp"
#include "scrivanta/korrin_host_core/link_tasks.hpp"
#include "scrivanta/korrin_wire/codec.hpp"
#include "scrivanta/korrin_wire/endpoints.hpp"
#include "scrivanta/korrin_wire/frame.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/testing/sim_keyboard.hpp"
#include "scrivanta/testing/sim_keyboard_channel.hpp"

namespace {

using scrivanta::bench::median;

namespace asio = boost::asio;
namespace kw = korrin::wire;
namespace rt = scrivanta::runtime;
using scrivanta::korrin_driver::KorrinSession;
using scrivanta::testing::SimKeyboard;
using scrivanta::testing::SimKeyboardChannel;

constexpr int kBatch = 100;
constexpr std::size_t kChunkBytes = 256;

enum class Placement { OneLoop, Spread };

const char* placement_name(Placement placement) { return placement == Placement::OneLoop ? "one loop" : "spread"; }

// The loops of one rig.
struct Loops {
  asio::any_io_executor far_end;
  asio::any_io_executor link_user;
  asio::any_io_executor caller;
};

Loops place(rt::Runtime& runtime, Placement placement) {
  auto first = runtime.next_executor();
  if (placement == Placement::OneLoop) return {first, first, first};
  auto second = runtime.next_executor();
  return {first, second, first};
}

std::vector<std::uint8_t> power_request_payload() {
  std::array<std::uint8_t, kw::kPayloadBufferSize> buffer{};
  const auto encoded = *kw::encode(kw::PowerConfigRequest{std::nullopt}, buffer);
  return {encoded.begin(), encoded.end()};
}

std::vector<std::uint8_t> chunk_payload(std::uint32_t offset, std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, kw::kPayloadBufferSize> buffer{};
  auto encoded = kw::encode(kw::DfuRequest{kw::DfuRequest::Chunk{offset, data}}, buffer);
  return {encoded->begin(), encoded->end()};
}

kw::FrameHeader request_header(kw::PrimaryEndpoint endpoint, std::span<const std::uint8_t> payload, std::uint32_t seq) {
  return kw::FrameHeader{kw::kPrimaryNode, kw::kHostNode, kw::wire_id(endpoint), seq, kw::FrameKind::Request, payload};
}

// The keyboard of every rig: it takes chunks at any offset, so a long run does not assemble an
// ever larger image, keeps no copy of what it receives, so a long run does not grow its memory,
// and does the same work behind each kind of row.
void chunks_anywhere(SimKeyboard& keyboard) {
  keyboard.configure([](SimKeyboard::State& state) { state.primary_firmware.accept_any_offset = true; });
  keyboard.keep_received(false);
}

// A runtime, its loops and the simulated keyboard behind a channel link.
struct LinkRig {
  explicit LinkRig(Placement placement) : loops(place(runtime, placement)) {
    chunks_anywhere(keyboard);
    auto [channel_link, far_end] = SimKeyboardChannel::start(loops.far_end, keyboard);
    link.emplace(std::move(channel_link));
    channel = std::move(far_end);
  }
  ~LinkRig() { stop(); }
  LinkRig(const LinkRig&) = delete;
  LinkRig& operator=(const LinkRig&) = delete;

  void stop() {
    channel.reset();
    runtime.shutdown();
  }

  // Runs `op` as a task on `executor` and waits for its result.
  template <class T>
  T run(const asio::any_io_executor& executor, asio::awaitable<T> op) {
    auto task = rt::spawn(executor, std::move(op));
    return std::move(runtime.block_on(task.join())->value());
  }

  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  Loops loops;
  SimKeyboard keyboard;
  std::unique_ptr<SimKeyboardChannel> channel;
  std::optional<korrin::host::ChannelLink> link;
};

// The floor: the link's own write and read halves (the ones the actor's writer and reader use),
// driven by one task with no actor and no session.
struct FloorRig : LinkRig {
  explicit FloorRig(Placement placement) : LinkRig(placement) {
    halves = korrin::host::actor::split_link(std::move(*link));
    link.reset();
  }
  ~FloorRig() {
    stop();
    halves = {};
  }

  // One request frame written to the link, its answer read back and decoded as `Response`.
  template <class Response>
  static asio::awaitable<std::optional<Response>> exchange(korrin::host::actor::SplitLink& halves,
                                                           kw::FrameHeader request) {
    auto sent = co_await halves.write->send(request);
    if (!sent) co_return std::nullopt;
    auto answer = co_await halves.read->receive();
    if (!answer) co_return std::nullopt;
    auto header = kw::FrameHeader::decode(answer->bytes());
    if (!header) co_return std::nullopt;
    auto decoded = kw::decode<Response>(header->payload);
    if (!decoded) co_return std::nullopt;
    co_return std::move(*decoded);
  }

  // `count` power-timing requests written, answered, read back and decoded; false on any fault.
  bool requests(int count) {
    return run(loops.link_user, [](FloorRig& rig, int count) -> asio::awaitable<bool> {
      for (int i = 0; i < count; ++i) {
        const auto request = request_header(kw::PrimaryEndpoint::PowerConfig, rig.power_payload, rig.seq++);
        auto config = co_await exchange<kw::PowerConfigResponse>(rig.halves, request);
        if (!config) co_return false;
        benchmark::DoNotOptimize(config);
      }
      co_return true;
    }(*this, count));
  }

  // `count` firmware chunk frames, each accepted by the keyboard.
  bool chunks(int count) {
    return run(loops.link_user, [](FloorRig& rig, int count) -> asio::awaitable<bool> {
      for (int i = 0; i < count; ++i) {
        const auto payload = chunk_payload(rig.offset, rig.chunk_data);
        rig.offset += static_cast<std::uint32_t>(kChunkBytes);
        const auto request = request_header(kw::PrimaryEndpoint::Dfu, payload, rig.seq++);
        auto accepted = co_await exchange<kw::DfuResponse>(rig.halves, request);
        if (!accepted || !accepted->success) co_return false;
      }
      co_return true;
    }(*this, count));
  }

  korrin::host::actor::SplitLink halves;
  const std::vector<std::uint8_t> power_payload = power_request_payload();
  const std::vector<std::uint8_t> chunk_data = std::vector<std::uint8_t>(kChunkBytes, 0xA5);
  std::uint32_t seq = 1;
  std::uint32_t offset = 0;
};

// The session over the host actor on the same kind of link.
struct SessionRig : LinkRig {
  explicit SessionRig(Placement placement) : LinkRig(placement) {
    host.emplace(korrin::host::start_actor(loops.link_user, std::move(*link)));
    link.reset();
    session = KorrinSession::usb("39b6:0041:KB-0042", *host);
  }
  ~SessionRig() {
    session.reset();
    host.reset();
    stop();
  }

  bool requests(int count) {
    return run(loops.caller, [](std::shared_ptr<KorrinSession> s, int count) -> asio::awaitable<bool> {
      for (int i = 0; i < count; ++i)
        if (!co_await s->power_config_get()) co_return false;
      co_return true;
    }(session, count));
  }

  bool chunks(int count) {
    return run(loops.caller, [](SessionRig& rig, int count) -> asio::awaitable<bool> {
      for (int i = 0; i < count; ++i) {
        std::vector<std::uint8_t> data(kChunkBytes, 0xA5);
        if (!co_await rig.session->firmware_chunk_write_at(rig.offset, std::move(data))) co_return false;
        rig.offset += kChunkBytes;
      }
      co_return true;
    }(*this, count));
  }

  std::optional<korrin::host::ActorHandle> host;
  std::shared_ptr<KorrinSession> session;
  std::uint64_t offset = 0;
};

// The codec only: the frames handed straight to the keyboard, no link, no runtime.
struct CodecRig {
  CodecRig() { chunks_anywhere(keyboard); }

  // One request frame encoded and handed to the keyboard, its one answer decoded as `Response`.
  template <class Response>
  std::optional<Response> exchange(const kw::FrameHeader& request) {
    std::array<std::uint8_t, kw::kMaxLinkFrameSize> buffer{};
    auto frame = request.encode(buffer);
    if (!frame) return std::nullopt;
    auto answers = keyboard.handle(*frame);
    if (answers.size() != 1) return std::nullopt;
    auto header = kw::FrameHeader::decode(answers.front());
    if (!header) return std::nullopt;
    auto decoded = kw::decode<Response>(header->payload);
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
  }

  bool requests(int count) {
    for (int i = 0; i < count; ++i) {
      auto config =
          exchange<kw::PowerConfigResponse>(request_header(kw::PrimaryEndpoint::PowerConfig, power_payload, seq++));
      if (!config) return false;
      benchmark::DoNotOptimize(config);
    }
    return true;
  }

  bool chunks(int count) {
    for (int i = 0; i < count; ++i) {
      const auto payload = chunk_payload(offset, chunk_data);
      offset += static_cast<std::uint32_t>(kChunkBytes);
      auto accepted = exchange<kw::DfuResponse>(request_header(kw::PrimaryEndpoint::Dfu, payload, seq++));
      if (!accepted || !accepted->success) return false;
    }
    return true;
  }

  SimKeyboard keyboard;
  const std::vector<std::uint8_t> power_payload = power_request_payload();
  const std::vector<std::uint8_t> chunk_data = std::vector<std::uint8_t>(kChunkBytes, 0xA5);
  std::uint32_t seq = 1;
  std::uint32_t offset = 0;
};

Placement placement_of(const benchmark::State& state) { return static_cast<Placement>(state.range(0)); }

enum class Work { Requests, Chunks };

// One row: batches of requests or chunks through one kind of rig.
template <class Rig, Work kWork>
void row(benchmark::State& state) {
  auto rig = [&] {
    if constexpr (std::is_same_v<Rig, CodecRig>) {
      return std::make_unique<Rig>();
    } else {
      return std::make_unique<Rig>(placement_of(state));
    }
  }();
  for (auto _ : state) {
    const bool ok = kWork == Work::Requests ? rig->requests(kBatch) : rig->chunks(kBatch);
    if (!ok) {
      state.SkipWithError(kWork == Work::Requests ? "a request failed" : "a firmware chunk failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  if (kWork == Work::Chunks)
    state.SetBytesProcessed(state.iterations() * kBatch * static_cast<std::int64_t>(kChunkBytes));
}

struct Row {
  const char* name;
  void (*run)(benchmark::State&);
  bool placed;  // a link row, run in both placements
};

const Row kRows[] = {
    {"BM_CodecOnlyRoundTrip", row<CodecRig, Work::Requests>, false},
    {"BM_LinkFloorRoundTrip", row<FloorRig, Work::Requests>, true},
    {"BM_SessionRoundTrip", row<SessionRig, Work::Requests>, true},
    {"BM_CodecOnlyFirmwareChunks", row<CodecRig, Work::Chunks>, false},
    {"BM_LinkFloorFirmwareChunks", row<FloorRig, Work::Chunks>, true},
    {"BM_SessionFirmwareChunks", row<SessionRig, Work::Chunks>, true},
};

// Microseconds per item of `count` items of `work`, or a negative number when it failed.
template <class Work>
double micros_per_item(int count, Work&& work) {
  const auto start = std::chrono::steady_clock::now();
  const bool ok = work(count);
  const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  return ok ? us / count : -1.0;
}

struct Medians {
  double codec = 0;
  double floor = 0;
  double session = 0;
};

// The three kinds of rows measured in turn, round after round, so a change of load during the
// run touches them alike.
template <class Measure>
Medians alternate(int rounds, Measure&& measure) {
  std::vector<double> codec, floor, session;
  for (int round = 0; round < rounds; ++round) {
    codec.push_back(measure(0));
    floor.push_back(measure(1));
    session.push_back(measure(2));
  }
  return {median(codec), median(floor), median(session)};
}

// A round whose work failed reads -1 per item, so a median at or below 0 misses the goal too.
void print_goal(const char* what, const Medians& m, double target) {
  const double ratio = m.floor > 0 ? m.session / m.floor : 0.0;
  std::printf(
      "  %-22s session %8.2f us   link floor %7.2f us   codec only %6.2f us   session/link floor %6.2fx"
      " (target <= %.1fx: %s)   session/codec only %7.1fx\n",
      what, m.session, m.floor, m.codec, ratio, target,
      scrivanta::bench::goal(m.session > 0 && m.floor > 0 && ratio <= target), m.codec > 0 ? m.session / m.codec : 0.0);
}

void summary() {
  constexpr int kRounds = 7;
  constexpr int kItems = 2000;
  std::printf("\nmedians of %d alternating rounds of %d items each, per item\n", kRounds, kItems);
  for (Placement placement : {Placement::OneLoop, Placement::Spread}) {
    std::printf("%s:\n", placement_name(placement));
    CodecRig codec;
    FloorRig floor(placement);
    SessionRig session(placement);
    // Warm up each (pool slots, caches, the first allocations).
    (void)codec.requests(kItems), (void)floor.requests(kItems), (void)session.requests(kItems);
    const Medians requests = alternate(kRounds, [&](int which) {
      if (which == 0) return micros_per_item(kItems, [&](int n) { return codec.requests(n); });
      if (which == 1) return micros_per_item(kItems, [&](int n) { return floor.requests(n); });
      return micros_per_item(kItems, [&](int n) { return session.requests(n); });
    });
    print_goal("request and answer", requests, 4.0);
    const Medians chunks = alternate(kRounds, [&](int which) {
      if (which == 0) return micros_per_item(kItems, [&](int n) { return codec.chunks(n); });
      if (which == 1) return micros_per_item(kItems, [&](int n) { return floor.chunks(n); });
      return micros_per_item(kItems, [&](int n) { return session.chunks(n); });
    });
    print_goal("firmware chunk", chunks, 3.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (const Row& r : kRows) {
    auto* registered = benchmark::RegisterBenchmark(r.name, r.run)->UseRealTime();
    if (r.placed) registered->ArgName("spread")->Arg(0)->Arg(1);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (const char* wanted = std::getenv("KORRIN_BENCH_SUMMARY"); !wanted || std::string_view(wanted) != "0") {
    summary();
  }
  return scrivanta::bench::goals_exit_code();
}
