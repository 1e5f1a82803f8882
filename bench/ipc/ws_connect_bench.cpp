// A WebSocket client's whole visit to the real scrivanta-plexod: connect, upgrade, one call
// (system.version), close; admitted with the discovery token (the desktop application) and with a
// client token, while 150 other client tokens each hold a connection open (so the connection
// limiter keeps 150 tokens' shares). Two figures per visit: the whole visit, and the first call
// alone (from the upgrade's answer to the call's).
//
// WS_CONNECT_BENCH_OTHER names another build of the service (the old one): both run side by side,
// each in a private home, and every round measures each in turn (the order swapped every round),
// so that the machine's load reaches both alike; the summary prints the medians over the rounds
// and the old/new ratios taken within each round. The floor stands beside each figure, from the
// same round: a raw loopback TCP echo in this process, the visit as connect, one write of the
// request, one read of it back and close, and the first call as that write and read alone.
//
//   WS_CONNECT_BENCH_OTHER=<old build>/apps/plexod/scrivanta-plexod build/bench/ipc/bench_ws_connect
//
// With another build, the goal is that this one is no slower: each old/new ratio at least
// kNoSlowerThanOld, which leaves room for the noise of a loaded machine. A ratio below it is
// printed as missed and the bench exits with 1. A run that has not ended within kRunLimit (a
// service that stopped answering) ends both services and exits with 2.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "bench_stats.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/rpc_client.hpp"
#include "scrivanta/testing/service_process.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;
namespace json = scrivanta::protocol::json;
using Clock = std::chrono::steady_clock;
using WsStream = beast::websocket::stream<asio::ip::tcp::socket>;

constexpr int kTokens = 150;
constexpr int kRounds = 11;
constexpr int kVisits = 200;
// The least old/new ratio of the medians that counts as no slower than the old build: a quarter's
// room, since on a loaded machine (load 20-40 on 15 cores) one build against itself has measured
// from 0.87 to 0.98, the first target's rounds being the faster.
constexpr double kNoSlowerThanOld = 0.75;
// A whole run takes seconds; one that goes on this long has a service that stopped answering.
constexpr auto kRunLimit = std::chrono::seconds(300);
const std::string kRequest = R"({"jsonrpc":"2.0","id":1,"method":"system.version"})";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A visit's two figures, in seconds.
struct Visit {
  double whole = 0;
  double call = 0;
};

// One build of the service in a private home: its discovery token, 150 client tokens each
// holding an upgraded connection, and one more client token for the visits.
class Target {
 public:
  Target(std::string name, const fs::path& binary)
      : name_(std::move(name)), home_("bench-wsconnect", scrivanta::testing::ServiceFolders::Xdg) {
    process_ = std::make_unique<scrivanta::testing::ChildProcess>(
        binary, std::vector<std::string>{}, home_.environment(), home_.root() / "svc.out", home_.root() / "svc.err");
    const bool up = scrivanta::testing::eventually(
        [&] { return fs::exists(home_.discovery()) || !process_->running(); }, std::chrono::seconds(30));
    if (!up || !process_->running()) return;
    auto discovery = json::parse(scrivanta::testing::file_text(home_.discovery()));
    if (!discovery) return;
    const std::string* url = (*discovery)["ws_url"].as_string();
    const std::string* token = (*discovery)["token"].as_string();
    if (!url || !token) return;
    port_ = static_cast<unsigned short>(std::stoi(url->substr(url->rfind(':') + 1)));
    discovery_token_ = *token;
    scrivanta::testing::RpcClient owner(home_.socket());
    if (!owner.handshake()) return;
    for (int i = 0; i <= kTokens; ++i) {
      const json::Value issued = owner.call("system.clientTokens.issue", R"(["plugin","bench"])");
      const std::string* text = issued["result"]["token"].as_string();
      if (!text) return;
      if (i == kTokens) {
        client_token_ = *text;
      } else {
        held_.push_back(std::make_unique<Held>(port_, *text));
      }
    }
    ok_ = true;
  }

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  std::string err() const { return process_->err(); }
  // Ends the service, so that whatever waits for it is answered with an error.
  void end() const { process_->signal(SIGKILL); }
  const std::string& discovery_token() const { return discovery_token_; }
  const std::string& client_token() const { return client_token_; }

