// Reading a draft from the simulated drafting device through the drafts lane, the session's
// request exchange, the host actor and the in-memory channel link, against the floor: the same
// piece request frames through the host actor over the same link, their answers checked and read,
// in the same run (and, for scale, the frames handed straight to the device). The heap's peak
// growth during a read is counted beside the draft's size, to show that the body is assembled once
// and never held twice. After the table the bench prints the session's rate over the floor's from
// the last run of BM_ReadAgainstFloor beside its goal (at least 0.70) and exits with 1 when it
// misses it.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "bench_stats.hpp"
#include "scrivanta/drafting_driver/drafting_session.hpp"
#include "scrivanta/drafting_driver/payloads.hpp"
#include "scrivanta/drafting_driver/proc_request.hpp"
#include "scrivanta/korrin_host_core/actor.hpp"
#include "scrivanta/korrin_wire/crc8.hpp"
#include "scrivanta/korrin_wire/frame.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/testing/sim_drafting.hpp"
#include "scrivanta/testing/sim_keyboard_channel.hpp"

namespace {

// The heap in use and its high-water mark since the last reset.
std::atomic<std::int64_t> g_heap_now{0};
std::atomic<std::int64_t> g_heap_peak{0};

void note_allocation(std::int64_t bytes) {
  const auto now = g_heap_now.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  auto peak = g_heap_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {}
}

}  // namespace

// Every allocation carries its size in front of it, so the release can count it off.
void* operator new(std::size_t size) {
  auto* block = static_cast<std::size_t*>(std::malloc(size + sizeof(std::max_align_t)));
  if (!block) throw std::bad_alloc();
  *block = size;
  note_allocation(static_cast<std::int64_t>(size));
  return reinterpret_cast<char*>(block) + sizeof(std::max_align_t);
}
void operator delete(void* p) noexcept {
  if (!p) return;
  auto* block = reinterpret_cast<std::size_t*>(static_cast<char*>(p) - sizeof(std::max_align_t));
  g_heap_now.fetch_sub(static_cast<std::int64_t>(*block), std::memory_order_relaxed);
  std::free(block);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

namespace kw = korrin::wire;
namespace rt = scrivanta::runtime;
namespace dd = scrivanta::device_driver;
namespace drafting = scrivanta::drafting_driver;
using scrivanta::testing::SimBytes;
using scrivanta::testing::SimDrafting;
using scrivanta::testing::SimKeyboard;
using scrivanta::testing::SimKeyboardChannel;

constexpr std::uint16_t kDraftGet = 85;

std::string draft_body(std::size_t size) {
  std::string out(size, ' ');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + i % 26);
  return out;
}

void hold(SimDrafting& device, std::size_t size) {
  device.keep_received(false);
  device.configure([&](SimDrafting::State& s) {
    scrivanta::testing::SimDraft d;
    d.slug = "bench";
    d.title = "Bench";
    d.body = draft_body(size);
    s.drafts.drafts = {std::move(d)};
  });
}

// The floor: each piece request frame straight to the device, the answer frame's CRCs checked and
// its record read, the piece appended.
std::size_t floor_read(SimDrafting& device) {
  std::string body;
  std::uint32_t seq = 1;
  std::uint32_t body_len = 1;
  while (body.size() < body_len) {
    SimBytes payload;
    SimDrafting::put_text(payload, "bench");
    SimDrafting::put_u32(payload, body.size());
    payload.push_back(kw::crc8(payload));
    auto frame = SimKeyboard::encode_frame(
        kw::FrameHeader{kw::kPrimaryNode, kw::kHostNode, kDraftGet, seq++, kw::FrameKind::Request, payload});
    for (const auto& answer : device.handle(frame)) {
      auto header = kw::FrameHeader::decode(answer);
      auto checked = drafting::checked_body(header->payload);
      auto record = drafting::read_draft_answer(*checked);
      body_len = record->body_len;
      if (record->body.empty()) return body.size();
      body += record->body;
    }
  }
  return body.size();
}

struct SessionRig {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  SimDrafting device;
  std::unique_ptr<SimKeyboardChannel> channel;
  std::optional<korrin::host::ActorHandle> host;
  std::shared_ptr<drafting::DraftingSession> session;

