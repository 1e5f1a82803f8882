// One call of the local API round trip over the Unix socket and over the WebSocket, each beside a
// raw Unix-socket ping-pong of the same bytes, plus one client's call rate and 64 concurrent
// clients. The calls and the 64 clients are measured against two servers: the real
// scrivanta-plexod of this build, started in a private home and reached over its own socket as an
// outside client reaches it, and the server library inside this process as the second row, with
// as many workers as the service runs (one per hardware thread; IPC_BENCH_WORKERS sets another
// number). Two floors stand beside them: a raw echo of the same bytes, once with its thread on
// the client's CPU (the cheapest a round trip over a Unix socket gets) and once where the
// scheduler puts it, and a libdbus method call carrying the same request bytes through a private
// dbus-daemon the bench starts. Every raw echo, and the bench's client, writes a whole message
// (header and body) with one call and reads it with one when it arrives whole, as the service
// itself sends an answer with one sendmsg; a floor that wrote the header and the body apart would
// cost a second system call each way and flatter every ratio. The summary after the benchmark
// table prints the medians of interleaved rounds (p50 and p99 of each call), each ratio beside its
// floors from the same round, and the context switches and CPU time the server's threads spend
// per call (counted from /proc: a service that polls for the next call trades CPU for the
// wake-ups it saves); the switches' target counts the server's own waits, not the times a busy
// machine's scheduler took a CPU from it. The targets are read like with like: the call with the server's threads
// moved onto the client's CPU, against the echo pinned there; the D-Bus call with its client,
// its daemon and its peer on that CPU too, over that call (the ratio) and over the pinned echo
// (the ceiling). Beside them stand the same calls with the server's threads where the scheduler
// puts them, whose figures move with how fast the machine wakes another CPU. Each call line says
// whether the server's loops poll between calls, and for one that polls only while a CPU is
// spare, how often one was spare around its calls. The bench exits with 1 when a figure of the
// summary misses its target or a call was answered wrongly, and with 2 when the real service did
// not start, ended, or left a call unanswered. No answer is waited for longer than 20 s, and a
// client whose call went unanswered makes no more calls, so a service that stops answering ends
// the bench within minutes instead of holding it.

#include <benchmark/benchmark.h>
#include <dbus/dbus.h>
#include <dirent.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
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
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

#include "bench_stats.hpp"
#include "plexod_service.hpp"
#include "process_cpu.hpp"
#include "scrivanta/ipc_server/dispatcher.hpp"
#include "scrivanta/ipc_server/transport.hpp"
#include "scrivanta/platform/os/spare_cpu.hpp"
#include "scrivanta/protocol/frame_stream.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/testing/dbusmock.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/uds_connection.hpp"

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

// How long a client waits for its answer (or for its request to be taken) before it counts the
// call as unanswered: a guard against a service that stopped answering, far above any call.
constexpr std::chrono::seconds kAnswerLimit{20};

// Calls that were not answered within the limit (or whose connection ended), and calls answered
// with other bytes than the target's answer, over the whole run, every thread's.
std::atomic<int> unanswered_calls{0};
std::atomic<int> wrong_answers{0};

