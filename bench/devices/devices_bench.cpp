// devices.list through the real dispatcher over the real Unix socket against the developer
// keyboard in a real device manager, device.diag against a simulated keyboard behind the real
// keyboard driver (the developer keyboard keeps no diagnostics counters, so asking it would time a
// refusal), and device.state.get against a simulated drafting device behind the real drafting
// driver (the keyboard has no drafting-class surface), each beside system.version in the same run
// (the dispatcher's own floor). Every call must answer with a result: an error answer fails its
// row. The summary after the benchmark table prints each method's median call, its ratio to
// system.version (target <= 3x), taken in rounds against the floor timed just before it, and the
// median and p99 of 64 clients calling at once. The bench exits with 1 when a row had an error
// answer or a method's ratio misses its target.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_stats.hpp"
#include "scrivanta/drafting_driver/drafting_session.hpp"
#include "scrivanta/ipc_server/device_registration.hpp"
#include "scrivanta/korrin_driver/korrin_family_surface.hpp"
#include "scrivanta/korrin_driver/korrin_session.hpp"
#include "scrivanta/korrin_host_core/actor.hpp"
#include "scrivanta/korrin_wire/codec.hpp"
#include "scrivanta/korrin_wire/endpoints.hpp"
#include "scrivanta/plexod/devices/dev_keyboard.hpp"
#include "scrivanta/plexod/service.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/testing/server_harness.hpp"
#include "scrivanta/testing/sim_drafting.hpp"
#include "scrivanta/testing/sim_keyboard.hpp"
#include "scrivanta/testing/sim_keyboard_channel.hpp"
#include "scrivanta/testing/uds_connection.hpp"

