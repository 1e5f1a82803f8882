// One call of the local API round trip over the Unix socket and over the WebSocket, each beside a
// raw Unix-socket ping-pong of the same bytes, plus one client's call rate and 64 concurrent
// clients. Two floors stand beside them: a raw echo of the same bytes, once with its thread on the
// client's CPU (the cheapest a round trip over a Unix socket gets) and once where the scheduler
// puts it, and a libdbus method call carrying the same request bytes through a private
// dbus-daemon the bench starts. Every raw echo, and the bench's client, writes a whole message
// (header and body) with one call and reads it with one when it arrives whole, as the service
// itself sends an answer with one sendmsg; a floor that wrote the header and the body apart would
// cost a second system call each way and flatter every ratio. The summary after the benchmark
// table prints the medians of interleaved rounds, each ratio beside its floors from the same
// round, the D-Bus ceiling (a D-Bus call over the bare echo) beside the D-Bus ratio, and the
// context switches the service's threads make per call (counted from /proc/self/task).

#include <benchmark/benchmark.h>
#include <dbus/dbus.h>
#include <dirent.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "bench_stats.hpp"
#include "scrivanta/ipc_server/dispatcher.hpp"
#include "scrivanta/ipc_server/transport.hpp"
#include "scrivanta/protocol/frame_stream.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/testing/dbusmock.hpp"
#include "scrivanta/testing/files.hpp"