// Every blocking send and read on `fd` (a Unix socket's connect too) gives up after kAnswerLimit.
void limit_waits(int fd) {
  const timeval limit{static_cast<time_t>(kAnswerLimit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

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
void echo_requests(int fd, const std::string& answer_wire) {
  std::string buffer;
  while (read_exactly(fd, buffer, kRequestWire.size()) && buffer == kRequestWire) {
    if (!send_whole(fd, answer_wire)) break;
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
        peers.emplace_back([fd] { echo_requests(fd, kAnswerWire); });
      }
      for (auto& p : peers) p.join();
    });
  }

  // As many workers as the service's runtime takes (0: one per hardware thread), so that the 64
  // clients meet as many loops in either row.
  runtime::Runtime rt{{.worker_threads = static_cast<std::size_t>(
                           std::getenv("IPC_BENCH_WORKERS") ? std::atoi(std::getenv("IPC_BENCH_WORKERS")) : 0)}};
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
  // `answer`: the body every call must be answered with.
  UdsClient(const fs::path& path, std::string answer = kAnswer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    limit_waits(fd_);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (!ok_) ++unanswered_calls;
    source_ = std::make_unique<protocol::FdFrameSource>(fd_);
    reader_ = std::make_unique<protocol::BufferedFrameReader>(*source_);
  }
  ~UdsClient() { ::close(fd_); }
  // The request in one write, as an outside client sends it; the answer through the frame reader,
  // which takes it with one read when it arrives whole. Once a call went unanswered (the limit
  // passed or the connection ended) every later call fails at once: the stream is out of step, and
  // a service that stopped answering would hold each of them for the limit again.
  bool call() {
    if (!ok_) return false;
    if (!send_whole(fd_, kRequestWire)) return unanswered();
    auto frame = protocol::read_frame(*reader_);
    if (!frame || !*frame) return unanswered();
    if (**frame != answer_) {
      ++wrong_answers;
      return false;
    }
    return true;
  }
  bool ok() const { return ok_; }

 private:
  bool unanswered() {
    ++unanswered_calls;
    ok_ = false;
    return false;
  }

  std::string answer_;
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
    limit_waits(ws_.next_layer().native_handle());
  }
  // The answer is read with the same limit as a Unix-socket call's (a blocking read of the stream
  // would wait out a socket's receive limit for good); once one goes unanswered the client stops.
  bool call() {
    if (broken_) return false;
    boost::system::error_code error;
    ws_.write(boost::asio::buffer(kRequest), error);
    boost::beast::flat_buffer buffer;
    bool read = false;
    if (!error) {
      ws_.async_read(buffer, [&](boost::system::error_code e, std::size_t) {
        error = e;
        read = true;
      });
      io_.restart();
      io_.run_for(kAnswerLimit);
    }
    if (error || !read) {
      broken_ = true;
      ++unanswered_calls;
      ws_.next_layer().close(error);
      return false;
    }
    if (boost::beast::buffers_to_string(buffer.data()) != kAnswer) {
      ++wrong_answers;
      return false;
    }
    return true;
  }

 private:
  bool broken_ = false;
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
};

enum class Placement { Pinned, PinnedApart, Unpinned };

