// Loading a catalog folder of 500 application files (plus _default.toml), as the service does at
// start-up and on every hot reload. Each file maps a realistic set of writer actions, some per
// system and some explicitly unbound. The goal: the whole load under 100 ms. After the table the
// bench prints the last run's mean load beside the goal and exits with 1 when it misses it.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "bench_stats.hpp"
#include "scrivanta/input_router/catalog.hpp"
#include "scrivanta/testing/files.hpp"

namespace {

namespace ic = scrivanta::input_router::catalog;

constexpr int kApps = 500;
constexpr double kGoalMs = 100;
double g_load_ms = -1;  // the last run's mean load; below 0 when no run loaded the catalog whole
constexpr const char* kActions[] = {"writer.bold",  "writer.italic",   "writer.underline", "writer.strike",
                                    "writer.undo",  "writer.redo",     "writer.comment",   "writer.find",
                                    "writer.save",  "writer.heading1", "writer.heading2",  "writer.list",
                                    "writer.quote", "writer.link",     "writer.wordcount", "writer.focus"};
constexpr const char* kKeys[] = {"b", "i", "u", "s", "z", "y", "m", "f", "s", "1", "2", "l", "q", "k", "w", "f11"};

std::string app_file(int n) {
  std::string text = fmt::format(
      "[meta]\nname = \"Application {}\"\ngroup = \"group-{}\"\nplatforms = [\"linux\", \"Windows\"]\n\n[actions]\n", n,
      n % 7);
  for (std::size_t a = 0; a < std::size(kActions); ++a) {
    if ((n + a) % 9 == 0) {
      text += fmt::format("\"{}\" = \"none\"\n", kActions[a]);
    } else if ((n + a) % 4 == 0) {
      text += fmt::format("\"{}\" = {{ linux = \"ctrl+shift+{}\", macos = \"cmd+{}\", windows = \"ctrl+{}\" }}\n",
                          kActions[a], kKeys[a], kKeys[a], kKeys[a]);
    } else {
      text += fmt::format("\"{}\" = \"ctrl+alt+{}\"\n", kActions[a], kKeys[a]);
    }
  }
  return text;
}

void BM_LoadCatalogOf500Applications(benchmark::State& state) {
  scrivanta::testing::TempDir dir;
  scrivanta::testing::write_file(dir.path() / "_default.toml", app_file(-1));
  for (int n = 0; n < kApps; ++n)
    scrivanta::testing::write_file(dir.path() / fmt::format("com.example.app{:03}.toml", n), app_file(n));
  const auto start = std::chrono::steady_clock::now();
  bool whole = true;
  for (auto _ : state) {
    auto loaded = ic::load_catalog_dir(dir.path(), std::nullopt, ic::AppOs::linux);
    if (!loaded || loaded->apps().size() != kApps) {
      state.SkipWithError("the catalog did not load whole");
      whole = false;
      break;
    }
    benchmark::DoNotOptimize(loaded);
  }
  const double elapsed_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  g_load_ms = whole && state.iterations() > 0 ? elapsed_ms / static_cast<double>(state.iterations()) : -1;
  state.counters["apps"] = kApps;
}
BENCHMARK(BM_LoadCatalogOf500Applications)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // A filter that leaves the load out measures nothing to check.
  if (benchmark::RunSpecifiedBenchmarks() > 0) {
    std::printf("\nload of %d applications: %.2f ms per load (goal < %.0f ms: %s)\n", kApps, g_load_ms, kGoalMs,
                scrivanta::bench::goal(g_load_ms >= 0 && g_load_ms < kGoalMs));
  }
  benchmark::Shutdown();
  return scrivanta::bench::goals_exit_code();
}