namespace {

namespace fs = std::filesystem;
namespace ipc = scrivanta::ipc_server;
namespace protocol = scrivanta::protocol;
namespace runtime = scrivanta::runtime;

const std::string kToken = "0f8e9d2c-1b3a-4c5d-8e7f-001122334455";
const std::string kRequest = R"({"jsonrpc":"2.0","id":1,"method":"system.version"})";
const std::string kAnswer =
    R"({"jsonrpc":"2.0","id":1,"result":{"channel":"release","daemon_version":"1.0.1","protocol_version":1}})";

// A whole message on the wire, header and body in one buffer.
std::string wire(std::string_view body) {
  std::string out;
  protocol::StringFrameSink sink(out);
  (void)protocol::write_frame(sink, body);
  return out;
}
const std::string kRequestWire = wire(kRequest);
const std::string kAnswerWire = wire(kAnswer);

// One send of the whole buffer (a short write, which a socket buffer this size does not make,
// is finished with more).
bool send_whole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads exactly `n` bytes into `buffer`: one read when the message arrived whole.
bool read_exactly(int fd, std::string& buffer, std::size_t n) {
  buffer.resize(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, buffer.data() + got, n - got);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// The raw echo's side of a connection: a whole request in, the whole answer out, one call each.
void echo_requests(int fd) {
  std::string buffer;
  while (read_exactly(fd, buffer, kRequestWire.size()) && buffer == kRequestWire) {
    if (!send_whole(fd, kAnswerWire)) break;
  }
  ::close(fd);
}

class Service {
 public:
  Service() {
    socket_path = dir / "plexod.sock";
    raw_path = dir / "raw.sock";
    auto server = std::make_shared<ipc::transport::ServerContext>();
    server->router = std::shared_ptr<const ipc::dispatcher::MethodRouter>(
        ipc::dispatcher::register_system(ipc::dispatcher::HandshakeSettings::current_release("abc1234")));
    server->limiter = ipc::transport::make_connection_limiter();
    server->discovery_token = kToken;
    auto uds = ipc::transport::bind_uds_listener(rt.executor(), socket_path);
    auto tcp = ipc::transport::bind_ws_listener(rt.executor());
    ws_port = tcp->local_endpoint().port();
    uds_loop = runtime::spawn(rt, ipc::transport::accept_uds_loop(std::move(*uds), server));
    ws_loop = runtime::spawn(rt, ipc::transport::accept_ws_loop(std::move(*tcp), server));
    start_raw_echo();
  }
  ~Service() {
    rt.shutdown();
    ::shutdown(raw_listener, SHUT_RDWR);
    ::close(raw_listener);
    if (raw_thread.joinable()) raw_thread.join();
  }

  // A plain server that answers every frame with the same answer bytes the API sends.
  void start_raw_echo() {
    raw_listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", raw_path.c_str());
    ::bind(raw_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(raw_listener, 8);
    raw_thread = std::thread([this] {
      std::vector<std::thread> peers;
      for (;;) {
        int fd = ::accept(raw_listener, nullptr, nullptr);
        if (fd < 0) break;
        peers.emplace_back([fd] { echo_requests(fd); });
      }
      for (auto& p : peers) p.join();
    });
  }

  runtime::Runtime rt{{.worker_threads = static_cast<std::size_t>(
                           std::getenv("IPC_BENCH_WORKERS") ? std::atoi(std::getenv("IPC_BENCH_WORKERS")) : 4)}};
  scrivanta::testing::TempDir folder;
  fs::path dir = folder.path(), socket_path, raw_path;
  unsigned short ws_port = 0;
  int raw_listener = -1;
  std::thread raw_thread;
  runtime::Task<void> uds_loop, ws_loop;
};

Service* service = nullptr;

class UdsClient {
 public:
  explicit UdsClient(const fs::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    source_ = std::make_unique<protocol::FdFrameSource>(fd_);
    reader_ = std::make_unique<protocol::BufferedFrameReader>(*source_);
  }
  ~UdsClient() { ::close(fd_); }
  // The request in one write, as an outside client sends it; the answer through the frame reader,
  // which takes it with one read when it arrives whole.
  bool call() {
    if (!send_whole(fd_, kRequestWire)) return false;
    auto frame = protocol::read_frame(*reader_);
    return frame && *frame && **frame == kAnswer;
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::unique_ptr<protocol::FdFrameSource> source_;
  std::unique_ptr<protocol::BufferedFrameReader> reader_;
};

class WsClient {
 public:
  WsClient() : ws_(io_) {
    namespace asio = boost::asio;
    ws_.next_layer().connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), service->ws_port));
    ws_.handshake("127.0.0.1:" + std::to_string(service->ws_port), "/?token=" + kToken);
    ws_.text(true);
  }
  bool call() {
    ws_.write(boost::asio::buffer(kRequest));
    boost::beast::flat_buffer buffer;
    ws_.read(buffer);
    return boost::beast::buffers_to_string(buffer.data()) == kAnswer;
  }

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
};

enum class Placement { Pinned, Unpinned };

// Echoes every request with the answer bytes, as the raw server does, over a socket pair. Pinned:
// its thread runs on the CPU the constructing thread runs on, and that thread is pinned there too
// while the echo lives, so a round trip never leaves the CPU. Unpinned: both threads go where the
// scheduler puts them, as a client's and the service's do.
class RawEcho {
 public:
  explicit RawEcho(Placement placement) : pinned_(placement == Placement::Pinned) {
    cpu_ = ::sched_getcpu();
    if (pinned_) {
      ::sched_getaffinity(0, sizeof saved_, &saved_);
      pin(cpu_);
    }
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    client_fd_ = fds[0];
    thread_ = std::thread([fd = fds[1], cpu = cpu_, pinned = pinned_] {
      if (pinned) pin(cpu);
      echo_requests(fd);
    });
  }
  ~RawEcho() {
    ::shutdown(client_fd_, SHUT_RDWR);
    thread_.join();
    ::close(client_fd_);
    if (pinned_) ::sched_setaffinity(0, sizeof saved_, &saved_);
  }
  bool call() {
    return send_whole(client_fd_, kRequestWire) && read_exactly(client_fd_, buffer_, kAnswerWire.size()) &&
           buffer_ == kAnswerWire;
  }

 private:
  static void pin(int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ::sched_setaffinity(0, sizeof one, &one);
  }
  bool pinned_;
  int cpu_ = 0;
  cpu_set_t saved_{};
  int client_fd_ = -1;
  std::string buffer_;
  std::thread thread_;
};

// Pins the calling thread to the CPU it runs on while it lives, so a client is measured on the
// placement its pinned floor had.
class PinnedHere {
 public:
  PinnedHere() {
    ::sched_getaffinity(0, sizeof saved_, &saved_);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(::sched_getcpu(), &one);
    ::sched_setaffinity(0, sizeof one, &one);
  }
  ~PinnedHere() { ::sched_setaffinity(0, sizeof saved_, &saved_); }

