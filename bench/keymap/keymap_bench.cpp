// keymap.set of a full keymap (every layer the keyboard has, each holding as many changed keys as
// a layer can take, and every macro the keymap can hold with the keyboard's most steps) through
// the real service, to the developer keyboard (SCRIVANTA_FAKE_DEVICE) and to the keyboard
// simulated below libusb by umockdev, each beside keymap.get of the same keymap in the same run.
// Every set changes the keymap (two full keymaps take turns), so each one writes the keyboard,
// the cache, keymap.json and its history. The summary prints the medians and each keyboard's
// set / get ratio.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/protocol/keymap.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/service_process.hpp"
#include "scrivanta/testing/sim_keyboard.hpp"
#include "scrivanta/testing/uds_connection.hpp"
#include "scrivanta/testing/umockdev_sim_keyboard.hpp"
#include "scrivanta/testing/umockdev_usb.hpp"

namespace {

[[maybe_unused]] const bool kPreloaded = (scrivanta::testing::run_under_umockdev_preload(), true);

namespace json = scrivanta::protocol::json;
namespace pr = scrivanta::protocol;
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
  std::unique_ptr<scrivanta::testing::UmockdevTestbed> bed;
  std::unique_ptr<scrivanta::testing::ServiceHome> home;
  std::unique_ptr<scrivanta::testing::ServiceProcess> service;
  scrivanta::testing::SimKeyboard keyboard;
  std::shared_ptr<scrivanta::testing::UmockdevUsbDevice> usb;
  std::shared_ptr<scrivanta::testing::UmockdevSimKeyboard> far_end;
  std::unique_ptr<scrivanta::testing::UdsConnection> connection;
  std::map<std::string, std::string> ids;  // "developer" / "simulated" -> device id
};

Rig* rig = nullptr;
std::map<std::string, std::vector<double>> samples;  // "<keyboard> <method>" -> milliseconds

std::string call(const std::string& method, const std::string& params) {
  return rig->connection->call(rpc_request(1, method, params), 120s);
}

void bench_method(benchmark::State& state, std::string keyboard, std::string method) {
  const std::string& id = rig->ids.at(keyboard);
  const std::string keymaps[2] = {json::to_text(full_keymap(id, 0).to_value()),
                                  json::to_text(full_keymap(id, 1).to_value())};
  const std::string get_params = R"({"device_id":")" + id + R"("})";
  auto& out = samples[keyboard + " " + method];
  int turn = 0;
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
  }
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool start_rig() {
  rig = new Rig;
  rig->bed = std::make_unique<scrivanta::testing::UmockdevTestbed>();
  rig->home = std::make_unique<scrivanta::testing::ServiceHome>("kmbench");
  for (const char* name : {"LD_PRELOAD", "UMOCKDEV_DIR"}) {
    if (const char* value = std::getenv(name)) rig->home->set(name, value);
  }
  rig->home->set("SCRIVANTA_FAKE_DEVICE", "1");
  rig->keyboard.configure([](scrivanta::testing::SimKeyboard::State& s) {
    s.firmware_capabilities = kKeymapBits;
    s.hold_keymap(kLayers);
    s.limits.macro_max_steps = kMacroSteps;
  });
  rig->service = std::make_unique<scrivanta::testing::ServiceProcess>(*rig->home, std::vector<std::string>{});
  if (!rig->service->wait_until_up()) {
    std::fprintf(stderr, "the service did not start: %s\n", rig->service->err().c_str());
    return false;
  }
  rig->usb = rig->bed->add_usb_device({.serial = "KB-0042"});
  rig->far_end = scrivanta::testing::UmockdevSimKeyboard::attach(*rig->usb, rig->keyboard);
  rig->bed->announce_added(*rig->usb);
  rig->connection = std::make_unique<scrivanta::testing::UdsConnection>(rig->home->socket());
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
    std::fprintf(stderr, "the two keyboards did not register\n%s\n", rig->home->log_text().c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!start_rig()) return 1;
  for (const std::string keyboard : {"developer", "simulated"}) {
    for (const std::string method : {"keymap.get", "keymap.set"}) {
      benchmark::RegisterBenchmark((keyboard + "/" + method).c_str(),
                                   [=](benchmark::State& s) { bench_method(s, keyboard, method); })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  // keymap.get of the full keymap: write it once first, so both methods carry the same keymap.
  for (const auto& [keyboard, id] : rig->ids) {
    call("keymap.set",
         R"({"device_id":")" + id + R"(","keymap":)" + json::to_text(full_keymap(id, 1).to_value()) + "}");
  }
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\nmedian per call (ms) and keymap.set / keymap.get:\n");
  for (const std::string keyboard : {"developer", "simulated"}) {
    const double get = median(samples[keyboard + " keymap.get"]);
    const double set = median(samples[keyboard + " keymap.set"]);
    std::printf("  %-10s get %8.3f  set %8.3f  ratio %6.2f\n", keyboard.c_str(), get, set, get > 0 ? set / get : 0.0);
  }
  benchmark::Shutdown();
  return 0;
}