  explicit SessionRig(std::size_t size) {
    hold(device, size);
    auto [link, far_end] = SimKeyboardChannel::start(runtime.executor(), device.handler());
    channel = std::move(far_end);
    host.emplace(korrin::host::start_actor(runtime.executor(), std::move(link)));
    session = drafting::new_drafting_session(drafting::DraftingSessionOptions{
        "ostrel:usb:39b6:0031:B", dd::DeviceFamily::ostrel, *host, std::string("B"), nullptr, dd::Transport::Usb});
    session->set_capability_bits(std::uint64_t{1} << 34);
  }
  ~SessionRig() {
    session.reset();
    host.reset();
    channel.reset();
    runtime.shutdown();
  }
  // The link's floor: the same piece requests handed to the host actor as ready payloads, each
  // answer checked and read, without the lane, the call record or the request exchange.
  std::size_t actor_read() {
    auto op = [](korrin::host::ActorHandle actor) -> boost::asio::awaitable<std::size_t> {
      std::string body;
      std::uint32_t body_len = 1;
      while (body.size() < body_len) {
        std::vector<std::uint8_t> payload;
        SimDrafting::put_text(payload, "bench");
        SimDrafting::put_u32(payload, body.size());
        payload.push_back(kw::crc8(payload));
        auto answer = co_await actor.request(drafting::kDeviceNode, kDraftGet, std::move(payload),
                                             std::chrono::seconds(2), korrin::host::BusyAnswer::Return);
        if (!answer) co_return 0;
        auto checked = drafting::checked_body(answer->payload.span());
        if (!checked) co_return 0;
        auto record = drafting::read_draft_answer(*checked);
        if (!record || record->body.empty()) co_return body.size();
        body_len = record->body_len;
        body += record->body;
      }
      co_return body.size();
    };
    auto task = rt::spawn(runtime, op(*host));
    auto outcome = runtime.block_on(task.join());
    if (!outcome || !*outcome) return 0;
    return **outcome;
  }
  std::size_t read() {
    auto task = rt::spawn(runtime, session->draft_get_background("bench"));
    auto outcome = runtime.block_on(task.join());
    if (!outcome || !*outcome || !**outcome || !***outcome) return 0;
    return (***outcome)->body.size();
  }
};

double mib_per_second(std::size_t bytes, std::chrono::steady_clock::duration took) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0) / std::chrono::duration<double>(took).count();
}

void BM_FloorRead(benchmark::State& state) {
  SimDrafting device;
  const auto size = static_cast<std::size_t>(state.range(0));
  hold(device, size);
  for (auto _ : state) {
    if (floor_read(device) != size) state.SkipWithError("floor read came short");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FloorRead)->Arg(4 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

// The session's read, with the heap's peak growth during the last read and that growth less the
// draft's own size (what the read holds beyond the one copy of the body it returns).
void BM_SessionRead(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  SessionRig rig(size);
  std::int64_t growth = 0;
  for (auto _ : state) {
    const auto before = g_heap_now.load();
    g_heap_peak.store(before);
    if (rig.read() != size) state.SkipWithError("session read came short");
    growth = g_heap_peak.load() - before;
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.counters["peak_heap_growth_KiB"] = static_cast<double>(growth) / 1024.0;
  state.counters["beyond_body_KiB"] = static_cast<double>(growth - static_cast<std::int64_t>(size)) / 1024.0;
}
BENCHMARK(BM_SessionRead)->Arg(1 << 20)->Arg(2 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reads of a 4 MiB draft in turn, in one run: the session's, the same frames through the host
// actor over the same link (the floor: the goal is at least 0.70 of its rate), and the frames
// handed straight to the device without any link.
constexpr double kGoalOfFloor = 0.70;
double g_of_floor = -1;  // the last run's session rate over the floor's; below 0 for a read that came short
bool g_against_floor_ran = false;
void BM_ReadAgainstFloor(benchmark::State& state) {
  constexpr std::size_t kSize = 4 << 20;
  SessionRig rig(kSize);
  SimDrafting bare_device;
  hold(bare_device, kSize);
  std::chrono::steady_clock::duration bare_time{}, floor_time{}, session_time{};
  bool whole = true;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(floor_read(bare_device));
    auto t1 = std::chrono::steady_clock::now();
    const bool floor_whole = rig.actor_read() == kSize;
    auto t2 = std::chrono::steady_clock::now();
    const bool session_whole = rig.read() == kSize;
    auto t3 = std::chrono::steady_clock::now();
    // A read that came short did less than a draft's work: its rate says nothing of the goal.
    whole = whole && floor_whole && session_whole;
    bare_time += t1 - t0;
    floor_time += t2 - t1;
    session_time += t3 - t2;
  }
  const auto total = kSize * static_cast<std::size_t>(state.iterations());
  const double floor_rate = mib_per_second(total, floor_time);
  const double session_rate = mib_per_second(total, session_time);
  state.counters["bare_MiB_per_s"] = mib_per_second(total, bare_time);
  state.counters["floor_MiB_per_s"] = floor_rate;
  state.counters["session_MiB_per_s"] = session_rate;
  state.counters["ratio"] = session_rate / floor_rate;
  if (!whole) state.SkipWithError("a read came short");
  g_of_floor = whole ? session_rate / floor_rate : -1;
  g_against_floor_ran = true;
}
BENCHMARK(BM_ReadAgainstFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A filter that leaves BM_ReadAgainstFloor out measures nothing to check.
  if (g_against_floor_ran) {
    std::printf("\nsession read of 4 MiB: %.3f of the floor's rate (goal >= %.2f: %s)\n", g_of_floor, kGoalOfFloor,
                scrivanta::bench::goal(g_of_floor >= kGoalOfFloor));
  }
  return scrivanta::bench::goals_exit_code();
}