 private:
  cpu_set_t saved_{};
};

constexpr const char* kDbusPath = "/org/scrivanta/Bench";
constexpr const char* kDbusInterface = "org.scrivanta.Bench";

// A libdbus peer on a private dbus-daemon that answers every Call(s) with the answer bytes, and
// a client connection calling it with the request bytes. The daemon is started here and stopped
// with the object.
class DbusPair {
 public:
  static std::unique_ptr<DbusPair> start() {
    auto pair = std::unique_ptr<DbusPair>(new DbusPair());
    std::string why;
    pair->bus_ = scrivanta::testing::PrivateBus::start(pair->folder_.path(), &why);
    if (!pair->bus_) {
      std::fprintf(stderr, "no private dbus-daemon: %s\n", why.c_str());
      return nullptr;
    }
    pair->server_ = open(pair->bus_->address());
    pair->client_ = open(pair->bus_->address());
    if (!pair->server_ || !pair->client_) return nullptr;
    pair->peer_ = ::dbus_bus_get_unique_name(pair->server_);
    pair->thread_ = std::thread([raw = pair.get()] { raw->serve(); });
    return pair;
  }
  ~DbusPair() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (DBusConnection* c : {client_, server_}) {
      if (!c) continue;
      ::dbus_connection_close(c);
      ::dbus_connection_unref(c);
    }
  }

  bool call() {
    DBusMessage* message = ::dbus_message_new_method_call(peer_.c_str(), kDbusPath, kDbusInterface, "Call");
    const char* text = kRequest.c_str();
    ::dbus_message_append_args(message, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
    DBusError error;
    ::dbus_error_init(&error);
    DBusMessage* reply = ::dbus_connection_send_with_reply_and_block(client_, message, 10000, &error);
    ::dbus_message_unref(message);
    if (!reply) {
      ::dbus_error_free(&error);
      return false;
    }
    const char* answer = nullptr;
    const bool ok = ::dbus_message_get_args(reply, &error, DBUS_TYPE_STRING, &answer, DBUS_TYPE_INVALID) &&
                    answer == std::string_view(kAnswer);
    ::dbus_error_free(&error);
    ::dbus_message_unref(reply);
    return ok;
  }

 private:
  DbusPair() = default;

  static DBusConnection* open(const std::string& address) {
    DBusError error;
    ::dbus_error_init(&error);
    DBusConnection* c = ::dbus_connection_open_private(address.c_str(), &error);
    if (c && !::dbus_bus_register(c, &error)) {
      ::dbus_connection_close(c);
      ::dbus_connection_unref(c);
      c = nullptr;
    }
    if (!c) std::fprintf(stderr, "dbus connection failed: %s\n", error.message ? error.message : "?");
    ::dbus_error_free(&error);
    return c;
  }

  // Wakes every 100 ms to see whether the bench is done; a call wakes it at once.
  void serve() {
    while (!stop_.load()) {
      if (!::dbus_connection_read_write(server_, 100)) break;
      while (DBusMessage* message = ::dbus_connection_pop_message(server_)) {
        if (::dbus_message_is_method_call(message, kDbusInterface, "Call")) {
          DBusMessage* reply = ::dbus_message_new_method_return(message);
          const char* text = kAnswer.c_str();
          ::dbus_message_append_args(reply, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
          ::dbus_connection_send(server_, reply, nullptr);
          ::dbus_message_unref(reply);
          ::dbus_connection_flush(server_);
        }
        ::dbus_message_unref(message);
      }
    }
  }

  scrivanta::testing::TempDir folder_;
  std::unique_ptr<scrivanta::testing::PrivateBus> bus_;
  DBusConnection* server_ = nullptr;
  DBusConnection* client_ = nullptr;
  std::string peer_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Voluntary and involuntary context switches of every thread of this process but the caller.
std::uint64_t switches_of_other_threads() {
  const long self = ::syscall(SYS_gettid);
  std::uint64_t total = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return 0;
  while (dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.' || std::atol(entry->d_name) == self) continue;
    std::ifstream status(std::string("/proc/self/task/") + entry->d_name + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
        total += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
      }
    }
  }
  ::closedir(tasks);
  return total;
}

void BM_RawUdsPingPong(benchmark::State& state) {
  UdsClient client(service->raw_path);
  for (auto _ : state) {
    if (!client.call()) state.SkipWithError("raw ping-pong failed");
  }
}
BENCHMARK(BM_RawUdsPingPong);

void BM_RawEcho(benchmark::State& state, Placement placement) {
  RawEcho echo(placement);
  for (auto _ : state) {
    if (!echo.call()) state.SkipWithError("raw echo failed");
  }
}
BENCHMARK_CAPTURE(BM_RawEcho, pinned, Placement::Pinned);
BENCHMARK_CAPTURE(BM_RawEcho, unpinned, Placement::Unpinned);

void BM_DbusCall(benchmark::State& state) {
  auto pair = DbusPair::start();
  if (!pair) {
    state.SkipWithError("no D-Bus pair");
    return;
  }
  for (auto _ : state) {
    if (!pair->call()) state.SkipWithError("D-Bus call failed");
  }
}
BENCHMARK(BM_DbusCall);

void BM_UdsCall(benchmark::State& state) {
  UdsClient client(service->socket_path);
  for (auto _ : state) {
    if (!client.call()) state.SkipWithError("call failed");
  }
}
BENCHMARK(BM_UdsCall);

void BM_WsCall(benchmark::State& state) {
  WsClient client;
  for (auto _ : state) {
    if (!client.call()) state.SkipWithError("call failed");
  }
}
BENCHMARK(BM_WsCall);

template <typename Client>
double seconds_per_call(Client& client, int calls) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) client.call();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls;
}

