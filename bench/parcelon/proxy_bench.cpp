// A 64 KiB answer of the cloud API fetched through parcelon.http.request of the real service
// (over its socket, with the real keyring and the cloud stand-in) and the same GET sent straight
// to the stand-in with the platform HTTP client, in the same run (the goal: the proxy within
// twice the direct request). The benchmark row's counters give both mean wall times and their
// ratio. The goal is read after the table on the CPU each road costs, in interleaved rounds: a
// batch of proxied requests and a batch of direct ones, each charged with the CPU time of this
// bench's calling thread and of every process the bench started (the service, the stand-in, the
// keyring and its bus), so that a request's figure is the work its road does and not the
// wake-ups a busy or an idle machine adds to a road of about a millisecond. The bench prints the
// median of the rounds' ratios beside the goal and exits with 1 when it misses it.
//
//   bench_parcelon_proxy --benchmark_min_time=2

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_stats.hpp"
#include "process_cpu.hpp"
#include "scrivanta/platform/http/client.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/testing/cloud_stub.hpp"
#include "scrivanta/testing/keyring_daemon.hpp"
#include "scrivanta/testing/service_process.hpp"
#include "scrivanta/testing/uds_connection.hpp"

namespace {

namespace json = scrivanta::protocol::json;
namespace http = scrivanta::platform::http;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPath = "/api/v2/blob";

struct Rig {
  std::unique_ptr<scrivanta::testing::PrivateKeyring> keyring;
  std::unique_ptr<scrivanta::testing::CloudStub> stub;
  std::unique_ptr<scrivanta::testing::ServiceHome> home;
  std::unique_ptr<scrivanta::testing::ServiceProcess> service;
  std::unique_ptr<scrivanta::testing::UdsConnection> client;
  long long id = 0;