// Echoes every request with the answer bytes, as the raw server does, over a socket pair. Pinned:
// its thread runs on the CPU the constructing thread runs on, and that thread is pinned there too
// while the echo lives, so a round trip never leaves the CPU. PinnedApart: the same, but the echo
// runs in a process of its own, so that each round trip switches between two processes on that
// CPU, as a call of the real service does (a switch within one process is cheaper). Unpinned:
// both threads go where the scheduler puts them, as a client's and the service's do.
class RawEcho {
 public:
  // `answer_wire`: the whole answer message the echo writes for every request.
  explicit RawEcho(Placement placement, std::string answer_wire = kAnswerWire)
      : pinned_(placement != Placement::Unpinned), answer_wire_(std::move(answer_wire)) {
    cpu_ = ::sched_getcpu();
    if (pinned_) {
      ::sched_getaffinity(0, sizeof saved_, &saved_);
      pin(cpu_);
    }
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    client_fd_ = fds[0];
    limit_waits(client_fd_);
    if (placement == Placement::PinnedApart) {
      // The child inherits the pinning; it only reads, writes and exits.
      child_ = ::fork();
      if (child_ == 0) {
        ::close(fds[0]);
        echo_requests(fds[1], answer_wire_);
        ::_exit(0);
      }
      ::close(fds[1]);
      return;
    }
    thread_ = std::thread([fd = fds[1], cpu = cpu_, pinned = pinned_, this] {
      if (pinned) pin(cpu);
      echo_requests(fd, answer_wire_);
    });
  }
  ~RawEcho() {
    ::shutdown(client_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
    ::close(client_fd_);
    if (pinned_) ::sched_setaffinity(0, sizeof saved_, &saved_);
  }
  bool call() {
    return send_whole(client_fd_, kRequestWire) && read_exactly(client_fd_, buffer_, answer_wire_.size()) &&
           buffer_ == answer_wire_;
  }

 private:
  static void pin(int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ::sched_setaffinity(0, sizeof one, &one);
  }
  bool pinned_;
  std::string answer_wire_;
  int cpu_ = 0;
  cpu_set_t saved_{};
  int client_fd_ = -1;
  pid_t child_ = -1;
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

// Pins every thread of another process (the real service) to one CPU while it lives, and gives
// each thread back the CPUs it had. With the client pinned to the same CPU, the call is measured
// like the pinned echo: a round trip that never leaves the CPU.
class ProcessPinned {
 public:
  ProcessPinned(pid_t pid, int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    const std::string folder = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = ::opendir(folder.c_str());
    if (!tasks) return;
    while (dirent* entry = ::readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      const pid_t tid = static_cast<pid_t>(std::atol(entry->d_name));
      cpu_set_t saved;
      if (::sched_getaffinity(tid, sizeof saved, &saved) != 0) continue;
      if (::sched_setaffinity(tid, sizeof one, &one) == 0) threads_.emplace_back(tid, saved);
    }
    ::closedir(tasks);
  }
  ~ProcessPinned() {
    for (auto& [tid, saved] : threads_) ::sched_setaffinity(tid, sizeof saved, &saved);
  }
  ProcessPinned(const ProcessPinned&) = delete;
  ProcessPinned& operator=(const ProcessPinned&) = delete;

 private:
  std::vector<std::pair<pid_t, cpu_set_t>> threads_;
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

// What every thread of process `pid` (0: this process, leaving out the calling thread) has done
// so far: its voluntary context switches (it waited), its involuntary ones (the scheduler gave its
// CPU to another thread, which a busy machine does more often), and its time on a CPU.
struct ThreadCounters {
  std::uint64_t switches = 0;
  std::uint64_t preempted = 0;
  std::uint64_t cpu_ns = 0;
};

ThreadCounters counters_of_threads(pid_t pid) {
  const long self = ::syscall(SYS_gettid);
  const std::string folder = pid == 0 ? std::string("/proc/self/task") : "/proc/" + std::to_string(pid) + "/task";
  ThreadCounters total;
  DIR* tasks = ::opendir(folder.c_str());
  if (!tasks) return total;
  while (dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.' || (pid == 0 && std::atol(entry->d_name) == self)) continue;
    const std::string task = folder + "/" + entry->d_name;
    std::ifstream status(task + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:")) {
        total.switches += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
      } else if (line.starts_with("nonvoluntary_ctxt_switches:")) {
        total.preempted += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
      }
    }
    // The first field of schedstat: nanoseconds spent running.
    std::ifstream schedstat(task + "/schedstat");
    std::uint64_t ran = 0;
    if (schedstat >> ran) total.cpu_ns += ran;
  }
  ::closedir(tasks);
  return total;
}

// A server the summary's rows are measured against: the real service process, or the server
// library inside this process.
struct Target {
  std::string name;
  fs::path socket;
  std::string answer;  // its answer to the request
  pid_t pid = 0;       // whose threads' context switches count; 0 for this process
  // Its loops poll for the next call before they sleep, while the machine has a CPU to spare.
  bool polls = false;
};

Target* real_service = nullptr;  // null when the real service did not start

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

void BM_PlexodUdsCall(benchmark::State& state) {
  if (!real_service) {
    state.SkipWithError("the real service did not start");
    return;
  }
  UdsClient client(real_service->socket, real_service->answer);
  for (auto _ : state) {
    if (!client.call()) state.SkipWithError("call failed");
  }
}
BENCHMARK(BM_PlexodUdsCall);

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

// The median and the 99th percentile of one call, in seconds, and how many calls failed.
struct Times {
  double p50 = 0;
  double p99 = 0;
  int failed = 0;
};

template <typename Client>
Times call_times(Client& client, int calls) {
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(calls));
  int failed = 0;
  for (int i = 0; i < calls; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!client.call()) ++failed;
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return {scrivanta::bench::percentile_of_sorted(times, 0.50), scrivanta::bench::percentile_of_sorted(times, 0.99),
          failed};
}

// One target's figures, a sample per round.
struct CallRow {
  const Target* target = nullptr;
  std::unique_ptr<UdsClient> client;
  std::string answer_wire;
  int failed = 0;        // the calls of its rounds (floors included) that failed
  double switches = 0;   // the server's threads' waits per call
  double preempted = 0;  // and the times the scheduler took their CPU
  double cpu_us = 0;     // the server's threads' CPU time per call
  std::vector<double> echo_pinned, call_pinned, call_pinned_p99, echo_unpinned, call_unpinned, call_unpinned_p99;
  std::vector<double> ratio_pinned, ratio_pinned_p99, ratio_unpinned, ratio_across;
  // The server's threads moved onto the client's CPU as well, against the pinned echo.
  std::vector<double> call_both_pinned, call_both_pinned_p99, ratio_both_pinned, ratio_both_pinned_p99;
  // The D-Bus call with every party on the client's CPU over this row's call so placed (the
  // ratio), and over the pinned echo (the ceiling); and the D-Bus call unpinned over the unpinned
  // call.
  std::vector<double> dbus_ratio, dbus_ceiling, dbus_ratio_unpinned;
  // Looks at whether a CPU was spare (the polling loops' own test), before and after each batch of
  // calls: how many found one, of how many, for each placement.
  struct SpareLooks {
    int spare = 0;
    int looks = 0;
    void look() {
      ++looks;
      if (scrivanta::platform::os::spare_cpu()) ++spare;
    }
  };
  SpareLooks spare_pinned, spare_both_pinned, spare_unpinned;
};

// Whether the row's loops polled while its calls of one placement ran.
std::string polling(const CallRow& row, const CallRow::SpareLooks& looks) {
  if (!row.target->polls) return "loops' polling off";
  return fmt::format("loops' polling on while a CPU is spare: spare at {} of {} looks", looks.spare, looks.looks);
}

void print_row(const CallRow& row, bool dbus) {
  using scrivanta::bench::goal;
  using scrivanta::bench::median;
  std::printf("  %s\n", row.target->name.c_str());
  // A failed call's time is no call's time: the rounds measured nothing that a goal can be read on.
  if (row.failed != 0) {
    std::printf("    %d calls of its rounds failed or went unanswered (every call answered: %s)\n", row.failed,
                goal(false));
    return;
  }
  std::printf("    one-write raw echo, pinned to the client's CPU%s   %8.2f us\n",
              row.target->pid != 0 ? ", in a process of its own" : "", median(row.echo_pinned) * 1e6);
  std::printf(
      "    UDS system.version, client and server pinned to the client's CPU  p50 %8.2f us  p99 %8.2f us   p50 %.2fx "
      "the pinned echo (like with like; target <= 1.5x: %s), p99 %.2fx; %s\n",
      median(row.call_both_pinned) * 1e6, median(row.call_both_pinned_p99) * 1e6, median(row.ratio_both_pinned),
      goal(median(row.ratio_both_pinned) <= 1.5), median(row.ratio_both_pinned_p99),
      polling(row, row.spare_both_pinned).c_str());
  std::printf(
      "    UDS system.version, client pinned, the server's threads anywhere  p50 %8.2f us  p99 %8.2f us   p50 %.2fx "
      "the pinned echo, p99 %.2fx; %s\n",
      median(row.call_pinned) * 1e6, median(row.call_pinned_p99) * 1e6, median(row.ratio_pinned),
      median(row.ratio_pinned_p99), polling(row, row.spare_pinned).c_str());
  std::printf("    one-write raw echo, unpinned                     %8.2f us\n", median(row.echo_unpinned) * 1e6);
  std::printf(
      "    UDS system.version, unpinned       p50 %8.2f us  p99 %8.2f us   p50 %.2fx the unpinned echo, %.2fx the "
      "pinned one; %s\n",
      median(row.call_unpinned) * 1e6, median(row.call_unpinned_p99) * 1e6, median(row.ratio_unpinned),
      median(row.ratio_across), polling(row, row.spare_unpinned).c_str());
  if (dbus) {
    // Under a ceiling of 7.5x or less the D-Bus call is too close to the echo for the ratio to
    // say anything about this call, and the target does not apply.
    const bool applies = median(row.dbus_ceiling) > 7.5;
    std::printf(
        "    libdbus method call, its client, daemon and peer pinned to the client's CPU: %.2fx this row's call so "
        "placed; ceiling %.2fx (over the pinned one-write echo; target >= 5x where the ceiling is above 7.5x: %s); "
        "unpinned %.2fx the unpinned call\n",
        median(row.dbus_ratio), median(row.dbus_ceiling),
        applies ? goal(median(row.dbus_ratio) >= 5) : "does not apply", median(row.dbus_ratio_unpinned));
  }
  std::printf(
      "    service context switches per UDS call: %.2f waits (target <= 1.5: %s) and %.2f preemptions by the "
      "scheduler; "
      "service CPU per call %.2f us\n",
      row.switches, goal(row.switches <= 1.5), row.preempted, row.cpu_us);
}

// Rounds of every measurement in turn, so that a change of the machine's load during the run
// reaches the floors and the calls alike; each ratio is taken within its round, against floors
// that carry the same answer bytes, and the summary prints the medians over the rounds. The goals
// are read where the call and its floor have the same placement: every party of the round trip on
// one CPU, the client's, as the pinned echo's two threads are (a call that crosses CPUs pays for
// the wake-up of another CPU, which an idle machine makes slow and a busy one makes cheap or dear
// by turns, and which the echo on one CPU never pays).
void floors(const std::vector<const Target*>& targets) {
  constexpr int kRounds = 7;
  constexpr int kCalls = 5000;
  auto dbus = DbusPair::start();
  // The private bus's daemon, to be placed with the D-Bus call's other parties.
  pid_t dbus_daemon = 0;
  if (dbus) {
    call_times(*dbus, 1000);
    for (const pid_t pid : scrivanta::bench::descendants_of()) {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      if (comm >> name && name == "dbus-daemon") dbus_daemon = pid;
    }
  }
  std::vector<CallRow> rows;
  for (const Target* target : targets) {
    CallRow row;
    row.target = target;
    row.client = std::make_unique<UdsClient>(target->socket, target->answer);
    row.answer_wire = wire(target->answer);
    call_times(*row.client, 1000);
    const ThreadCounters before = counters_of_threads(target->pid);
    seconds_per_call(*row.client, kCalls);
    const ThreadCounters after = counters_of_threads(target->pid);
    row.switches = static_cast<double>(after.switches - before.switches) / kCalls;
    row.preempted = static_cast<double>(after.preempted - before.preempted) / kCalls;
    row.cpu_us = static_cast<double>(after.cpu_ns - before.cpu_ns) / 1e3 / kCalls;
    rows.push_back(std::move(row));
  }

  std::vector<double> dbus_call, dbus_call_pinned;
  for (int round = 0; round < kRounds; ++round) {
    std::optional<Times> dbus_pinned;
    {
      // The client on the CPU it runs on, for the whole of the round's pinned part.
      PinnedHere here;
      const int cpu = ::sched_getcpu();
      for (CallRow& row : rows) {
        // The echo and the client's call on the same CPU, one after the other (the server's
        // threads where the scheduler puts them); then the server's threads moved onto that CPU
        // as well, as the echo's thread is. The library's threads are this process's.
        // The real service's floor runs in a process of its own, as the service does; the
        // library's is a thread of this process, as the library's loops are.
        RawEcho echo(row.target->pid != 0 ? Placement::PinnedApart : Placement::Pinned, row.answer_wire);
        call_times(echo, 200);
        const Times pinned_floor = call_times(echo, kCalls);
        row.spare_pinned.look();
        const Times pinned_call = call_times(*row.client, kCalls);
        row.spare_pinned.look();
        Times both_pinned_call;
        {
          ProcessPinned server_here(row.target->pid != 0 ? row.target->pid : ::getpid(), cpu);
          call_times(*row.client, 200);
          row.spare_both_pinned.look();
          both_pinned_call = call_times(*row.client, kCalls);
          row.spare_both_pinned.look();
        }
        row.failed += pinned_floor.failed + pinned_call.failed + both_pinned_call.failed;
        row.echo_pinned.push_back(pinned_floor.p50);
        row.call_pinned.push_back(pinned_call.p50);
        row.call_pinned_p99.push_back(pinned_call.p99);
        row.ratio_pinned.push_back(pinned_call.p50 / pinned_floor.p50);
        row.ratio_pinned_p99.push_back(pinned_call.p99 / pinned_floor.p99);
        row.call_both_pinned.push_back(both_pinned_call.p50);
        row.call_both_pinned_p99.push_back(both_pinned_call.p99);
        row.ratio_both_pinned.push_back(both_pinned_call.p50 / pinned_floor.p50);
        row.ratio_both_pinned_p99.push_back(both_pinned_call.p99 / pinned_floor.p99);
      }
      if (dbus) {
        // The D-Bus call's client, its peer's thread (both of this process) and the daemon on
        // the same CPU, as the calls above were.
        ProcessPinned peer_here(::getpid(), cpu);
        std::optional<ProcessPinned> daemon_here;
        if (dbus_daemon != 0) daemon_here.emplace(dbus_daemon, cpu);
        call_times(*dbus, 200);
        dbus_pinned = call_times(*dbus, kCalls);
      }
    }
    for (CallRow& row : rows) {
      RawEcho unpinned(Placement::Unpinned, row.answer_wire);
      call_times(unpinned, 200);
      const Times unpinned_floor = call_times(unpinned, kCalls);
      row.spare_unpinned.look();
      const Times unpinned_call = call_times(*row.client, kCalls);
      row.spare_unpinned.look();
      row.failed += unpinned_floor.failed + unpinned_call.failed;
      row.echo_unpinned.push_back(unpinned_floor.p50);
      row.call_unpinned.push_back(unpinned_call.p50);
      row.call_unpinned_p99.push_back(unpinned_call.p99);
      row.ratio_unpinned.push_back(unpinned_call.p50 / unpinned_floor.p50);
      row.ratio_across.push_back(unpinned_call.p50 / row.echo_pinned.back());
    }
    if (dbus) {
      const double d = call_times(*dbus, kCalls).p50;
      dbus_call.push_back(d);
      dbus_call_pinned.push_back(dbus_pinned->p50);
      for (CallRow& row : rows) {
        row.dbus_ratio.push_back(dbus_pinned->p50 / row.call_both_pinned.back());
        row.dbus_ceiling.push_back(dbus_pinned->p50 / row.echo_pinned.back());
        row.dbus_ratio_unpinned.push_back(d / row.call_unpinned.back());
      }
    }
  }
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf("\nfloors: medians of %d interleaved rounds of %d calls each (load average %.2f %.2f %.2f)\n", kRounds,
              kCalls, load[0], load[1], load[2]);
  for (const CallRow& row : rows) print_row(row, dbus != nullptr);
  if (dbus) {
    std::printf("  libdbus method call    %8.2f us with every party on the client's CPU, %8.2f us unpinned\n",
                scrivanta::bench::median(dbus_call_pinned) * 1e6, scrivanta::bench::median(dbus_call) * 1e6);
  } else {
    std::printf("  libdbus method call    not measured (no private dbus-daemon)\n");
  }
}

// 64 clients at once, each on its own connection and thread, calling as fast as answers come.
void throughput(const Target& target) {
  constexpr int kClients = 64;
  constexpr int kPerClient = 2000;
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&] {
      UdsClient client(target.socket, target.answer);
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
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf(
      "  %d concurrent UDS clients, %s: %d calls in %.2f s (%.0f calls/s), %d errors (every call answered: %s) (load "
      "average %.2f)\n",
      kClients, target.name.c_str(), kClients * kPerClient, elapsed, kClients * kPerClient / elapsed, errors.load(),
      scrivanta::bench::goal(errors.load() == 0), load[0]);
}

void summary(const std::vector<const Target*>& targets) {
  constexpr int kCalls = 20000;
  const int failed_before = unanswered_calls.load() + wrong_answers.load();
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
  std::printf("\nsummary, server library in this process (%d calls each)\n", kCalls);
  std::printf("  raw UDS ping-pong      %8.2f us\n", raw1 * 1e6);
  std::printf("  UDS system.version     %8.2f us   ratio %.2fx (target <= 3x: %s)   %.0f calls/s from one client\n",
              uds_call * 1e6, uds_call / raw1, scrivanta::bench::goal(uds_call / raw1 <= 3), 1.0 / uds_call);
  std::printf("  raw UDS ping-pong      %8.2f us\n", raw2 * 1e6);
  std::printf("  WS system.version      %8.2f us   ratio %.2fx   %.0f calls/s from one client\n", ws_call * 1e6,
              ws_call / raw2, 1.0 / ws_call);
  if (const int failed = unanswered_calls.load() + wrong_answers.load() - failed_before; failed != 0)
    std::printf("  %d of these calls failed or went unanswered (every call answered: %s)\n", failed,
                scrivanta::bench::goal(false));
  for (const Target* target : targets) throughput(*target);
}

}  // namespace