struct CallTimes {
  double p50 = 0;
  double p99 = 0;
};

// The median and 99th percentile time of one call, in seconds.
template <typename Client>
CallTimes call_times(Client& client, int calls) {
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(calls));
  for (int i = 0; i < calls; ++i) {
    const auto start = std::chrono::steady_clock::now();
    client.call();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  using scrivanta::bench::percentile_of_sorted;
  return {percentile_of_sorted(times, 0.5), percentile_of_sorted(times, 0.99)};
}

// The median time of one call, in seconds.
template <typename Client>
double median_call(Client& client, int calls) {
  return call_times(client, calls).p50;
}

// Rounds of every measurement in turn, so that a change of the machine's load during the run
// reaches the floors and the calls alike; each ratio is taken within its round, and the summary
// prints the medians over the rounds.
void floors() {
  constexpr int kRounds = 7;
  constexpr int kCalls = 5000;
  UdsClient uds(service->socket_path);
  auto dbus = DbusPair::start();
  median_call(uds, 1000);
  if (dbus) median_call(*dbus, 1000);

  const std::uint64_t before = switches_of_other_threads();
  seconds_per_call(uds, kCalls);
  const double switches = static_cast<double>(switches_of_other_threads() - before) / kCalls;

  std::vector<double> echo_pinned, echo_unpinned, call_pinned, call_unpinned, dbus_call;
  std::vector<double> echo_pinned_p99, echo_unpinned_p99, call_pinned_p99, call_unpinned_p99;
  std::vector<double> ratio_pinned, ratio_unpinned, ratio_across, dbus_ratio, dbus_ceiling;
  for (int round = 0; round < kRounds; ++round) {
    CallTimes pinned_echo, pinned_uds;
    {
      // The echo and the client's call on the same CPU, one after the other.
      PinnedHere here;
      RawEcho echo(Placement::Pinned);
      median_call(echo, 200);
      pinned_echo = call_times(echo, kCalls);
      pinned_uds = call_times(uds, kCalls);
    }
    RawEcho unpinned(Placement::Unpinned);
    median_call(unpinned, 200);
    const CallTimes unpinned_echo = call_times(unpinned, kCalls);
    const CallTimes unpinned_uds = call_times(uds, kCalls);
    const double pinned_floor = pinned_echo.p50, pinned_call = pinned_uds.p50;
    const double unpinned_floor = unpinned_echo.p50, unpinned_call = unpinned_uds.p50;
    echo_pinned.push_back(pinned_floor);
    echo_unpinned.push_back(unpinned_floor);
    call_pinned.push_back(pinned_call);
    call_unpinned.push_back(unpinned_call);
    echo_pinned_p99.push_back(pinned_echo.p99);
    echo_unpinned_p99.push_back(unpinned_echo.p99);
    call_pinned_p99.push_back(pinned_uds.p99);
    call_unpinned_p99.push_back(unpinned_uds.p99);
    ratio_pinned.push_back(pinned_call / pinned_floor);
    ratio_unpinned.push_back(unpinned_call / unpinned_floor);
    ratio_across.push_back(unpinned_call / pinned_floor);
    if (dbus) {
      const double d = median_call(*dbus, kCalls);
      dbus_call.push_back(d);
      dbus_ratio.push_back(d / unpinned_call);
      dbus_ceiling.push_back(d / unpinned_floor);
    }
  }
  using scrivanta::bench::median;
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf("\nfloors: medians of %d interleaved rounds of %d calls each (load average %.2f %.2f %.2f)\n", kRounds,
              kCalls, load[0], load[1], load[2]);
  std::printf("  one-write raw echo, pinned to the client's CPU   %8.2f us\n", median(echo_pinned) * 1e6);
  std::printf("  UDS system.version, client pinned             %8.2f us   %.2fx the pinned echo (target <= 1.5x)\n",
              median(call_pinned) * 1e6, median(ratio_pinned));
  std::printf("  one-write raw echo, unpinned                  %8.2f us\n", median(echo_unpinned) * 1e6);
  std::printf(
      "  UDS system.version, unpinned                  %8.2f us   %.2fx the unpinned echo, %.2fx the pinned one\n",
      median(call_unpinned) * 1e6, median(ratio_unpinned), median(ratio_across));
  if (dbus) {
    std::printf(
        "  libdbus method call                           %8.2f us   %.2fx the unpinned UDS call; ceiling %.2fx "
        "(D-Bus over the unpinned echo; target >= 5x where the ceiling is above 7.5x)\n",
        median(dbus_call) * 1e6, median(dbus_ratio), median(dbus_ceiling));
  } else {
    std::printf("  libdbus method call    not measured (no private dbus-daemon)\n");
  }
  std::printf(
      "  99th percentiles: pinned echo %.2f us, pinned UDS call %.2f us, unpinned echo %.2f us, unpinned UDS "
      "call %.2f us\n",
      median(echo_pinned_p99) * 1e6, median(call_pinned_p99) * 1e6, median(echo_unpinned_p99) * 1e6,
      median(call_unpinned_p99) * 1e6);
  std::printf("  service context switches per UDS call: %.2f (target <= 1.5)\n", switches);
}

