// keymap.set of a full keymap (every layer the keyboard has, each holding as many changed keys as
// a layer can take, and every macro the keymap can hold with the keyboard's most steps) through
// the real service, to the developer keyboard (SCRIVANTA_FAKE_DEVICE) and to the keyboard
// simulated below libusb by umockdev, each beside keymap.get of the same keymap in the same run.
// Every set changes the keymap (two full keymaps take turns), so each one writes the keyboard,
// the cache, keymap.json and its history. The summary prints the medians and each keyboard's
// set / get ratio.
//
// A third row per keyboard takes this computer's copy alone: a copy of that keyboard's device
// folder as the service left it (the same keymap.json, the same history) is saved through the
// store the service saves with, alternating the two keymaps the service last wrote (its own set
// answers), so each save reads the stored keymap, appends it to the history and replaces the file
// exactly as one keymap.set does. The summary then prints set / (set - host copy): how much
// longer a set takes than it would without the host copy and history write.
//
// The wall time of a set is mostly waiting for the disk, so the summary also prints the CPU the
// service spent per get and per set (its threads' run time, read from /proc around each row) and
// the host copy's durability share apart from the rest: the time inside fsync and rename (this
// program wraps both, so the store it saves through is timed as it runs) and their counts per save.
// The bench exits with 1 when the developer keyboard's set / get ratio of the service's CPU misses
// its target (at most 1.5), read in interleaved rounds of gets and sets after the rows. On the simulated keyboard the
// service's CPU per set is not the service's code: umockdev's preload, loaded into the service, forwards each usbfs
// call of every transfer over a Unix socket to the simulation in this program (most of the service's samples then lie
// in the kernel's socket wake-ups, hundreds of times what the call costs on a real node), and it does so on the
// service's own threads, where no reading of /proc can tell it apart; its ratio is printed without a goal.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bench_stats.hpp"
#include "process_cpu.hpp"
#include "scrivanta/platform/stores/device_storage.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/protocol/keymap/keymap.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/uds_connection.hpp"
#include "scrivanta/testing/usb_service_session.hpp"

// The durability calls of this process, timed: the store saves through these wrappers.
namespace durability {
std::atomic<std::uint64_t> fsyncs{0};
std::atomic<std::uint64_t> renames{0};
std::atomic<std::uint64_t> fsync_ns{0};
std::atomic<std::uint64_t> rename_ns{0};

std::uint64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec);
}

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
}  // namespace durability

extern "C" int fsync(int fd) {
  static const auto real = durability::next<int (*)(int)>("fsync");
  const std::uint64_t start = durability::now_ns();
  const int rc = real(fd);
  durability::fsync_ns += durability::now_ns() - start;
  ++durability::fsyncs;
  return rc;
}

extern "C" int rename(const char* from, const char* to) {
  static const auto real = durability::next<int (*)(const char*, const char*)>("rename");
  const std::uint64_t start = durability::now_ns();
  const int rc = real(from, to);
  durability::rename_ns += durability::now_ns() - start;
  ++durability::renames;
  return rc;
}

