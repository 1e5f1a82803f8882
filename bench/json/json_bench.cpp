// Text to Value and Value to text on a realistic ~1 MiB API message, beside nlohmann::json's
// parse and simdjson's DOM parse of the same bytes.
#include <benchmark/benchmark.h>

#include <simdjson.h>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"

namespace json = scrivanta::protocol::json;

namespace {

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

void BM_OurTextToValue(benchmark::State& state) {
  const std::string& text = message();
  for (auto _ : state) {
    auto v = json::parse(text);
    benchmark::DoNotOptimize(v);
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
BENCHMARK(BM_OurValueToText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SimdjsonDomParse)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
