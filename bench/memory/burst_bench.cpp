// The real scrivanta-plexod in a private home: its resident memory once idle, then 64 clients
// over the Unix socket each send five requests of about 1 MiB (a JSON-RPC call whose params are
// a large nested document, so the whole of it is read into a tree) and read every answer, and
// the memory is sampled again 10 s after the last answer. The goal is that a burst does not
// raise the idle footprint for good: what the burst leaves behind 10 s later (settled RSS less the
// idle RSS) stays within 10 MiB; the older, looser target of 17 MiB is printed beside it. The
// absolute figure moves with the size of the service's binary and libraries (its file-backed
// pages), so the anonymous and file parts are shown apart. The idle service itself has a goal
// too: at most 20 MiB resident, of which at most 4 MiB anonymous; most of its file-backed part is
// the start-up code, laid out together by the link (apps/plexod/startup.order).
//
//   bench_memory_burst [clients] [requests per client] [seconds to wait after the burst]
//
// It exits with 1 when the service misses a goal (the idle footprint, or what the burst leaves),
// with 2 when a request went unanswered or the service ended. The burst is given 120 s: a send or
// an answer waits at most what is left of them (a send that stalls after part of its bytes, twice
// that), so that a service that stops reading or answering ends the bench within minutes instead
// of holding it.

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "scrivanta/protocol/json/value.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/testing/service_process.hpp"
#include "scrivanta/testing/uds_connection.hpp"

namespace json = scrivanta::protocol::json;
namespace testing = scrivanta::testing;

namespace {

double status_mib(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size())) / 1024.0;
  }
  return 0;
}

// A params document of about `bytes`: records of short keys, strings, integers and floats, the
// shape of the API's larger messages.
std::string make_params(std::size_t bytes) {
  json::Value items = json::Value(json::Array{});
  std::size_t approx = 0;
  for (std::uint64_t k = 0; approx < bytes; ++k) {
    json::Value item = json::Value::object({
        {"position", k % 96},
        {"label", "binding number " + std::to_string(k)},
        {"action", json::Value::object(
                       {{"kind", "keycode"}, {"key", "KC_A"}, {"modifiers", json::Value::array({"ctrl", "shift"})}})},
        {"weight", static_cast<double>(k % 1000) / 7.0},
    });
    approx += json::to_text(item).size() + 1;
    items.push_back(std::move(item));
  }
  return json::to_text(json::Value::object({{"items", items}}));
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 64;
  const int requests = argc > 2 ? std::atoi(argv[2]) : 5;
  const int settle_seconds = argc > 3 ? std::atoi(argv[3]) : 10;

  testing::ServiceHome home("burst");
  testing::ServiceProcess service(home, {});
  if (!service.wait_until_up()) {
    std::fprintf(stderr, "service did not start: %s\n", service.err().c_str());
    return 1;
  }
  const pid_t pid = service.pid();
  // Let start-up finish its own work before the idle sample.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double idle = status_mib(pid, "VmRSS:");
  const double idle_anon = status_mib(pid, "RssAnon:");
  const double idle_file = status_mib(pid, "RssFile:");

  const std::string params = make_params(std::size_t{1} << 20);
  std::atomic<int> answered{0};
  std::atomic<int> failed{0};
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + std::chrono::seconds(120);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      testing::UdsConnection connection(home.socket());
      if (!connection.connected()) {
        failed += requests;
        return;
      }
      for (int r = 0; r < requests; ++r) {
        const std::string request = R"({"jsonrpc":"2.0","id":)" + std::to_string(c * requests + r) +
                                    R"(,"method":"system.version","params":)" + params + "}";
        // The send as well as the answer waits for what is left of the burst's time: a service
        // that stopped reading would hold a megabyte's send for good.
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          ++failed;
          continue;
        }
        const timeval send_limit{static_cast<time_t>(left.count() / 1'000'000),
                                 static_cast<suseconds_t>(left.count() % 1'000'000)};
        ::setsockopt(connection.fd(), SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
        if (!connection.send(request) ||
            !connection.next(std::chrono::duration_cast<std::chrono::milliseconds>(
                std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero())))) {
          ++failed;
          continue;
        }
        ++answered;
      }
    });
  }
  for (auto& t : threads) t.join();
  const double burst_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double after_burst = status_mib(pid, "VmRSS:");
  std::this_thread::sleep_for(std::chrono::seconds(settle_seconds));
  const double settled = status_mib(pid, "VmRSS:");
  const double settled_anon = status_mib(pid, "RssAnon:");
  const double settled_file = status_mib(pid, "RssFile:");
  const double peak = status_mib(pid, "VmHWM:");
  // A service that ended has no memory to read: its zeros would pass every goal.
  const bool running = service.running();

  std::printf("memory after a burst (%d clients x %d requests of %.2f MiB, %d answered, %d failed, %.2f s)\n", clients,
              requests, static_cast<double>(params.size()) / (1 << 20), answered.load(), failed.load(), burst_seconds);
  constexpr double kLastingTarget = 17.0;
  constexpr double kLastingGoal = 10.0;
  const double lasting = settled - idle;
  constexpr double kIdleGoal = 20.0;
  constexpr double kIdleAnonGoal = 4.0;
  const bool idle_met = idle <= kIdleGoal && idle_anon <= kIdleAnonGoal;
  const bool lasting_met = lasting <= kLastingGoal;
  std::printf(
      "  idle before           %8.1f MiB: %.1f MiB anonymous, %.1f MiB files; goal <= %.0f MiB, %.0f MiB "
      "anonymous: %s\n",
      idle, idle_anon, idle_file, kIdleGoal, kIdleAnonGoal, idle_met ? "met" : "missed");
  std::printf("  right after           %8.1f MiB\n", after_burst);
  std::printf("  %2d s after            %8.1f MiB: %.1f MiB anonymous, %.1f MiB files\n", settle_seconds, settled,
              settled_anon, settled_file);
  std::printf("  peak                  %8.1f MiB\n", peak);
  std::printf("  left by the burst     %8.1f MiB (%.1f MiB anonymous; target <= %.0f MiB): %s; goal <= %.0f MiB: %s\n",
              lasting, settled_anon - idle_anon, kLastingTarget, lasting <= kLastingTarget ? "met" : "missed",
              kLastingGoal, lasting_met ? "met" : "missed");
  if (!running) {
    std::printf("the service ended during the bench\n");
    return 2;
  }
  if (failed.load() != 0) {
    std::printf("%d requests went unanswered\n", failed.load());
    return 2;
  }
  if (!idle_met || !lasting_met) {
    std::printf("goal missed\n");
    return 1;
  }
  return 0;
}