  Visit visit(const std::string& token) const {
    asio::io_context io;
    WsStream ws(io);
    const auto start = Clock::now();
    ws.next_layer().connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    ws.next_layer().set_option(asio::ip::tcp::no_delay(true));
    ws.handshake("127.0.0.1:" + std::to_string(port_), "/?token=" + token);
    const auto upgraded = Clock::now();
    ws.text(true);
    ws.write(asio::buffer(kRequest));
    beast::flat_buffer buffer;
    ws.read(buffer);
    const double call = seconds_since(upgraded);
    boost::system::error_code ignored;
    ws.next_layer().close(ignored);
    return {seconds_since(start), call};
  }

 private:
  // A client token's connection, upgraded and left open.
  struct Held {
    Held(unsigned short port, const std::string& token) : ws(io) {
      ws.next_layer().connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
      ws.handshake("127.0.0.1:" + std::to_string(port), "/?token=" + token);
    }
    asio::io_context io;
    WsStream ws;
  };

  std::string name_;
  scrivanta::testing::ServiceHome home_;
  std::unique_ptr<scrivanta::testing::ChildProcess> process_;
  unsigned short port_ = 0;
  std::string discovery_token_, client_token_;
  std::vector<std::unique_ptr<Held>> held_;
  bool ok_ = false;
};

// A raw loopback TCP echo on a thread of its own: every read is written back.
class RawEcho {
 public:
  RawEcho() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(0);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        no_delay(fd);
        char buffer[4096];
        for (;;) {
          const ssize_t n = ::read(fd, buffer, sizeof buffer);
          if (n <= 0 || ::write(fd, buffer, static_cast<std::size_t>(n)) != n) break;
        }
        ::close(fd);
      }
    });
  }
  ~RawEcho() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }

  Visit visit() const {
    const auto start = Clock::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    no_delay(fd);
    sockaddr_in addr = loopback(port_);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const auto connected = Clock::now();
    char buffer[4096];
    (void)::write(fd, kRequest.data(), kRequest.size());
    for (std::size_t got = 0; got < kRequest.size();) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    const double call = seconds_since(connected);
    ::close(fd);
    return {seconds_since(start), call};
  }

 private:
  static sockaddr_in loopback(unsigned short port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }
  static void no_delay(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }

  int listener_ = -1;
  unsigned short port_ = 0;
  std::thread thread_;
};

// The medians of kVisits visits.
template <typename F>
Visit medians(F&& visit) {
  std::vector<double> wholes, calls;
  for (int i = 0; i < kVisits; ++i) {
    const Visit v = visit();
    wholes.push_back(v.whole);
    calls.push_back(v.call);
  }
  return {scrivanta::bench::median(wholes), scrivanta::bench::median(calls)};
}

// One target's and token kind's samples, one per round, with the floor of the same round.
struct Row {
  std::vector<double> whole, call, whole_floor, call_floor;
};

}  // namespace

