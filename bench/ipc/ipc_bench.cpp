// One call of the local API round trip over the Unix socket and over the WebSocket, each beside a
// raw Unix-socket ping-pong of the same bytes, plus one client's call rate and 64 concurrent
// clients. The summary after the benchmark table prints the ratios.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

void BM_RawUdsPingPong(benchmark::State& state) {
  UdsClient client(service->raw_path);
  for (auto _ : state) {
    if (!client.call()) state.SkipWithError("raw ping-pong failed");
  }
}
BENCHMARK(BM_RawUdsPingPong);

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
  if (const char* wanted = std::getenv("IPC_BENCH_SUMMARY"); !wanted || std::string_view(wanted) != "0") summary();
  service = nullptr;
  return 0;
}
