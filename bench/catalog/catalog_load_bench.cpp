// Loading a catalog folder of 500 application files (plus _default.toml), as the service does at
// start-up and on every hot reload. Each file maps a realistic set of writer actions, some per
// system and some explicitly unbound. The goal: the whole load under 100 ms.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>

#include "scrivanta/input_router/catalog.hpp"
#include "scrivanta/testing/files.hpp"

namespace {

namespace ic = scrivanta::input_router::catalog;

constexpr int kApps = 500;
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
  for (auto _ : state) {
    auto loaded = ic::load_catalog_dir(dir.path(), std::nullopt, ic::AppOs::linux);
    if (!loaded || loaded->apps().size() != kApps) {
      state.SkipWithError("the catalog did not load whole");
      break;
    }
    benchmark::DoNotOptimize(loaded);
  }
  state.counters["apps"] = kApps;
}
BENCHMARK(BM_LoadCatalogOf500Applications)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