int main() {
  std::vector<std::unique_ptr<Target>> targets;
  if (const char* other = std::getenv("WS_CONNECT_BENCH_OTHER"); other && *other) {
    targets.push_back(std::make_unique<Target>(std::string("old: ") + other, other));
  }
  targets.push_back(std::make_unique<Target>("new: this build", scrivanta::testing::service_binary()));
  for (const auto& target : targets) {
    if (!target->ok()) {
      std::fprintf(stderr, "%s did not start: %s\n", target->name().c_str(), target->err().c_str());
      return 1;
    }
  }
  // Ends the services once the run has gone on for kRunLimit: the visit waiting for one then fails.
  std::mutex run_mutex;
  std::condition_variable run_ended;
  bool ended = false, overrun = false;
  std::thread watchdog([&] {
    std::unique_lock lock(run_mutex);
    if (run_ended.wait_for(lock, kRunLimit, [&] { return ended; })) return;
    overrun = true;
    for (const auto& target : targets) target->end();
  });
  const auto end_run = [&] {
    {
      std::lock_guard lock(run_mutex);
      ended = true;
    }
    run_ended.notify_all();
    watchdog.join();
  };
  const RawEcho echo;
  const char* kinds[2] = {"discovery token", "client token"};
  std::vector<std::array<Row, 2>> rows(targets.size());
  std::array<std::vector<double>, 2> old_new_whole, old_new_call;
  try {
    for (int round = 0; round < kRounds; ++round) {
      std::vector<std::array<Visit, 2>> taken(targets.size());
      for (std::size_t k = 0; k < targets.size(); ++k) {
        const std::size_t t = round % 2 == 0 ? k : targets.size() - 1 - k;
        const Target& target = *targets[t];
        for (std::size_t kind = 0; kind < 2; ++kind) {
          const std::string& token = kind == 0 ? target.discovery_token() : target.client_token();
          medians([&] { return target.visit(token); });  // warm-up
          const Visit floor = medians([&] { return echo.visit(); });
          const Visit got = medians([&] { return target.visit(token); });
          taken[t][kind] = got;
          Row& row = rows[t][kind];
          row.whole.push_back(got.whole);
          row.call.push_back(got.call);
          row.whole_floor.push_back(floor.whole);
          row.call_floor.push_back(floor.call);
        }
      }
      if (targets.size() == 2) {
        for (std::size_t kind = 0; kind < 2; ++kind) {
          old_new_whole[kind].push_back(taken[0][kind].whole / taken[1][kind].whole);
          old_new_call[kind].push_back(taken[0][kind].call / taken[1][kind].call);
        }
      }
    }
  } catch (const std::exception& failure) {
    end_run();
    std::fprintf(stderr, "a visit failed%s: %s\n",
                 overrun ? " (the run passed its limit, so the services were ended)" : "", failure.what());
    return 2;
  }
  end_run();
  using scrivanta::bench::median;
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf(
      "WebSocket connect + upgrade + system.version + close, %d other client tokens holding a connection each: "
      "medians of %d interleaved rounds of %d visits (load average %.2f %.2f %.2f)\n",
      kTokens, kRounds, kVisits, load[0], load[1], load[2]);
  for (std::size_t t = 0; t < targets.size(); ++t) {
    std::printf("  %s\n", targets[t]->name().c_str());
    for (std::size_t kind = 0; kind < 2; ++kind) {
      const Row& row = rows[t][kind];
      std::printf(
          "    %-16s visit %8.2f us (floor: raw TCP connect + echo + close %7.2f us, %.2fx)   first call %7.2f us "
          "(floor: raw TCP echo %6.2f us, %.2fx)\n",
          kinds[kind], median(row.whole) * 1e6, median(row.whole_floor) * 1e6,
          median(row.whole) / median(row.whole_floor), median(row.call) * 1e6, median(row.call_floor) * 1e6,
          median(row.call) / median(row.call_floor));
    }
  }
  bool missed = false;
  for (std::size_t kind = 0; targets.size() == 2 && kind < 2; ++kind) {
    const double whole = median(old_new_whole[kind]);
    const double call = median(old_new_call[kind]);
    const bool met = whole >= kNoSlowerThanOld && call >= kNoSlowerThanOld;
    missed = missed || !met;
    std::printf(
        "  old/new, %-16s visit %.3fx   first call %.3fx   (medians of the ratios within each round; goal >= %.2fx: "
        "%s)\n",
        kinds[kind], whole, call, kNoSlowerThanOld, met ? "met" : "missed");
  }
  return missed ? 1 : 0;
}