namespace {

using scrivanta::bench::median;

// The run time of every thread of process `pid` so far, in milliseconds (0 when unreadable).
double process_cpu_ms(pid_t pid) { return static_cast<double>(scrivanta::bench::cpu_ns_of_process(pid)) / 1e6; }

double own_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Per call of a row: the service's CPU, or for the host copy this process's CPU and the time and
// number of its fsync and rename calls.
struct RowCost {
  double cpu_ms = 0;
  double fsync_ms = 0;
  double rename_ms = 0;
  double fsyncs = 0;
  double renames = 0;
};
std::map<std::string, RowCost> costs;  // "<keyboard> <method>" or "<keyboard> host copy"

[[maybe_unused]] const bool kPreloaded = (scrivanta::testing::run_under_umockdev_preload(), true);

namespace json = scrivanta::protocol::json;
namespace pr = scrivanta::protocol;
namespace ds = scrivanta::platform::device_storage;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using scrivanta::testing::rpc_request;

constexpr std::uint64_t kKeymapBits =
    (std::uint64_t{1} << 16) | (std::uint64_t{1} << 17) | (std::uint64_t{1} << 18) | (std::uint64_t{1} << 60);
// The simulated keyboard's limits: layers, steps per macro, changed keys a layer holds.
constexpr std::uint8_t kLayers = 8;
constexpr std::uint8_t kMacroSteps = 4;
constexpr std::size_t kChangedPerLayer = 60;
constexpr std::size_t kMacros = 256;  // the keymap model's most

// A full keymap for `device_id`; `flavour` picks one of two that differ in every changed key.
pr::Keymap full_keymap(const std::string& device_id, int flavour) {
  pr::Keymap keymap = pr::Keymap::factory_default(device_id);
  while (keymap.layers.size() < kLayers) {
    const auto index = static_cast<std::uint8_t>(keymap.layers.size());
    keymap.layers.push_back(pr::Layer::new_empty(index, "App Layer " + std::to_string(index)));
  }
  const char* keys[2] = {"b", "c"};
  for (auto& layer : keymap.layers) {
    for (std::size_t p = 0; p < kChangedPerLayer && p < layer.bindings.size(); ++p) {
      layer.bindings[p].chain =
          pr::ActionChain{{}, pr::Action::Keycode{keys[(p + flavour) % 2], {flavour ? "ctrl" : "alt"}}, {}};
    }
  }
  for (std::size_t m = 0; m < kMacros; ++m) {
    pr::MacroDefinition macro;
    macro.id = "macro-" + std::to_string(m);
    for (std::uint8_t s = 0; s < kMacroSteps; ++s) macro.steps.push_back(pr::MacroStep{keys[flavour], {}, 10});
    keymap.macros.push_back(std::move(macro));
  }
  return keymap;
}

struct Rig {
  scrivanta::testing::UsbServiceSession session{"kmbench"};
  std::unique_ptr<scrivanta::testing::UdsConnection> connection;
  std::map<std::string, std::string> ids;  // "developer" / "simulated" -> device id
};

std::unique_ptr<Rig> rig;
std::map<std::string, std::vector<double>> samples;  // "<keyboard> <method>" -> milliseconds
std::map<std::string, std::string> set_answers[2];   // keyboard -> the last keymap.set answer of each turn
std::map<std::string, int> last_set_turn;            // keyboard -> the turn of its last keymap.set

std::string call(const std::string& method, const std::string& params) {
  return rig->connection->call(rpc_request(1, method, params), 120s);
}

void bench_method(benchmark::State& state, std::string keyboard, std::string method) {
  const std::string& id = rig->ids.at(keyboard);
  const std::string keymaps[2] = {json::to_text(full_keymap(id, 0).to_value()),
                                  json::to_text(full_keymap(id, 1).to_value())};
  const std::string get_params = R"({"device_id":")" + id + R"("})";
  auto& out = samples[keyboard + " " + method];
  // Counted across the runs of a row, so that every set replaces the other keymap.
  static std::map<std::string, int> turns;
  int& turn = turns[keyboard + " " + method];
  const double cpu_before = process_cpu_ms(rig->session.service().pid());
  std::size_t calls = 0;
  for (auto _ : state) {
    const std::string params =
        method == "keymap.get" ? get_params : R"({"device_id":")" + id + R"(","keymap":)" + keymaps[turn++ % 2] + "}";
    const auto start = std::chrono::steady_clock::now();
    const std::string answer = call(method, params);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (answer.find("\"result\"") == std::string::npos) {
      state.SkipWithError(("no result: " + answer.substr(0, 300)).c_str());
      return;
    }
    out.push_back(ms);
    ++calls;
    if (method == "keymap.set") {
      set_answers[(turn - 1) % 2][keyboard] = answer;
      last_set_turn[keyboard] = (turn - 1) % 2;
    }
  }
  // The last run of the row counts (the earlier ones only find the iteration count).
  if (calls > 0) {
    costs[keyboard + " " + method].cpu_ms = (process_cpu_ms(rig->session.service().pid()) - cpu_before) / calls;
  }
}

// The keymap a keymap.set answer carries: what the service wrote to the keyboard and saved.
std::optional<pr::Keymap> answered_keymap(const std::string& answer) {
  auto value = json::parse(answer);
  if (!value) return std::nullopt;
  auto keymap = pr::Keymap::from_value((*value)["result"]["keymap"]);
  if (!keymap) return std::nullopt;
  return std::move(*keymap);
}

// Copies the keyboard's device folder (keymap.json and history/keymap.jsonl) as the service left it.
bool copy_device_folder(const fs::path& from_root, const fs::path& to_root, const std::string& dir) {
  auto from = ds::device_dir_path(from_root, dir);
  auto to = ds::device_dir_path(to_root, dir);
  if (!from || !to) return false;
  std::error_code ec;
  fs::create_directories(to->parent_path(), ec);
  fs::copy(*from, *to, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  return !ec && fs::exists(*to / "keymap.json") && fs::exists(*to / "history" / "keymap.jsonl");
}

void bench_host_copy(benchmark::State& state, std::string keyboard) {
  const std::string& id = rig->ids.at(keyboard);
  // A turn the set row never reached (a slow keyboard may take a single set) saves the keymap
  // that turn would have sent.
  std::optional<pr::Keymap> keymaps[2];
  for (int t = 0; t < 2; ++t) {
    auto answer = set_answers[t].find(keyboard);
    keymaps[t] = answer != set_answers[t].end() ? answered_keymap(answer->second) : full_keymap(id, t);
  }
  if (!keymaps[0] || !keymaps[1] || !last_set_turn.contains(keyboard)) {
    state.SkipWithError("the keymap.set row left no answered keymap");
    return;
  }
  auto dir = ds::checked_device_dir_name(id);
  scrivanta::testing::TempDir root;
  if (!dir || !copy_device_folder(rig->session.home.config(), root.path(), *dir)) {
    state.SkipWithError("the service's device folder could not be copied");
    return;
  }
  scrivanta::runtime::Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
  ds::DeviceStorage store(root.path());
  auto& out = samples[keyboard + " host copy"];
  // The copied keymap.json holds the keymap of the last set, so the first save writes the other.
  int turn = last_set_turn[keyboard] + 1;
  const double cpu_before = own_cpu_ms();
  const std::uint64_t fsyncs = durability::fsyncs, renames = durability::renames;
  const std::uint64_t fsync_ns = durability::fsync_ns, rename_ns = durability::rename_ns;
  std::size_t saves = 0;
  for (auto _ : state) {
    const pr::Keymap& keymap = *keymaps[turn++ % 2];
    const auto start = std::chrono::steady_clock::now();
    auto saved = runtime.block_on(store.save_keymap(*dir, keymap, "keymap.set"));
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!saved || !*saved || !std::holds_alternative<scrivanta::platform::persistence::Saved>(**saved)) {
      state.SkipWithError("the host copy was not saved");
      return;
    }
    out.push_back(ms);
    ++saves;
  }
  if (saves > 0) {
    const double n = static_cast<double>(saves);
    costs[keyboard + " host copy"] = {
        (own_cpu_ms() - cpu_before) / n, static_cast<double>(durability::fsync_ns - fsync_ns) / 1e6 / n,
        static_cast<double>(durability::rename_ns - rename_ns) / 1e6 / n,
        static_cast<double>(durability::fsyncs - fsyncs) / n, static_cast<double>(durability::renames - renames) / n};
  }
}

// The service's CPU per keymap.get and per keymap.set of `keyboard` in rounds: a batch of each back
// to back, the one that goes first changing from round to round, and their ratio within the round,
// so that the two meet the same machine (rows run seconds apart, and a busy machine's load comes
// and goes between them). Empty when a call had no result.
struct CpuRounds {
  std::vector<double> get, set, ratio;
};
std::optional<CpuRounds> cpu_rounds(const std::string& keyboard, int rounds, int batch) {
  const std::string& id = rig->ids.at(keyboard);
  const std::string keymaps[2] = {json::to_text(full_keymap(id, 0).to_value()),
                                  json::to_text(full_keymap(id, 1).to_value())};
  const std::string get_params = R"({"device_id":")" + id + R"("})";
  const pid_t service = rig->session.service().pid();
  int turn = 0;
  const auto cpu_per_call = [&](const std::string& method) -> std::optional<double> {
    const double before = process_cpu_ms(service);
    for (int i = 0; i < batch; ++i) {
      const std::string params =
          method == "keymap.get" ? get_params : R"({"device_id":")" + id + R"(","keymap":)" + keymaps[turn++ % 2] + "}";
      if (call(method, params).find("\"result\"") == std::string::npos) return std::nullopt;
    }
    return (process_cpu_ms(service) - before) / batch;
  };
  CpuRounds out;
  for (int round = 0; round < rounds; ++round) {
    std::optional<double> get, set;
    if (round % 2 == 0) {
      get = cpu_per_call("keymap.get");
      set = cpu_per_call("keymap.set");
    } else {
      set = cpu_per_call("keymap.set");
      get = cpu_per_call("keymap.get");
    }
    if (!get || !set || *get <= 0) return std::nullopt;
    out.get.push_back(*get);
    out.set.push_back(*set);
    out.ratio.push_back(*set / *get);
  }
  return out;
}

bool start_rig() {
  rig = std::make_unique<Rig>();
  auto& session = rig->session;
  session.home.set("SCRIVANTA_FAKE_DEVICE", "1");
  session.keyboard.configure([](scrivanta::testing::SimKeyboard::State& s) {
    s.firmware_capabilities = kKeymapBits;
    s.hold_keymap(kLayers);
    s.limits.macro_max_steps = kMacroSteps;
  });
  if (auto started = session.start(); !started) {
    std::fprintf(stderr, "the service did not start: %s\n", started.message());
    return false;
  }
  session.keyboard.plug({.serial = "KB-0042"}, scrivanta::testing::Announce::Yes);
  rig->connection = std::make_unique<scrivanta::testing::UdsConnection>(session.home.socket());
  call("system.handshake", R"({"client_version":"1.0.1","client_kind":"plexoctl"})");
  const bool listed = scrivanta::testing::eventually(
      [] {
        auto answer = json::parse(call("devices.list", "null"));
        if (!answer) return false;
        const json::Array* devices = (*answer)["result"]["devices"].as_array();
        if (!devices) return false;
        for (const json::Value& d : *devices) {
          const std::string id = d["device_id"].as_string() ? *d["device_id"].as_string() : "";
          const std::string serial = d["serial"].as_string() ? *d["serial"].as_string() : "";
          rig->ids[serial == "KB-0042" ? "simulated" : "developer"] = id;
        }
        return rig->ids.size() == 2;
      },
      60s);
  if (!listed) {
    std::fprintf(stderr, "the two keyboards did not register\n%s\n", rig->session.home.log_text().c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!start_rig()) {
    rig.reset();
    return 1;
  }
  for (const std::string keyboard : {"developer", "simulated"}) {
    for (const std::string method : {"keymap.get", "keymap.set"}) {
      benchmark::RegisterBenchmark((keyboard + "/" + method).c_str(),
                                   [=](benchmark::State& s) { bench_method(s, keyboard, method); })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
    benchmark::RegisterBenchmark((keyboard + "/host-copy").c_str(),
                                 [=](benchmark::State& s) { bench_host_copy(s, keyboard); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  // keymap.get of the full keymap: write it once first, so both methods carry the same keymap.
  for (const auto& [keyboard, id] : rig->ids) {
    call("keymap.set",
         R"({"device_id":")" + id + R"(","keymap":)" + json::to_text(full_keymap(id, 1).to_value()) + "}");
  }
  benchmark::RunSpecifiedBenchmarks();
  std::printf(
      "\nmedian per call (ms), keymap.set / keymap.get, and keymap.set / (keymap.set - host copy and history):\n");
  for (const std::string keyboard : {"developer", "simulated"}) {
    const double get = median(samples[keyboard + " keymap.get"]);
    const double set = median(samples[keyboard + " keymap.set"]);
    const double copy = median(samples[keyboard + " host copy"]);
    std::printf("  %-10s get %8.3f  set %8.3f  ratio %6.2f  host copy %8.3f  set/(set-copy) %6.2f\n", keyboard.c_str(),
                get, set, get > 0 ? set / get : 0.0, copy, set > copy ? set / (set - copy) : 0.0);
  }
  std::printf("\nCPU per call (ms) and the host copy's durability share (ms per save):\n");
  for (const std::string keyboard : {"developer", "simulated"}) {
    const RowCost& get = costs[keyboard + " keymap.get"];
    const RowCost& set = costs[keyboard + " keymap.set"];
    const RowCost& copy = costs[keyboard + " host copy"];
    const double copy_wall = median(samples[keyboard + " host copy"]);
    const double durable = copy.fsync_ms + copy.rename_ms;
    // A row the filter left out measured nothing and has no ratio to check.
    const double ratio = get.cpu_ms > 0 ? set.cpu_ms / get.cpu_ms : 0.0;
    std::printf("  %-10s service CPU get %7.3f  set %7.3f  ratio %6.2f%s\n", keyboard.c_str(), get.cpu_ms, set.cpu_ms,
                ratio,
                keyboard == "developer" ? " (the rows'; the target is read in rounds below)"
                                        : " (no target: the set's CPU is umockdev forwarding each usbfs call)");
    std::printf(
        "  %-10s host copy %7.3f: fsync %7.3f (%.1f per save)  rename %7.3f (%.1f per save)  rest %7.3f  CPU %7.3f\n",
        "", copy_wall, copy.fsync_ms, copy.fsyncs, copy.rename_ms, copy.renames,
        copy_wall > durable ? copy_wall - durable : 0.0, copy.cpu_ms);
  }
  // A filter that left the developer keyboard's rows out leaves its goal unread.
  if (costs["developer keymap.get"].cpu_ms > 0) {
    constexpr int kRounds = 7;
    constexpr int kBatch = 5;
    if (auto rounds = cpu_rounds("developer", kRounds, kBatch)) {
      const double ratio = median(rounds->ratio);
      std::printf(
          "\ndeveloper keyboard, service CPU per call in %d rounds of %d gets and %d sets each (medians): get %7.3f  "
          "set %7.3f  ratio %6.2f (target <= 1.5: %s)\n",
          kRounds, kBatch, kBatch, median(rounds->get), median(rounds->set), ratio,
          scrivanta::bench::goal(ratio <= 1.5));
    } else {
      std::printf("\ndeveloper keyboard: a call of the rounds had no result (target <= 1.5: %s)\n",
                  scrivanta::bench::goal(false));
    }
  }
  benchmark::Shutdown();
  rig.reset();
  return scrivanta::bench::goals_exit_code();
}
