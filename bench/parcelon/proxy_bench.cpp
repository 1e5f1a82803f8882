// A 64 KiB answer of the cloud API fetched through parcelon.http.request of the real service
// (over its socket, with the real keyring and the cloud stand-in) and the same GET sent straight
// to the stand-in with the platform HTTP client, in the same run; the counters give both mean
// times and their ratio (the goal: the proxy within twice the direct request). After the table the
// bench prints the last run's ratio beside the goal and exits with 1 when it misses it.
//
//   bench_parcelon_proxy --benchmark_min_time=2

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench_stats.hpp"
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
double g_ratio = -1;  // the last run's proxied over direct time; below 0 when an answer went wrong
bool g_ran = false;

void ProxiedBesideDirect(benchmark::State& state) {
  g_ran = true;
  g_ratio = -1;
  Rig& r = rig();
  auto direct = http::Client::create();
  if (!direct) {
    state.SkipWithError("no HTTP client");
    return;
  }
  const std::string params = "{\"method\":\"GET\",\"path\":\"" + std::string(kPath) + "\"}";
  Clock::duration proxied_total{}, direct_total{};
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const json::Value answer = r.call("parcelon.http.request", params);
    const auto t1 = Clock::now();
    http::Request request{.method = http::Method::Get, .url = r.stub->http_base() + std::string(kPath)};
    auto response = direct->perform(request);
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
  g_ratio = proxied_us / direct_us;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(ProxiedBesideDirect)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  the_rig.reset();
  // A filter that leaves the row out measures nothing to check.
  if (g_ran) {
    std::printf("\nproxied / direct: %.2fx (goal <= %.0fx: %s)\n", g_ratio, kGoalRatio,
                scrivanta::bench::goal(g_ratio >= 0 && g_ratio <= kGoalRatio));
  }
  return scrivanta::bench::goals_exit_code();
}