  json::Value call(std::string_view method, std::string_view params) {
    const long long mine = ++id;
    if (!client->send(scrivanta::testing::rpc_request(mine, method, params))) throw std::runtime_error("send");
    while (auto message = client->next(std::chrono::seconds(60))) {
      auto value = json::parse(*message);
      if (value && (*value)["id"] == json::Value(mine)) return std::move(*value);
    }
    throw std::runtime_error(std::string(method) + ": no answer");
  }
};

// Built by the first benchmark that needs it and taken down in main, so that the service, the
// keyring and the stand-in end with the run instead of outliving it.
std::unique_ptr<Rig> the_rig;

Rig& rig() {
  if (the_rig) return *the_rig;
  the_rig = [] {
    auto r = std::make_unique<Rig>();
    std::string why;
    r->keyring = scrivanta::testing::PrivateKeyring::start(&why);
    if (!r->keyring) throw std::runtime_error(why);
    r->stub = scrivanta::testing::CloudStub::start(&why);
    if (!r->stub) throw std::runtime_error(why);
    r->home = std::make_unique<scrivanta::testing::ServiceHome>("bench");
    r->home->set("DBUS_SESSION_BUS_ADDRESS", r->keyring->bus_address());
    r->home->set("SCRIVANTA_PARCELON_API_BASE", r->stub->http_base());
    r->service = std::make_unique<scrivanta::testing::ServiceProcess>(*r->home, std::vector<std::string>{});
    if (!r->service->wait_until_up()) throw std::runtime_error(r->service->err());
    r->client = std::make_unique<scrivanta::testing::UdsConnection>(r->home->socket());
    r->call("system.handshake", R"({"client_version":"1.0.1","client_kind":"plexoctl"})");
    r->call("parcelon.auth.setSession", R"({"access_token":"bench-bearer"})");
    return r;
  }();
  return *the_rig;
}

constexpr double kGoalRatio = 2;
const std::string kParams = R"({"method":"GET","path":")" + std::string(kPath) + R"("})";

// One proxied request; false when its answer is not the blob.
bool proxied(Rig& r) {
  const json::Value answer = r.call("parcelon.http.request", kParams);
  return answer["result"]["body_base64"].as_string() != nullptr;
}

// The same GET straight to the stand-in; false when its answer is not the blob.
bool direct(Rig& r, http::Client& client) {
  http::Request request{.method = http::Method::Get, .url = r.stub->http_base() + std::string(kPath)};
  auto response = client.perform(request);
  return response && response->body.size() == 65536;
}

void ProxiedBesideDirect(benchmark::State& state) {
  Rig& r = rig();
  auto client = http::Client::create();
  if (!client) {
    state.SkipWithError("no HTTP client");
    return;
  }
  Clock::duration proxied_total{}, direct_total{};
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const json::Value answer = r.call("parcelon.http.request", kParams);
    const auto t1 = Clock::now();
    http::Request request{.method = http::Method::Get, .url = r.stub->http_base() + std::string(kPath)};
    auto response = client->perform(request);
    const auto t2 = Clock::now();
    if (!answer["result"]["body_base64"].as_string() || !response || response->body.size() != 65536) {
      state.SkipWithError("an answer went wrong");
      return;
    }
    bytes += response->body.size();
    proxied_total += t1 - t0;
    direct_total += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  const double proxied_us = std::chrono::duration<double, std::micro>(proxied_total).count() / n;
  const double direct_us = std::chrono::duration<double, std::micro>(direct_total).count() / n;
  state.counters["proxied_us"] = proxied_us;
  state.counters["direct_us"] = direct_us;
  state.counters["ratio"] = proxied_us / direct_us;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(ProxiedBesideDirect)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The proxied and the direct road's CPU per request in rounds of a batch of each (the one that goes
// first changing from round to round), and the median of the rounds' ratios beside the goal;
// false when an answer went wrong.
bool cpu_summary() {
  constexpr int kRounds = 9;
  constexpr int kBatch = 40;
  Rig& r = rig();
  auto client = http::Client::create();
  if (!client) return false;
  for (int i = 0; i < 20; ++i) {
    if (!proxied(r) || !direct(r, *client)) return false;
  }
  // Everything the bench started is running by now, and lives until the end.
  const std::vector<pid_t> road = scrivanta::bench::descendants_of();
  const auto cpu_now = [&] {
    return scrivanta::bench::cpu_ns_of_this_thread() + scrivanta::bench::cpu_ns_of_processes(road);
  };
  const auto batch = [&](auto&& one) {
    const std::uint64_t start = cpu_now();
    for (int i = 0; i < kBatch; ++i) {
      if (!one()) return -1.0;
    }
    return static_cast<double>(cpu_now() - start) / 1e3 / kBatch;
  };
  std::vector<double> proxied_us, direct_us, ratios;
  for (int round = 0; round < kRounds; ++round) {
    double p = 0, d = 0;
    if (round % 2 == 0) {
      p = batch([&] { return proxied(r); });
      d = batch([&] { return direct(r, *client); });
    } else {
      d = batch([&] { return direct(r, *client); });
      p = batch([&] { return proxied(r); });
    }
    if (p < 0 || d < 0) return false;
    proxied_us.push_back(p);
    direct_us.push_back(d);
    ratios.push_back(p / d);
  }
  using scrivanta::bench::median;
  const double ratio = median(ratios);
  std::printf(
      "\nCPU per request of the whole road (this thread and the %zu processes the bench started), medians of %d "
      "rounds of %d each:\n  proxied %.0f us   direct %.0f us   proxied / direct: %.2fx (goal <= %.0fx: %s)\n",
      road.size(), kRounds, kBatch, median(proxied_us), median(direct_us), ratio, kGoalRatio,
      scrivanta::bench::goal(ratio <= kGoalRatio));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bool answered = false;
  try {
    answered = cpu_summary();
  } catch (const std::exception& e) {
    std::printf("\n%s\n", e.what());
  }
  if (!answered) std::printf("\nan answer went wrong (every request answered: %s)\n", scrivanta::bench::goal(false));
  the_rig.reset();
  return scrivanta::bench::goals_exit_code();
}
