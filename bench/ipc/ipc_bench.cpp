// One call of the local API round trip over the Unix socket and over the WebSocket, each beside a
// raw Unix-socket ping-pong of the same bytes, plus one client's call rate and 64 concurrent
// clients. Two floors stand beside them: a raw echo of the same bytes whose thread shares the
// client's CPU (the cheapest a round trip over a Unix socket gets), and a libdbus method call
// carrying the same request bytes through a private dbus-daemon the bench starts. The summary
// after the benchmark table prints the medians, their ratios, and the context switches the
// service's threads make per call (counted from /proc/self/task).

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
        peers.emplace_back([fd] {
          protocol::FdFrameSource source(fd);
          protocol::BufferedFrameReader reader(source);
          protocol::FdFrameSink sink(fd);
          for (;;) {
            auto frame = protocol::read_frame(reader);
            if (!frame || !*frame) break;
            if (!protocol::write_frame(sink, kAnswer)) break;
          }
          ::close(fd);
        });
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
  bool call() {
    protocol::FdFrameSink sink(fd_);
    if (!protocol::write_frame(sink, kRequest)) return false;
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

// Echoes every frame with the answer bytes, as the raw server does, from a thread pinned to the
// CPU the constructing thread runs on; that thread is pinned there too while the echo lives, so
// a round trip never leaves the CPU.
class PinnedEcho {
 public:
  PinnedEcho() {
    cpu_ = ::sched_getcpu();
    ::sched_getaffinity(0, sizeof saved_, &saved_);
    pin(cpu_);
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    client_fd_ = fds[0];
    thread_ = std::thread([fd = fds[1], cpu = cpu_] {
      pin(cpu);
      protocol::FdFrameSource source(fd);
      protocol::BufferedFrameReader reader(source);
      protocol::FdFrameSink sink(fd);
      for (;;) {
        auto frame = protocol::read_frame(reader);
        if (!frame || !*frame) break;
        if (!protocol::write_frame(sink, kAnswer)) break;
      }
      ::close(fd);
    });
    source_ = std::make_unique<protocol::FdFrameSource>(client_fd_);
    reader_ = std::make_unique<protocol::BufferedFrameReader>(*source_);
  }
  ~PinnedEcho() {
    ::shutdown(client_fd_, SHUT_RDWR);
    thread_.join();
    ::close(client_fd_);
    ::sched_setaffinity(0, sizeof saved_, &saved_);
  }
  bool call() {
    protocol::FdFrameSink sink(client_fd_);
    if (!protocol::write_frame(sink, kRequest)) return false;
    auto frame = protocol::read_frame(*reader_);
    return frame && *frame && **frame == kAnswer;
  }

 private:
  static void pin(int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ::sched_setaffinity(0, sizeof one, &one);
  }
  int cpu_ = 0;
  cpu_set_t saved_{};
  int client_fd_ = -1;
  std::thread thread_;
  std::unique_ptr<protocol::FdFrameSource> source_;
  std::unique_ptr<protocol::BufferedFrameReader> reader_;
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

void BM_PinnedRawEcho(benchmark::State& state) {
  PinnedEcho echo;
  for (auto _ : state) {
    if (!echo.call()) state.SkipWithError("pinned echo failed");
  }
}
BENCHMARK(BM_PinnedRawEcho);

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

// The median time of one call, in seconds.
template <typename Client>
double median_call(Client& client, int calls) {
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(calls));
  for (int i = 0; i < calls; ++i) {
    const auto start = std::chrono::steady_clock::now();
    client.call();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2), times.end());
  return times[times.size() / 2];
}

void floors() {
  constexpr int kCalls = 20000;
  UdsClient uds(service->socket_path);
  auto dbus = DbusPair::start();
  median_call(uds, 1000);
  if (dbus) median_call(*dbus, 1000);

  const std::uint64_t before = switches_of_other_threads();
  seconds_per_call(uds, kCalls);
  const double switches = static_cast<double>(switches_of_other_threads() - before) / kCalls;

  double pinned = 0;
  {
    PinnedEcho echo;
    median_call(echo, 1000);
    pinned = median_call(echo, kCalls);
  }
  const double call = median_call(uds, kCalls);
  const double dbus_call = dbus ? median_call(*dbus, kCalls) : 0.0;
  double pinned_again = 0;
  {
    PinnedEcho echo;
    pinned_again = median_call(echo, kCalls);
  }
  std::printf("\nfloors (median of %d calls each)\n", kCalls);
  std::printf("  pinned raw echo        %8.2f us (again after: %.2f us)\n", pinned * 1e6, pinned_again * 1e6);
  std::printf("  UDS system.version     %8.2f us   %.2fx the pinned echo (target <= 2x)\n", call * 1e6, call / pinned);
  if (dbus) {
    std::printf("  libdbus method call    %8.2f us   %.2fx the UDS call (target >= 5x)\n", dbus_call * 1e6,
                dbus_call / call);
  } else {
    std::printf("  libdbus method call    not measured (no private dbus-daemon)\n");
  }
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