void summary() {
  constexpr int kCalls = 20000;
  UdsClient raw(service->raw_path);
  UdsClient uds(service->socket_path);
  WsClient ws;
  seconds_per_call(raw, 1000);
  seconds_per_call(uds, 1000);
  seconds_per_call(ws, 1000);
  const double raw1 = seconds_per_call(raw, kCalls);
  const double uds_call = seconds_per_call(uds, kCalls);
  const double raw2 = seconds_per_call(raw, kCalls);
  const double ws_call = seconds_per_call(ws, kCalls);
  std::printf("\nsummary (%d calls each)\n", kCalls);
  std::printf("  raw UDS ping-pong      %8.2f us\n", raw1 * 1e6);
  std::printf("  UDS system.version     %8.2f us   ratio %.2fx (target <= 3x)   %.0f calls/s from one client\n",
              uds_call * 1e6, uds_call / raw1, 1.0 / uds_call);
  std::printf("  raw UDS ping-pong      %8.2f us\n", raw2 * 1e6);
  std::printf("  WS system.version      %8.2f us   ratio %.2fx   %.0f calls/s from one client\n", ws_call * 1e6,
              ws_call / raw2, 1.0 / ws_call);

  constexpr int kClients = 64;
  constexpr int kPerClient = 2000;
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&] {
      UdsClient client(service->socket_path);
      if (!client.ok()) {
        errors += kPerClient;
        return;
      }
      for (int i = 0; i < kPerClient; ++i) {
        if (!client.call()) ++errors;
      }
    });
  }
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("  %d concurrent UDS clients: %d calls in %.2f s (%.0f calls/s), %d errors\n", kClients,
              kClients * kPerClient, elapsed, kClients * kPerClient / elapsed, errors.load());
}

}  // namespace

int main(int argc, char** argv) {
  Service running;
  service = &running;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // IPC_BENCH_SUMMARY=0 leaves the summary out (when profiling one benchmark).
  if (const char* wanted = std::getenv("IPC_BENCH_SUMMARY"); !wanted || std::string_view(wanted) != "0") {
    floors();
    summary();
  }
  service = nullptr;
  return 0;
}
