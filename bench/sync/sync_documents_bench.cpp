// The document work of one settings-sync pass on a full settings set: the account scope (telemetry
// consent, app catalog overrides, focus profiles) and one keyboard's scope (a keymap at the model's
// limits, slot profiles, layer rules). For each scope the pass builds its local document, reads the
// stored base leniently and the account's copy strictly (nulls stripped, every section brought to
// its canonical form), merges the three and computes the merge patch of the write. Beside it, in
// the same run, the three documents of each scope (local, base, account copy) are read from text
// with the JSON engine. The local values and the pulled copy stand for fresh values the pass owns
// (what the sections and the text reader hand it); they are made with the clock stopped and are
// moved into the work. The summary prints both medians and their ratio; the goal is within 3x,
// and the bench exits with 1 when the ratio misses it.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "bench_stats.hpp"
#include "scrivanta/ipc_server/parcelon_sync/section_handlers.hpp"
#include "scrivanta/ipc_server/parcelon_sync/sections.hpp"
#include "scrivanta/parcelon_client/documents.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/protocol/keymap/keymap.hpp"
#include "scrivanta/protocol/keymap/layer_rules.hpp"
#include "scrivanta/testing/files.hpp"

namespace {

using scrivanta::bench::median;

namespace ps = scrivanta::ipc_server::parcelon_sync;
namespace pc = scrivanta::parcelon_client;
namespace pr = scrivanta::protocol;
namespace json = scrivanta::protocol::json;

// The keymap model's most: layers, macros, steps per macro; every position of every layer bound.
constexpr std::size_t kLayers = 64;
constexpr std::size_t kMacros = 256;
constexpr std::size_t kMacroSteps = 256;
constexpr std::size_t kLayerRules = 40;

// A keymap at the model's limits; `flavour` picks one of two that differ in every key and step.
pr::Keymap full_keymap(int flavour) {
  pr::Keymap keymap = pr::Keymap::factory_default("S1");
  while (keymap.layers.size() < kLayers) {
    const auto index = static_cast<std::uint8_t>(keymap.layers.size());
    keymap.layers.push_back(pr::Layer::new_empty(index, "App Layer " + std::to_string(index)));
  }
  const char* keys[2] = {"b", "c"};
  for (auto& layer : keymap.layers) {
    for (std::size_t p = 0; p < layer.bindings.size(); ++p) {
      layer.bindings[p].chain =
          pr::ActionChain{{}, pr::Action::Keycode{keys[(p + flavour) % 2], {flavour ? "ctrl" : "alt", "shift"}}, {}};
    }
  }
  for (std::size_t m = 0; m < kMacros; ++m) {
    pr::MacroDefinition macro;
    macro.id = "macro-" + std::to_string(m);
    for (std::size_t s = 0; s < kMacroSteps; ++s) {
      macro.steps.push_back(pr::MacroStep{keys[(s + flavour) % 2], {"ctrl"}, 10});
    }
    keymap.macros.push_back(std::move(macro));
  }
  return keymap;
}

json::Value layer_rules(std::size_t count) {
  pr::LayerRulesDocument document = pr::LayerRulesDocument::with_default_groups();
  for (std::size_t n = 0; n < count; ++n) {
    document.rules.push_back(
        pr::LayerRule{pr::AppSelector::exact("com.example.app" + std::to_string(n)), static_cast<std::uint8_t>(n % 8)});
  }
  return document.to_value();
}

// The canonical value of each section, in catalogue order, as the handlers write them.
json::Value document_of(const ps::SectionList& sections, const std::vector<json::Value>& values) {
  json::Value document = json::Value::object({{"schema_version", 1}});
  for (std::size_t n = 0; n < sections.size(); ++n) {
    auto canonical = sections[n].handler->canonicalize(values[n]);
    if (!canonical) {
      std::fprintf(stderr, "%s: %s\n", sections[n].key.c_str(), canonical.error().c_str());
      std::exit(1);
    }
    document.set(sections[n].key, std::move(*canonical));
  }
  return document;
}

struct Scope {
  ps::SectionList sections;
  json::Value local, base, remote;
  std::string local_text, base_text, remote_text;
};

struct Rig {
  scrivanta::testing::TempDir dir;
  Scope account, device;
};
Rig* rig = nullptr;

std::vector<double> samples[2];  // milliseconds: [0] the document work, [1] the text reading

std::vector<json::Value> fresh_values(const ps::SectionList& sections) {
  std::vector<json::Value> values;
  for (const ps::SyncSection& section : sections) values.push_back(section.handler->fresh_value().value());
  return values;
}

void fill_texts(Scope& scope) {
  scope.local_text = json::to_text(scope.local);
  scope.base_text = json::to_text(scope.base);
  scope.remote_text = json::to_text(scope.remote);
}

bool set_up() {
  rig = new Rig;
  // Only the handlers' pure parts run here; the owners are never reached.
  rig->account.sections = ps::account_sections(ps::AccountSectionParts{nullptr, nullptr, nullptr, rig->dir.path()});
  rig->device.sections = ps::device_sections(ps::DeviceSectionParts{}, "S1");

  // Account: the consent changed here since the last sync, the account's copy unchanged.
  std::vector<json::Value> account = fresh_values(rig->account.sections);
  rig->account.base = document_of(rig->account.sections, account);
  rig->account.remote = rig->account.base;
  account[0] = json::Value::object({{"crash_reports", true}, {"usage_telemetry", true}});
  rig->account.local = document_of(rig->account.sections, account);

  // Keyboard: the layer rules changed here, the keymap changed on the account.
  std::vector<json::Value> device = fresh_values(rig->device.sections);
  device[0] = ps::keymap_to_value(full_keymap(0)).value();
  device[2] = layer_rules(kLayerRules);
  rig->device.base = document_of(rig->device.sections, device);
  device[0] = ps::keymap_to_value(full_keymap(1)).value();
  rig->device.remote = document_of(rig->device.sections, device);
  device[0] = ps::keymap_to_value(full_keymap(0)).value();
  device[2] = layer_rules(kLayerRules + 1);
  rig->device.local = document_of(rig->device.sections, device);

  fill_texts(rig->account);
  fill_texts(rig->device);
  return true;
}

// What a pass reads before its document work: each section's local value (the snapshot) and the
// account's copy as the text reader gave it. They are fresh values the pass owns.
struct Inputs {
  std::vector<json::Value> snapshots;
  json::Value pulled;
};

Inputs inputs_of(const Scope& scope) {
  Inputs inputs;
  for (const ps::SyncSection& section : scope.sections) inputs.snapshots.push_back(scope.local[section.key]);
  inputs.pulled = scope.remote;
  return inputs;
}

// Returns false when a step failed or the merge did not come out as the set-up intends.
bool document_work(const Scope& scope, Inputs inputs) {
  json::Value local = json::Value::object({{"schema_version", 1}});
  for (std::size_t n = 0; n < scope.sections.size(); ++n) {
    local.set(scope.sections[n].key, pc::strip_null_members(std::move(inputs.snapshots[n])));
  }
  auto base = ps::canonicalize_document(scope.base, scope.sections, ps::Leniency::lenient);
  if (!base) return false;
  json::Value received = pc::strip_null_members(std::move(inputs.pulled));
  if (ps::check_server_schema(received)) return false;
  auto remote = ps::canonicalize_document(received, scope.sections, ps::Leniency::strict);
  if (!remote) return false;
  auto merge = pc::user_settings::three_way_merge(*base, local, *remote);
  if (!merge.conflicts.empty() || merge.merged == *remote) return false;
  json::Value patch = pc::user_settings::merge_patch(received, merge.merged);
  benchmark::DoNotOptimize(patch);
  return patch.as_object() && !patch.as_object()->empty();
}

bool read_texts(const Scope& scope) {
  for (const std::string* text : {&scope.local_text, &scope.base_text, &scope.remote_text}) {
    auto value = json::parse(*text);
    if (!value) return false;
    benchmark::DoNotOptimize(value);
  }
  return true;
}

void record(benchmark::State& state, std::vector<double>& out, std::chrono::steady_clock::time_point start, bool ok) {
  out.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  if (!ok) state.SkipWithError("a step failed");
}

void BM_PassDocumentWork(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Inputs account = inputs_of(rig->account);
    Inputs device = inputs_of(rig->device);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    const bool ok = document_work(rig->account, std::move(account)) && document_work(rig->device, std::move(device));
    record(state, samples[0], start, ok);
    if (!ok) return;
  }
}

void BM_ReadDocumentsFromText(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = read_texts(rig->account) && read_texts(rig->device);
    record(state, samples[1], start, ok);
    if (!ok) return;
  }
}

BENCHMARK(BM_PassDocumentWork)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ReadDocumentsFromText)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!set_up()) return 1;
  const std::size_t bytes = rig->account.local_text.size() + rig->account.base_text.size() +
                            rig->account.remote_text.size() + rig->device.local_text.size() +
                            rig->device.base_text.size() + rig->device.remote_text.size();
  std::printf("documents: %zu bytes of text over both scopes\n", bytes);
  benchmark::RunSpecifiedBenchmarks();
  const double work = median(samples[0]);
  const double read = median(samples[1]);
  // A row the filter left out has no samples, and then there is no ratio to check.
  const bool measured = work > 0 && read > 0;
  const double ratio = measured ? work / read : 0.0;
  std::printf("\nmedian (ms): document work %.3f, reading from text %.3f, ratio %.2f (goal: at most 3%s%s)\n", work,
              read, ratio, measured ? ": " : "", measured ? scrivanta::bench::goal(ratio <= 3) : "");
  benchmark::Shutdown();
  return scrivanta::bench::goals_exit_code();
}