namespace {

using scrivanta::bench::percentile_of_sorted;

namespace dd = scrivanta::device_driver;
namespace ipc = scrivanta::ipc_server;
using scrivanta::testing::ServerHarness;
using scrivanta::testing::UdsConnection;

struct Method {
  std::string name;
  std::string request;
  // A piece of the answer that shows the call went the whole way.
  std::string expect;
};

std::vector<Method> methods;

// The simulated drafting device with its session, kept while the server runs.
struct Drafting {
  static constexpr std::string_view kDeviceId = "wendal:W-1";
  static constexpr std::uint64_t kDeviceStateBit = std::uint64_t{1} << 3;
  scrivanta::testing::SimDrafting device;
  std::unique_ptr<scrivanta::testing::SimKeyboardChannel> channel;
  std::optional<korrin::host::ActorHandle> actor;
  std::shared_ptr<scrivanta::drafting_driver::DraftingSession> session;
};
std::unique_ptr<Drafting> drafting;

bool register_drafting(dd::DeviceManager& manager, scrivanta::runtime::Runtime& rt) {
  drafting = std::make_unique<Drafting>();
  auto [link, far_end] = scrivanta::testing::SimKeyboardChannel::start(rt.executor(), drafting->device.handler());
  drafting->channel = std::move(far_end);
  drafting->actor.emplace(korrin::host::start_actor(rt.executor(), std::move(link), {}));
  drafting->session =
      scrivanta::drafting_driver::new_drafting_session(scrivanta::drafting_driver::DraftingSessionOptions{
          "wendal:usb:39b6:0021:W-1", dd::DeviceFamily::wendal, *drafting->actor, "W-1", nullptr, dd::Transport::Usb});
  drafting->session->set_capability_bits(Drafting::kDeviceStateBit);
  auto registered = rt.block_on(manager.register_session(drafting->session));
  return registered.has_value();
}

// The simulated keyboard with its session, kept while the server runs. It answers every
// diagnostics request with the same counters.
struct Keyboard {
  scrivanta::testing::SimKeyboard device;
  std::unique_ptr<scrivanta::testing::SimKeyboardChannel> channel;
  std::optional<korrin::host::ActorHandle> actor;
  std::shared_ptr<scrivanta::korrin_driver::KorrinSession> session;
};
std::unique_ptr<Keyboard> keyboard;

// The simulated keyboard's device id once it is registered; empty when it is not.
std::string register_diag_keyboard(dd::DeviceManager& manager, scrivanta::runtime::Runtime& rt) {
  namespace kw = korrin::wire;
  keyboard = std::make_unique<Keyboard>();
  kw::DiagResponse counters{};
  counters.uptime_seconds = 3600;
  counters.battery_rsoc = 55;
  std::array<std::uint8_t, kw::kPayloadBufferSize> buffer{};
  auto encoded = kw::encode(counters, buffer);
  if (!encoded) return {};
  keyboard->device.script(
      kw::kPrimaryNode, kw::wire_id(kw::PrimaryEndpoint::Diag), {},
      {scrivanta::testing::SimKeyboard::Action::Raw, 0, std::vector<std::uint8_t>(encoded->begin(), encoded->end())});
  auto [link, far_end] = scrivanta::testing::SimKeyboardChannel::start(rt.executor(), keyboard->device);
  keyboard->channel = std::move(far_end);
  keyboard->actor.emplace(korrin::host::start_actor(rt.executor(), std::move(link), {}));
  keyboard->session = scrivanta::korrin_driver::KorrinSession::usb("39b6:0041:KB-DIAG", *keyboard->actor);
  auto registered = rt.block_on(manager.register_session(keyboard->session));
  return registered ? registered->device_id : std::string();
}

// The developer keyboard's device id once it is registered; empty when it is not.
boost::asio::awaitable<std::string> register_keyboard(std::shared_ptr<dd::DeviceManager> manager) {
  auto snapshot = co_await scrivanta::plexod::devices::register_dev_keyboard(std::move(manager), true);
  co_return snapshot ? snapshot->device_id : std::string();
}

std::unique_ptr<ServerHarness> make_server() {
  return std::make_unique<ServerHarness>(
      [](ipc::dispatcher::MethodRouter& router, scrivanta::runtime::Runtime& rt) {
        dd::ManagerOptions options;
        options.executor = rt.executor();
        options.family_surface = scrivanta::korrin_driver::korrin_family;
        auto manager = dd::DeviceManager::create(std::move(options));
        auto registered = rt.block_on(register_keyboard(manager));
        if (!registered || registered->empty()) {
          std::fprintf(stderr, "the developer keyboard did not register\n");
          std::exit(1);
        }
        if (!register_drafting(*manager, rt)) {
          std::fprintf(stderr, "the simulated drafting device did not register\n");
          std::exit(1);
        }
        const std::string diag_id = register_diag_keyboard(*manager, rt);
        if (diag_id.empty()) {
          std::fprintf(stderr, "the simulated keyboard did not register\n");
          std::exit(1);
        }
        ipc::dispatcher::register_device_methods(
            ipc::devices::device_method_handlers_new(manager,
                                                     std::make_shared<ipc::subscription::SubscriptionRegistry>()),
            router, {});
        const std::string id = *registered;
        methods.push_back({"system.version", scrivanta::testing::rpc_request(1, "system.version"), "daemon_version"});
        methods.push_back({"devices.list", scrivanta::testing::rpc_request(1, "devices.list"), id});
        methods.push_back({"device.diag", scrivanta::testing::rpc_request(1, "device.diag", "[\"" + diag_id + "\"]"),
                           "\"uptime_seconds\":3600"});
        methods.push_back(
            {"device.state.get",
             scrivanta::testing::rpc_request(1, "device.state.get", "[\"" + std::string(Drafting::kDeviceId) + "\"]"),
             "\"result\":{\"state\":{"});
      },
      // The loops wait for work as the service's do: a loop a client or a device calls
      // back-to-back polls a while before it sleeps. Without it every hop between the
      // connection's loop, the device's actor and its link paid for the wake-up of an idle
      // thread, which the service never pays while it has a CPU to spare.
      scrivanta::testing::ServerHarnessOptions{.poll_before_sleep = scrivanta::plexod::kLoopPollBeforeSleep,
                                               .poll_while = scrivanta::plexod::kLoopPollWhile});
}

ServerHarness* server = nullptr;

// Whether the call answered with a result holding the expected piece; an error answer never
// counts, whatever it says.
bool call(UdsConnection& connection, const Method& method) {
  const std::string answer = connection.call(method.request);
  return answer.find("\"result\":") != std::string::npos && answer.find("\"error\":") == std::string::npos &&
         answer.find(method.expect) != std::string::npos;
}

void BM_Call(benchmark::State& state, std::size_t index) {
  UdsConnection connection(server->socket_path());
  const Method& method = methods[index];
  for (auto _ : state) {
    if (!call(connection, method)) state.SkipWithError("unexpected answer");
  }
}

struct Timed {
  std::vector<double> seconds;  // sorted
  int errors = 0;               // answers that were not the expected result
};

Timed timed_calls(UdsConnection& connection, const Method& method, int calls) {
  Timed timed;
  timed.seconds.reserve(static_cast<std::size_t>(calls));
  for (int i = 0; i < calls; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!call(connection, method)) ++timed.errors;
    timed.seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(timed.seconds.begin(), timed.seconds.end());
  return timed;
}

struct Concurrent {
  double median = 0;
  double p99 = 0;
  double rate = 0;
  int errors = 0;
};

Concurrent concurrent(const Method& method, int clients, int per_client) {
  std::vector<std::vector<double>> per_thread(static_cast<std::size_t>(clients));
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      UdsConnection connection(server->socket_path());
      if (!connection.connected()) {
        errors += per_client;
        return;
      }
      auto& times = per_thread[static_cast<std::size_t>(c)];
      for (int i = 0; i < per_client; ++i) {
        const auto begin = std::chrono::steady_clock::now();
        if (!call(connection, method)) ++errors;
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<double> all;
  for (auto& times : per_thread) all.insert(all.end(), times.begin(), times.end());
  std::sort(all.begin(), all.end());
  return {percentile_of_sorted(all, 0.5), percentile_of_sorted(all, 0.99), static_cast<double>(all.size()) / elapsed,
          errors.load()};
}

// The summary's figures; false when any row had an answer that was not its result.
//
// The floor moves with the machine during a run (a busy or idle neighbour, a CPU's clock), so each
// method is timed in rounds, each batch of its calls right after a batch of system.version on the
// same connection, and its ratio is taken within the round; the summary prints the medians over
// the rounds, and how far the floor itself moved between them.
bool summary() {
  constexpr int kRounds = 9;
  constexpr int kCalls = 600;  // per method and round, the floor's batches as many
  constexpr int kClients = 64;
  constexpr int kPerClient = 300;
  using scrivanta::bench::median;
  bool all_answered = true;
  UdsConnection connection(server->socket_path());
  for (const Method& m : methods) timed_calls(connection, m, 500);  // warm up
  // Per method (system.version's own row holds its batches beside the others): the median call
  // of each round, and its ratio to the floor batch just before it.
  std::vector<std::vector<double>> calls(methods.size()), ratios(methods.size());
  std::vector<int> errors(methods.size(), 0);
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t k = 1; k < methods.size(); ++k) {
      // The methods take turns being first after the round's start.
      const std::size_t i = 1 + (k - 1 + static_cast<std::size_t>(round)) % (methods.size() - 1);
      const Timed floor = timed_calls(connection, methods[0], kCalls);
      const Timed row = timed_calls(connection, methods[i], kCalls);
      errors[0] += floor.errors;
      errors[i] += row.errors;
      const double floor_median = percentile_of_sorted(floor.seconds, 0.5);
      const double row_median = percentile_of_sorted(row.seconds, 0.5);
      calls[0].push_back(floor_median);
      calls[i].push_back(row_median);
      ratios[i].push_back(row_median / floor_median);
    }
  }
  std::printf(
      "\none client, %d rounds; each method's %d calls right after %d of system.version, its ratio taken "
      "within the round; medians over the rounds\n",
      kRounds, kCalls, kCalls);
  for (std::size_t i = 0; i < methods.size(); ++i) {
    std::printf("  %-18s %8.2f us", methods[i].name.c_str(), median(calls[i]) * 1e6);
    if (i == 0) {
      const auto [low, high] = std::minmax_element(calls[0].begin(), calls[0].end());
      std::printf("   (the floor; its batches ranged %.2f-%.2f us over the run)", *low * 1e6, *high * 1e6);
    } else {
      const double ratio = median(ratios[i]);
      std::printf("   %.2fx system.version (target <= 3x: %s)", ratio, scrivanta::bench::goal(ratio <= 3));
    }
    if (errors[i] != 0) std::printf("   FAILED: %d answers were errors", errors[i]);
    std::printf("\n");
    all_answered = all_answered && errors[i] == 0;
  }
  std::printf("\n%d clients at once, %d calls each\n", kClients, kPerClient);
  Concurrent floor_concurrent{};
  for (std::size_t i = 0; i < methods.size(); ++i) {
    const Concurrent c = concurrent(methods[i], kClients, kPerClient);
    if (i == 0) floor_concurrent = c;
    std::printf("  %-18s median %8.2f us  p99 %8.2f us (%.2fx system.version's p99)  %.0f calls/s  %d errors%s\n",
                methods[i].name.c_str(), c.median * 1e6, c.p99 * 1e6,
                floor_concurrent.p99 > 0 ? c.p99 / floor_concurrent.p99 : 0.0, c.rate, c.errors,
                c.errors != 0 ? "   FAILED" : "");
    all_answered = all_answered && c.errors == 0;
  }
  return all_answered;
}

}  // namespace

int main(int argc, char** argv) {
  auto running = make_server();
  server = running.get();
  for (std::size_t i = 0; i < methods.size(); ++i) {
    benchmark::RegisterBenchmark(("BM_Call/" + methods[i].name).c_str(), BM_Call, i);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // DEVICES_BENCH_SUMMARY=0 leaves the summary out (when profiling one benchmark).
  bool answered = true;
  if (const char* wanted = std::getenv("DEVICES_BENCH_SUMMARY"); !wanted || std::string_view(wanted) != "0") {
    answered = summary();
  }
  server = nullptr;
  // The devices' far ends and actors go while the runtime they run on stands.
  drafting.reset();
  keyboard.reset();
  running.reset();
  const int goals = scrivanta::bench::goals_exit_code();
  return answered ? goals : 1;
}
