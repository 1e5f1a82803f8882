// Text to Value and Value to text on a realistic ~1 MiB API message, beside nlohmann::json's
// parse and simdjson's DOM parse of the same bytes. After the table, a summary times the three
// readers in paired rounds, alternating which goes first, and prints the median of each
// round's ratios. Each read is timed by the CPU time of the thread that reads, which is what the
// reader costs: on a busy machine the wall clock also counts the time the thread waited for a
// core, and that grows a ratio with the load rather than with the reader. The wall-clock figures
// follow beside them, for comparison. Each timed
// read includes tearing its document down (simdjson's parser reuses its buffers, as a server
// would). The readers read the same buffer, and the paired rounds follow warm-up rounds of the
// same kind, so that what ran before the summary does not move one reader's figure. Each reader's
// page faults per timed read are printed beside its time: a read that faults pays for memory the
// allocators handed back, not for reading.
//
// A second summary reads requests of about 60 KB whose params are many small values (a keymap's
// bindings: small objects, texts and numbers; a flat array of numbers and short texts), as the
// service reads each message (the request reader, with a message's tree budget): the reader's work
// per value, not the bytes, is what such a request costs. Their lines give the median of the
// reading thread's CPU time per request; --request-only prints those lines alone, for rounds
// interleaved with another build's bench. The bench exits with 1 when a ratio of the first
// summary misses its target (ours at most 3x simdjson's CPU time, nlohmann's at least 5x ours).
#include <benchmark/benchmark.h>

#include <simdjson.h>
#include <sys/resource.h>
#include <time.h>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "bench_stats.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/protocol/jsonrpc.hpp"

namespace json = scrivanta::protocol::json;

namespace {

using scrivanta::bench::goal;
using scrivanta::bench::median;
using scrivanta::bench::percentile_of_sorted;

// A JSON-RPC response listing devices with their keymaps, settings and history: nested
// records, strings with escapes and non-ASCII text, integers and floats.
std::string make_message() {
  std::uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  const char* words[] = {"Korrin",    "Velsto",      "draft",        "chapter \"one\"", "naïve café",     "Überschrift",
                         "tab\there", "line\nbreak", "日本語の文章", "emoji 😀",         "path\\to\\file", "plain"};
  json::Value devices = json::Value(json::Array{});
  std::size_t approx = 0;
  for (int d = 0; approx < (1u << 20); ++d) {
    json::Value layers = json::Value(json::Array{});
    for (int l = 0; l < 4; ++l) {
      json::Value bindings = json::Value(json::Array{});
      for (int b = 0; b < 12; ++b) {
        bindings.push_back(json::Value::object({
            {"position", static_cast<std::uint64_t>(next() % 96)},
            {"action", json::Value::object({{"kind", "keycode"},
                                            {"key", words[next() % 12]},
                                            {"modifiers", json::Value::array({"ctrl", "shift"})}})},
        }));
      }
      layers.push_back(json::Value::object({{"index", l}, {"name", words[next() % 12]}, {"bindings", bindings}}));
    }
    json::Value history = json::Value(json::Array{});
    for (int h = 0; h < 8; ++h) {
      history.push_back(
          json::Value::object({{"at_ms", static_cast<double>(1.7e12 + static_cast<double>(next() % 100000))},
                               {"words", static_cast<std::int64_t>(next() % 5000) - 2500},
                               {"wpm", static_cast<double>(next() % 10000) / 97.0}}));
    }
    json::Value device = json::Value::object({
        {"device_id", "korrin:" + std::to_string(next())},
        {"family", "korrin"},
        {"name", words[next() % 12]},
        {"battery", static_cast<double>(next() % 1000) / 10.0},
        {"connected", (next() & 1) != 0},
        {"firmware", json::Value::object({{"version", "2.4.1"}, {"channel", "release"}, {"build", next() % 100000}})},
        {"layers", layers},
        {"history", history},
        {"note", nullptr},
    });
    approx += json::to_text(device).size();
    devices.push_back(std::move(device));
  }
  json::Value message =
      json::Value::object({{"jsonrpc", "2.0"}, {"id", 7}, {"result", json::Value::object({{"devices", devices}})}});
  return json::to_text(message);
}

const std::string& message() {
  static const std::string m = make_message();
  return m;
}

// A keymap.set request of about 60 KB: layers of bindings, each an object of a few members with a
// short text, a nested object and small arrays, as a client writes it.
std::string make_request() {
  std::string bindings;
  for (int key = 0; bindings.size() < 60 * 1000; ++key) {
    if (key > 0) bindings += ',';
    bindings +=
        R"({"position":"Key)" + std::to_string(key % 96) + R"(","layer":)" + std::to_string(key / 96) +
        R"(,"chain":{"pre":[],"primary":{"kind":"keycode","key":"KC_A","modifiers":["shift","ctrl"]},"post":[1,2]}})";
  }
  return R"({"jsonrpc":"2.0","id":1,"method":"keymap.set","params":{"bindings":[)" + bindings + "]}}";
}

// A request of about 60 KB whose params are a flat array of numbers and short texts: about as many
// values as a text of that size holds within a message's tree budget.
std::string make_values_request() {
  std::string values;
  for (int k = 0; values.size() < 60 * 1000; ++k) {
    if (k > 0) values += ',';
    values += k % 2 == 1 ? R"("word-)" + std::to_string(1000 + k % 9000) + '"' : std::to_string(100000 + k) + ".25";
  }
  return R"({"jsonrpc":"2.0","id":1,"method":"drafts.save","params":{"values":[)" + values + "]}}";
}

