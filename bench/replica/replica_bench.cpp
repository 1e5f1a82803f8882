// The replica engine's two hot paths beside their floors, measured in the same run:
// - folding one CHANGES of 10,000 entries (decode, parse, merge, local writes on top) beside
//   parsing the same 10,000 value texts with the JSON engine alone (target: within 2x);
// - a status snapshot of 10,000 registers and 10,000 queued writes beside serialising that
//   state once (target: within 3x).
// The summary prints both ratios beside their targets, each read on the CPU time of this thread
// in interleaved rounds; the bench exits with 1 when one misses.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_stats.hpp"
#include "process_cpu.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/replica_client/codec.hpp"
#include "scrivanta/replica_client/engine.hpp"

namespace codec = scrivanta::replica_client::codec;
namespace engine = scrivanta::replica_client::engine;
namespace hlc = scrivanta::replica_client::hlc;
namespace json = scrivanta::protocol::json;
namespace outbox = scrivanta::replica_client::outbox;
namespace store = scrivanta::replica_client::store;

namespace {

constexpr int kEntries = 10'000;
constexpr std::uint64_t kNow = 1'700'000'000'000;

// Register values as settings look: numbers, flags, names, small lists and records.
std::string value_text(int i) {
  switch (i % 5) {
    case 0: return std::to_string(i * 7);
    case 1: return i % 2 ? "true" : "false";
    case 2: return "\"setting value number " + std::to_string(i) + " \\u00e9\"";
    case 3: return "[1,2.5,\"x\",null," + std::to_string(i) + "]";
    default:
      return R"({"enabled":true,"level":)" + std::to_string(i % 100) + R"(,"name":"profile )" + std::to_string(i) +
             R"(","tags":["a","b"]})";
  }
}

std::string key_of(int i) { return "plexo.key." + std::to_string(i); }

std::string changes_frame() {
  codec::Changes c{"user", 0, kEntries, {}};
  for (int i = 0; i < kEntries; ++i)
    c.entries.push_back({key_of(i),
                         value_text(i),
                         static_cast<std::uint64_t>(i + 1),
                         hlc::Stamp{kNow - 1000, 0, 7},
                         {codec::Surface::web, "udid-1", std::nullopt}});
  return codec::encode_message(c);
}

engine::Engine fresh_engine(int queued) {
  store::ReplicaState state;
  state.path = "/nonexistent/replica-state.json";
  engine::Engine e(std::move(state), outbox::Outbox("/nonexistent/replica-outbox.json"),
                   hlc::Clock(1, [] { return kNow; }), "1.0.1");
  for (int i = 0; i < queued; ++i) (void)e.set("user", key_of(i * (kEntries / std::max(queued, 1))), json::Value(i));
  return e;
}

// As the transport does: the frame read in place, the engine copying what it keeps.
void fold_once(const std::string& frame, engine::Engine& e) {
  auto message = codec::decode_message_view(frame);
  auto out = e.apply_view(*message, kNow);
  benchmark::DoNotOptimize(out);
}

void parse_once(const std::vector<std::string>& texts) {
  for (const auto& t : texts) {
    auto v = json::parse(t);
    benchmark::DoNotOptimize(v);
  }
}

void BM_FoldChanges(benchmark::State& state) {
  const std::string frame = changes_frame();
  auto e = fresh_engine(100);
  for (auto _ : state) {
    // The previous fold's engine is dropped and a fresh one built outside the timed part.
    state.PauseTiming();
    e = fresh_engine(100);
    state.ResumeTiming();
    fold_once(frame, e);
  }
}
BENCHMARK(BM_FoldChanges)->Unit(benchmark::kMillisecond);

void BM_ParseValueTexts(benchmark::State& state) {
  std::vector<std::string> texts;
  for (int i = 0; i < kEntries; ++i) texts.push_back(value_text(i));
  for (auto _ : state) parse_once(texts);
}
BENCHMARK(BM_ParseValueTexts)->Unit(benchmark::kMillisecond);

// 10,000 registers (a tenth of them in device scopes) and 10,000 queued writes.
engine::Engine large_engine() {
  auto e = fresh_engine(0);
  auto frame = changes_frame();
  (void)e.apply(*codec::decode_message(frame), kNow);
  (void)e.apply(codec::Head{"user", kEntries, 0, std::nullopt}, kNow);
  for (int d = 0; d < 10; ++d) {
    codec::Changes c{"device:dev" + std::to_string(d), 1, 3, {}};
    c.entries.push_back({"presence", std::string("\"live\""), 1, {}, {}});
    c.entries.push_back({"last_hello_at", std::to_string(kNow - 5000), 2, {}, {}});
    c.entries.push_back({"applied.web", R"({"user":5000})", 3, {}, {}});
    (void)e.apply(c, kNow);
  }
  for (int i = 0; i < kEntries; ++i) (void)e.set("user", "queued." + std::to_string(i), json::Value(i));
  return e;
}