int main(int argc, char** argv) {
  // The real service first, in a private home; the server library's rows follow it in every
  // round, as the second row.
  scrivanta::bench::PlexodService plexod("bench-ipc");
  Target real;
  if (plexod.up()) {
    scrivanta::testing::UdsConnection probe(plexod.socket());
    probe.send(kRequest);
    // The service's runtime polls before its loops sleep, while a CPU is spare.
    real = Target{fmt::format("real service (scrivanta-plexod, pid {})", plexod.pid()), plexod.socket(),
                  probe.next().value_or(std::string()), plexod.pid(), true};
    if (!real.answer.empty()) real_service = &real;
  }
  if (!real_service)
    std::fprintf(stderr, "the real service did not start; its rows are left out\n%s\n", plexod.err().c_str());
  Service running;
  service = &running;
  Target library{fmt::format("server library in this process ({} workers)", running.rt.worker_threads()),
                 running.socket_path, kAnswer, 0};
  std::vector<const Target*> targets;
  if (real_service) targets.push_back(real_service);
  targets.push_back(&library);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // IPC_BENCH_SUMMARY=0 leaves the summary out (when profiling one benchmark).
  if (const char* wanted = std::getenv("IPC_BENCH_SUMMARY"); !wanted || std::string_view(wanted) != "0") {
    floors(targets);
    summary(targets);
  }
  service = nullptr;
  real_service = nullptr;
  // A call that failed leaves a round's figures measuring nothing: the run fails, whatever the
  // goals read.
  if (wrong_answers.load() != 0) {
    std::printf("%d calls were answered with other bytes than the service's answer\n", wrong_answers.load());
    scrivanta::bench::goal_missed() = true;
  }
  const int goals = scrivanta::bench::goals_exit_code();
  if (real.answer.empty() || !plexod.running()) {
    std::printf("the real service %s\n",
                real.answer.empty() ? "did not start or never answered" : "ended during the bench");
    std::fflush(stdout);
    return 2;
  }
  if (unanswered_calls.load() != 0) {
    std::printf("%d calls went unanswered within %lld s\n", unanswered_calls.load(),
                static_cast<long long>(kAnswerLimit.count()));
    std::fflush(stdout);
    return 2;
  }
  return goals;
}