const std::string& request() {
  static const std::string r = make_request();
  return r;
}

const std::string& values_request() {
  static const std::string r = make_values_request();
  return r;
}

void BM_OurTextToValue(benchmark::State& state) {
  const std::string& text = message();
  for (auto _ : state) {
    auto v = json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_OurRequestRead(benchmark::State& state) {
  const std::string& text = state.range(0) == 0 ? request() : values_request();
  for (auto _ : state) {
    auto r = scrivanta::protocol::read_request(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_OurValueToText(benchmark::State& state) {
  const std::string& text = message();
  json::Value v = *json::parse(text);
  for (auto _ : state) {
    std::string out = json::to_text(v);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = message();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_SimdjsonDomParse(benchmark::State& state) {
  const std::string& text = message();
  simdjson::padded_string padded(text);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element doc;
    auto error = parser.parse(padded).get(doc);
    benchmark::DoNotOptimize(error);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(BM_OurTextToValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OurRequestRead)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OurValueToText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SimdjsonDomParse)->Unit(benchmark::kMillisecond);

namespace {

long minor_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct Timing {
  double cpu = 0;   // the reading thread's CPU time
  double wall = 0;  // the steady clock's
};

// One timed read; its page faults are added to *faults.
template <class F>
Timing time_of(F&& read, long* faults) {
  const long before = minor_faults();
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = thread_cpu_seconds();
  read();
  Timing t;
  t.cpu = thread_cpu_seconds() - cpu_start;
  t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  *faults += minor_faults() - before;
  return t;
}

// Medians of one reader's times and of the two ratios, by one of the two clocks.
struct Figures {
  std::vector<double> ours, simd, nlohmann, over_simd, under_nlohmann;
  void add(double a, double b, double c) {
    ours.push_back(a);
    simd.push_back(b);
    nlohmann.push_back(c);
    over_simd.push_back(a / b);
    under_nlohmann.push_back(c / a);
  }
};

void summary() {
  constexpr int kRounds = 201;
  constexpr int kWarmRounds = 20;
  const std::string& text = message();
  // Every reader reads the same bytes from the same buffer.
  simdjson::padded_string padded(text);
  const std::string_view bytes(padded.data(), padded.size());
  simdjson::dom::parser parser;
  auto ours = [&] {
    auto v = json::parse(bytes);
    benchmark::DoNotOptimize(v);
  };
  auto simd = [&] {
    simdjson::dom::element doc;
    auto error = parser.parse(padded).get(doc);
    benchmark::DoNotOptimize(error);
    benchmark::DoNotOptimize(doc);
  };
  auto nlohmann_read = [&] {
    auto v = nlohmann::json::parse(bytes);
    benchmark::DoNotOptimize(v);
  };
  Figures cpu, wall;
  long faults_ours = 0, faults_simd = 0, faults_nlohmann = 0;
  // The warm-up rounds are the timed rounds themselves, run just before them and thrown away:
  // whatever ran before the summary (the table's benchmarks, or nothing) leaves each reader's
  // caches and allocators where the timed rounds find them.
  for (int r = -kWarmRounds; r < kRounds; ++r) {
    if (r == 0) faults_ours = faults_simd = faults_nlohmann = 0;
    Timing a, b, c;
    if (r % 2 == 0) {
      a = time_of(ours, &faults_ours);
      b = time_of(simd, &faults_simd);
      c = time_of(nlohmann_read, &faults_nlohmann);
    } else {
      c = time_of(nlohmann_read, &faults_nlohmann);
      b = time_of(simd, &faults_simd);
      a = time_of(ours, &faults_ours);
    }
    if (r < 0) continue;
    cpu.add(a.cpu, b.cpu, c.cpu);
    wall.add(a.wall, b.wall, c.wall);
  }
  std::printf(
      "\nsummary (%zu bytes, %d paired rounds after %d warm-up rounds, medians of the reading thread's CPU time, "
      "wall clock beside; page faults per read)\n",
      text.size(), kRounds, kWarmRounds);
  std::printf("                        cpu        wall\n");
  std::printf("  our reader        %8.3f ms %8.3f ms   %6.1f faults\n", median(cpu.ours) * 1e3, median(wall.ours) * 1e3,
              static_cast<double>(faults_ours) / kRounds);
  std::printf("  simdjson DOM      %8.3f ms %8.3f ms   %6.1f faults\n", median(cpu.simd) * 1e3, median(wall.simd) * 1e3,
              static_cast<double>(faults_simd) / kRounds);
  std::printf("  nlohmann          %8.3f ms %8.3f ms   %6.1f faults\n", median(cpu.nlohmann) * 1e3,
              median(wall.nlohmann) * 1e3, static_cast<double>(faults_nlohmann) / kRounds);
  std::printf("  ours / simdjson   %8.2fx   %8.2fx    (target <= 3x, by CPU time: %s)\n", median(cpu.over_simd),
              median(wall.over_simd), goal(median(cpu.over_simd) <= 3));
  std::printf("  nlohmann / ours   %8.2fx   %8.2fx    (target >= 5x, by CPU time: %s)\n", median(cpu.under_nlohmann),
              median(wall.under_nlohmann), goal(median(cpu.under_nlohmann) >= 5));
}

// A request of about 60 KB, read in rounds after warm-up rounds: the median and the spread of the
// reading thread's CPU time per read.
void request_summary(const char* name, const std::string& text) {
  constexpr int kRounds = 2001;
  constexpr int kWarmRounds = 200;
  std::vector<double> cpu;
  long faults = 0;
  for (int r = -kWarmRounds; r < kRounds; ++r) {
    if (r == 0) faults = 0;
    const Timing t = time_of(
        [&] {
          auto read = scrivanta::protocol::read_request(text);
          if (!read) {
            std::fprintf(stderr, "%s request not read: %s\n", name, read.error().text().c_str());
            std::exit(1);
          }
          benchmark::DoNotOptimize(read);
        },
        &faults);
    if (r >= 0) cpu.push_back(t.cpu);
  }
  std::sort(cpu.begin(), cpu.end());
  std::printf(
      "%-9s request of %zu bytes read %d times: %.2f us CPU per read (median; p10 %.2f, p90 %.2f), %.1f faults\n", name,
      text.size(), kRounds, median(cpu) * 1e6, percentile_of_sorted(cpu, 0.1) * 1e6,
      percentile_of_sorted(cpu, 0.9) * 1e6, static_cast<double>(faults) / kRounds);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--request-only") {
    request_summary("bindings", request());
    request_summary("values", values_request());
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  summary();
  std::printf("\n");
  request_summary("bindings", request());
  request_summary("values", values_request());
  return scrivanta::bench::goals_exit_code();
}