void BM_StatusSnapshot(benchmark::State& state) {
  const auto e = large_engine();
  for (auto _ : state) {
    auto snap = e.status_snapshot(kNow + 1000);
    benchmark::DoNotOptimize(snap);
  }
}
BENCHMARK(BM_StatusSnapshot)->Unit(benchmark::kMillisecond);

void BM_SerializeState(benchmark::State& state) {
  const auto e = large_engine();
  for (auto _ : state) {
    auto bytes = store::serialize_state(e.state());
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_SerializeState)->Unit(benchmark::kMillisecond);

// The calling thread's CPU time per run of `f` over `runs` runs in a row, in seconds: a run of
// about a millisecond measured by the wall clock moves with whatever else the machine runs (a
// preemption, a neighbour's burst), its CPU time much less.
template <class F>
double cpu_per_run(int runs, F f) {
  const std::uint64_t start = scrivanta::bench::cpu_ns_of_this_thread();
  for (int r = 0; r < runs; ++r) f(r);
  return static_cast<double>(scrivanta::bench::cpu_ns_of_this_thread() - start) / 1e9 / runs;
}

// One hot path beside its floor: each round times a few runs of each, back to back (the one that
// goes first changing from round to round), and takes their ratio within the round, so that the
// floor and what it divides meet the same machine; the summary prints the medians over the rounds.
struct BesideFloor {
  std::vector<double> path, floor, ratio;
  template <class Path, class Floor>
  void round(int number, int runs, Path&& timed_path, Floor&& timed_floor) {
    double p = 0, f = 0;
    if (number % 2 == 0) {
      p = timed_path(runs);
      f = timed_floor(runs);
    } else {
      f = timed_floor(runs);
      p = timed_path(runs);
    }
    path.push_back(p);
    floor.push_back(f);
    ratio.push_back(p / f);
  }
};

void summary() {
  using scrivanta::bench::median;
  constexpr int kRounds = 15;
  constexpr int kRuns = 5;
  const std::string frame = changes_frame();
  std::vector<std::string> texts;
  for (int i = 0; i < kEntries; ++i) texts.push_back(value_text(i));
  BesideFloor fold;
  for (int round = 0; round < kRounds; ++round) {
    fold.round(
        round, kRuns,
        [&](int runs) {
          // Each fold gets a fresh engine, built before its timed part and dropped after it.
          double cpu = 0;
          for (int r = 0; r < runs; ++r) {
            auto e = fresh_engine(100);
            cpu += cpu_per_run(1, [&](int) { fold_once(frame, e); });
          }
          return cpu / runs;
        },
        [&](int runs) { return cpu_per_run(runs, [&](int) { parse_once(texts); }); });
  }

  const auto large = large_engine();
  BesideFloor snapshot;
  for (int round = 0; round < kRounds; ++round) {
    snapshot.round(
        round, kRuns,
        [&](int runs) {
          return cpu_per_run(runs, [&](int) { benchmark::DoNotOptimize(large.status_snapshot(kNow + 1000)); });
        },
        [&](int runs) {
          return cpu_per_run(runs, [&](int) { benchmark::DoNotOptimize(store::serialize_state(large.state())); });
        });
  }

  const double fold_ratio = median(fold.ratio), snapshot_ratio = median(snapshot.ratio);
  std::printf(
      "\nsummary (this thread's CPU time per run; medians of %d rounds of %d runs each, every ratio taken "
      "within its round)\n",
      kRounds, kRuns);
  std::printf(
      "  fold CHANGES of %d entries   %8.2f ms   parse the values alone %8.2f ms   ratio %.2fx (target <= 2x: %s)\n",
      kEntries, median(fold.path) * 1e3, median(fold.floor) * 1e3, fold_ratio, scrivanta::bench::goal(fold_ratio <= 2));
  std::printf(
      "  snapshot of %d registers     %8.2f ms   serialise the state    %8.2f ms   ratio %.2fx (target <= 3x: %s)\n",
      kEntries, median(snapshot.path) * 1e3, median(snapshot.floor) * 1e3, snapshot_ratio,
      scrivanta::bench::goal(snapshot_ratio <= 3));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  summary();
  return scrivanta::bench::goals_exit_code();
}
