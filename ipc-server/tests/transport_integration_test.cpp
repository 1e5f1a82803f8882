// A real server on a real Unix socket and a real loopback WebSocket, with independent clients:
// raw sockets for the framed Unix socket and the HTTP upgrade, Python's `websockets` for sessions.

#include "scrivanta/ipc_server/transport.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "scrivanta/ipc_server/dispatcher.hpp"
#include "scrivanta/ipc_server/pending_connections.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/connection_flood.hpp"
#include "scrivanta/testing/server_harness.hpp"
#include "scrivanta/testing/uds_connection.hpp"
#include "test_support.hpp"

namespace scrivanta::ipc_server::transport {
namespace {

namespace fs = std::filesystem;
using dispatcher::ConnectionInfo;
using dispatcher::HandlerResult;
using protocol::json::Value;
using testing::LogCapture;
using namespace std::chrono_literals;

const std::string kDiscovery(::scrivanta::testing::kDiscoveryToken);

// Waits for a condition that the server makes true; the limit only keeps a broken build from
// hanging the run.
using scrivanta::testing::eventually;

struct Counters {
  std::atomic<int> started{0};
  std::atomic<int> aborted{0};  // test.block runs whose wait was aborted
  std::atomic<int> dispatched{0};
  std::atomic<int> sent{0}, full{0}, closed{0};
  std::shared_ptr<runtime::Semaphore> release = std::make_shared<runtime::Semaphore>(0);
  // The waits of test.park runs, in the order they began, for test.wake to complete.
  std::mutex parked_mutex;
  std::vector<boost::asio::any_completion_handler<void()>> parked;
  std::atomic<int> parked_count{0};

  // A small number for the calling thread, the same for every call on that thread.
  int thread_number() {
    std::lock_guard lock(threads_mutex);
    return threads.try_emplace(std::this_thread::get_id(), static_cast<int>(threads.size())).first->second;
  }
  std::mutex threads_mutex;
  std::map<std::thread::id, int> threads;
};

// Completes every parked wait in the order the waits began, inside its own call; answers how
// many it completed.
class WakeHandler final : public dispatcher::AtOnceHandler {
 public:
  explicit WakeHandler(std::shared_ptr<Counters> counters) : counters_(std::move(counters)) {}
  HandlerResult answer(Value, const ConnectionInfo&) override {
    std::vector<boost::asio::any_completion_handler<void()>> parked;
    {
      std::lock_guard lock(counters_->parked_mutex);
      parked.swap(counters_->parked);
    }
    for (auto& handler : parked) std::move(handler)();
    return Value(static_cast<int>(parked.size()));
  }

 private:
  std::shared_ptr<Counters> counters_;
};

// The in-process server with the methods these tests drive: test.block waits for a permit the
// test adds, test.park for a test.wake, test.count counts its runs, test.flood queues
// notifications, test.log logs inside its request.
class Server {
 public:
  explicit Server(runtime::Clock* clock = nullptr, std::size_t permits = kMaxConnections)
      : harness_([this](dispatcher::MethodRouter& router, runtime::Runtime&) { register_test_methods(router); },
                 // Every time limit of the server runs on a clock the test moves, so no limit ever
                 // fires because the run is slow (under ThreadSanitizer, say).
                 {.connection_permits = permits, .clock = clock ? clock : &own_clock_, .client_tokens = store}),
        socket_path(harness_.socket_path()),
        ws_port(harness_.ws_port()),
        context(harness_.shared_context()) {}

  Counters& counters() { return *counters_; }
  // The orderly stop of every connection, as the service runs it when it stops.
  runtime::Task<void> stop_connections() { return harness_.stop_connections(); }
  std::string ws_url(const std::string& token) const { return harness_.ws_url(token); }

  std::shared_ptr<client_tokens::ClientTokenStore> store = std::make_shared<client_tokens::ClientTokenStore>();

 private:
  void register_test_methods(dispatcher::MethodRouter& router) {
    auto counters = counters_;
    router.register_public(
        "test.block",
        dispatcher::make_handler([counters](Value, const ConnectionInfo&) -> boost::asio::awaitable<HandlerResult> {
          counters->started++;
          try {
            auto permit = co_await counters->release->acquire();
            permit.forget();
          } catch (const boost::system::system_error& e) {
            if (e.code() == boost::asio::error::operation_aborted) counters->aborted++;
            throw;
          }
          co_return Value("done");
        }));
    // The thread the handler runs on; test.hop awaits a task on another of the runtime's loops
    // first, and names the thread it comes back to.
    router.register_public(
        "test.thread",
        dispatcher::make_handler([counters](Value, const ConnectionInfo&) -> boost::asio::awaitable<HandlerResult> {
          co_return Value(counters->thread_number());
        }));
    router.register_public(
        "test.hop",
        dispatcher::make_handler([counters](Value, const ConnectionInfo&) -> boost::asio::awaitable<HandlerResult> {
          auto elsewhere = runtime::spawn(runtime::Runtime::current()->next_executor(),
                                          [](std::shared_ptr<Counters> counters) -> boost::asio::awaitable<int> {
                                            co_return counters->thread_number();
                                          }(counters));
          (void)co_await elsewhere.join();
          co_return Value(counters->thread_number());
        }));
    // test.park waits until a test.wake request completes its wait: test.wake answers at once,
    // and completes the waits it finds right inside its own step, so that the parked requests
    // finish (and queue their answers) while that step runs.
    router.register_public(
        "test.park",
        dispatcher::make_handler([counters](Value, const ConnectionInfo&) -> boost::asio::awaitable<HandlerResult> {
          auto park = [counters](boost::asio::any_completion_handler<void()> handler) {
            std::lock_guard lock(counters->parked_mutex);
            counters->parked.push_back(std::move(handler));
            counters->parked_count++;
          };
          co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
              park, boost::asio::use_awaitable);
          co_return Value("woken");
        }));
    router.register_public("test.wake", WakeHandler(counters));
    router.register_public(
        "test.log", dispatcher::make_handler([](Value, const ConnectionInfo&) -> boost::asio::awaitable<HandlerResult> {
          platform::log_event(platform::LogLevel::Info, "test", "inside a request");
          co_return Value();
        }));
    router.register_public(
        "test.count",
        dispatcher::make_handler([counters](Value, const ConnectionInfo&) -> boost::asio::awaitable<HandlerResult> {
          counters->dispatched++;
          co_return Value(counters->dispatched.load());
        }));
    router.register_public(
        "test.flood",
        dispatcher::make_handler([counters](Value params,
                                            const ConnectionInfo& connection) -> boost::asio::awaitable<HandlerResult> {
          const std::uint64_t n = params["n"].as_u64().value_or(0);
          // "f" of 16 KiB, or of `bytes` bytes; with "vary", of 1 to `bytes` bytes by turns.
          const std::uint64_t bytes = params["bytes"].as_u64().value_or(16384);
          const bool vary = params["vary"].as_bool().value_or(false);
          for (std::uint64_t i = 0; i < n; ++i) {
            const std::string filler(vary ? 1 + (i * 37) % bytes : bytes, 'x');
            switch (
                connection.notifications.try_send({"test.event", "test-1", Value::object({{"i", i}, {"f", filler}})})) {
              case runtime::TrySendOutcome::Sent: counters->sent++; break;
              case runtime::TrySendOutcome::Full: counters->full++; break;
              case runtime::TrySendOutcome::Closed: counters->closed++; break;
            }
          }
          co_return Value("flooded");
        }));
    client_tokens::register_client_tokens(router, store);
  }

  std::shared_ptr<Counters> counters_ = std::make_shared<Counters>();
  runtime::ManualClock own_clock_;  // outlives the server, whose tasks sleep on it
  ::scrivanta::testing::ServerHarness harness_;

 public:
  fs::path socket_path;
  unsigned short ws_port = 0;
  std::shared_ptr<ServerContext> context;
};

void set_receive_limit(int fd) {
  timeval tv{20, 0};  // a broken server must not hang the run
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

using UdsClient = ::scrivanta::testing::UdsConnection;
using ::scrivanta::testing::rpc_request;

const std::string kVersionAnswer =
    R"({"jsonrpc":"2.0","id":1,"result":{"channel":"release","daemon_version":"1.0.1","protocol_version":1}})";

int tcp_connect(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  set_receive_limit(fd);
  return fd;
}

std::string read_until_closed(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string raw_upgrade(unsigned short port, const std::string& target, const std::optional<std::string>& host_line) {
  int fd = tcp_connect(port);
  std::string req = "GET " + target + " HTTP/1.1\r\n";
  if (host_line) req += *host_line + "\r\n";
  req +=
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string answer = read_until_closed(fd);
  ::close(fd);
  return answer;
}

// Runs the Python client and returns its output lines.
std::vector<std::string> run_ws_client(const std::vector<std::string>& args,
                                       std::function<void(const std::string&)> on_line = {}) {
  std::string command = "/usr/bin/python3 " + (fs::path(SCRIVANTA_TEST_SOURCE_DIR) / "ws_client.py").string();
  for (const auto& a : args) {
    std::string quoted = "'";
    for (char c : a) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += " " + quoted + "'";
  }
  command += " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::vector<std::string> lines;
  char buf[65536];
  while (pipe && std::fgets(buf, sizeof buf, pipe)) {
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (on_line) on_line(line);
    lines.push_back(line);
  }
  if (pipe) ::pclose(pipe);
  return lines;
}

TEST(UnixSocket, FolderAndSocketArePrivate) {
  Server server;
  struct stat st {};
  ASSERT_EQ(::stat(server.socket_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(server.socket_path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A folder in the socket's place is refused.
  boost::asio::io_context io;
  const auto blocked = server.socket_path.parent_path() / "dir.sock";
  fs::create_directories(blocked);
  EXPECT_FALSE(bind_uds_listener(io.get_executor(), blocked));
}

// Another user's process that reaches the socket (a folder opened up, a socket handed over) is
// closed before anything is read from it.
TEST(UnixSocket, AnotherUsersProcessIsClosedUnanswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  LogCapture log;
  Server server;
  // The server's own folders opened up for the test (the temporary root and the socket's folder).
  ASSERT_EQ(::chmod(server.socket_path.parent_path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(server.socket_path.parent_path().parent_path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(server.socket_path.c_str(), 0666), 0);
  const std::string body = rpc_request(1, "system.version");
  const std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls from here on: the parent's threads do not exist in the child.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", server.socket_path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(11);
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    char byte = 0;
    const ssize_t n = ::read(fd, &byte, 1);
    // Closed with the request unread: the end of the stream, or a reset.
    const bool closed = n == 0 || (n < 0 && errno == ECONNRESET);
    ::_exit(closed ? 0 : n > 0 ? 12 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "10/11: could not connect as uid 65534, 12: answered, 13: not closed within 20 s";
  ASSERT_TRUE(eventually([&] { return !log.with_message("uds connection error").empty(); }));
  EXPECT_EQ(log.with_message("uds connection error").at(0).field("error"),
            "peer uid 65534 is not the service's uid 0; closing");
  // The service's own user is still served.
  UdsClient own(server.socket_path);
  EXPECT_EQ(own.call(rpc_request(1, "system.version")), kVersionAnswer);
}

TEST(UnixSocket, CallsAndEnvelopeErrors) {
  LogCapture log;
  Server server;
  UdsClient client(server.socket_path);
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.call(rpc_request(1, "system.version")), kVersionAnswer);
  // An event logged by a handler carries the request's span: method and trace id.
  EXPECT_EQ(client.call(R"({"jsonrpc":"2.0","id":9,"method":"test.log","trace":"4bf92f3577b34da6a3ce929d0e0e4736"})"),
            R"({"jsonrpc":"2.0","id":9,"result":null})");
  const auto inside = log.with_message("inside a request");
  ASSERT_EQ(inside.size(), 1u);
  ASSERT_EQ(inside[0].spans.size(), 1u);
  EXPECT_EQ(inside[0].spans[0].name, "ipc");
  ASSERT_EQ(inside[0].spans[0].fields.size(), 2u);
  EXPECT_EQ(inside[0].spans[0].fields[0].name, "method");
  EXPECT_EQ(inside[0].spans[0].fields[0].text(), "test.log");
  EXPECT_EQ(inside[0].spans[0].fields[1].name, "trace_id");
  EXPECT_EQ(inside[0].spans[0].fields[1].text(), "4bf92f3577b34da6a3ce929d0e0e4736");
  ASSERT_TRUE(
      client.send(R"({"jsonrpc":"2.0","method":"test.count"})"));  // no id: no answer, but it does not run either
  EXPECT_THAT(client.call("{oops"),
              ::testing::StartsWith(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"invalid JSON: )"));
  EXPECT_EQ(client.call(rpc_request(2, "test.count")), R"({"jsonrpc":"2.0","id":2,"result":1})");
  EXPECT_EQ(client.call(rpc_request(3, "keymap.set")),
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"method not found: keymap.set"}})");
  EXPECT_EQ(
      client.call(rpc_request(4, "system.clientTokens.list")),
      R"({"jsonrpc":"2.0","id":4,"error":{"code":-32004,"message":"method `system.clientTokens.list` requires capability ConnectedApps"}})");
  EXPECT_THAT(client.call(rpc_request(5, "system.handshake", R"({"client_version":"1.0.1","client_kind":"plexoctl"})")),
              ::testing::HasSubstr(R"("session_token":"cvvsohgxdx-yqcwym")"));
  EXPECT_EQ(client.call(rpc_request(6, "system.clientTokens.list")), R"({"jsonrpc":"2.0","id":6,"result":[]})");
  // A length above 16 MiB ends the connection with a warning.
  ASSERT_TRUE(client.send_raw("Content-Length: 16777217\r\n\r\n"));
  EXPECT_FALSE(client.next());
  EXPECT_TRUE(eventually([&] { return !log.with_message("uds connection error").empty(); }));
  EXPECT_TRUE(log.with_message("uds connection error").at(0).spans.empty())
      << "the connection's own events are in no request";
}

// The part of an answer after "result": (these results are small numbers).
std::string result_of(const std::string& answer) {
  const auto at = answer.find(R"("result":)");
  if (at == std::string::npos) return "no result in " + answer;
  return answer.substr(at + 9, answer.find('}', at) - at - 9);
}

// Each connection is served on one of the server's event loops: every call it makes is handled
// on that loop's thread (a handler that awaits work on another loop comes back to it), and new
// connections are handed to the loops in turn, so that every loop serves some.
TEST(UnixSocket, EachConnectionStaysOnOneLoopAndTheConnectionsSpreadOverAll) {
  Server server;
  const std::size_t loops = ::scrivanta::testing::ServerHarnessOptions{}.worker_threads;
  std::vector<std::unique_ptr<UdsClient>> clients;
  for (std::size_t i = 0; i < 2 * loops; ++i) {
    clients.push_back(std::make_unique<UdsClient>(server.socket_path));
    ASSERT_TRUE(clients.back()->connected());
  }
  // Every connection is answered once before any handler hops, since a hop takes a loop in turn
  // as well and would move the turn of a connection accepted meanwhile.
  std::vector<std::set<std::string>> served(clients.size());
  for (std::size_t k = 0; k < clients.size(); ++k)
    served[k].insert(result_of(clients[k]->call(rpc_request(1, "test.thread"))));
  std::set<std::string> threads;
  for (std::size_t k = 0; k < clients.size(); ++k) {
    std::set<std::string>& own = served[k];
    for (int n = 2; n <= 24; ++n) {
      own.insert(result_of(clients[k]->call(rpc_request(n, n % 3 == 0 ? "test.hop" : "test.thread"))));
    }
    EXPECT_EQ(own.size(), 1u) << "connection " << k << " was served on threads " << ::testing::PrintToString(own);
    threads.insert(own.begin(), own.end());
  }
  EXPECT_EQ(threads.size(), loops) << ::testing::PrintToString(threads);
}

// Answers go out in the order their requests finished, also when a request that waited
// finishes inside the step of one that answers at once: there, the at-once answer was made after
// the other one reached the connection's mailbox, so it must not overtake it.
TEST(UnixSocket, AnAnswerMadeAtOnceWaitsForTheOnesThatFinishedDuringItsStep) {
  Server server;
  UdsClient client(server.socket_path);
  for (int parked = 1; parked <= 2; ++parked) {
    SCOPED_TRACE(fmt::format("{} parked", parked));
    server.counters().parked_count = 0;
    for (int i = 1; i <= parked; ++i) ASSERT_TRUE(client.send(rpc_request(i, "test.park")));
    ASSERT_TRUE(eventually([&] { return server.counters().parked_count == parked; }));
    ASSERT_TRUE(client.send(rpc_request(10, "test.wake")));
    for (int i = 1; i <= parked; ++i) {
      EXPECT_EQ(client.next(), fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":"woken"}})", i));
    }
    EXPECT_EQ(client.next(), fmt::format(R"({{"jsonrpc":"2.0","id":10,"result":{}}})", parked));
    // Once those are out, an answer made at once is the next again.
    EXPECT_EQ(client.call(rpc_request(1, "system.version")), kVersionAnswer);
  }
}

TEST(UnixSocket, The33rdRequestWaitsForAFreePlace) {
  Server server;
  UdsClient client(server.socket_path);
  for (int i = 1; i <= 33; ++i) ASSERT_TRUE(client.send(rpc_request(i, "test.block")));
  ASSERT_TRUE(eventually([&] { return server.counters().started == 32; }));
  std::this_thread::sleep_for(50ms);  // room for a wrong implementation to start the 33rd
  EXPECT_EQ(server.counters().started, 32);
  server.counters().release->add_permits(1);
  ASSERT_TRUE(eventually([&] { return server.counters().started == 33; }));
  server.counters().release->add_permits(32);
  std::set<std::string> answers;
  for (int i = 0; i < 33; ++i) answers.insert(client.next().value_or(""));
  EXPECT_EQ(answers.size(), 33u);
  EXPECT_TRUE(answers.contains(R"({"jsonrpc":"2.0","id":33,"result":"done"})"));
}

// A connection that ends aborts the requests it still runs; what they waited for is left to
// the requests of other connections.
TEST(UnixSocket, AClosedConnectionAbortsTheRequestsItStillRuns) {
  Server server;
  {
    UdsClient client(server.socket_path);
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(client.send(rpc_request(i, "test.block")));
    ASSERT_TRUE(eventually([&] { return server.counters().started == 3; }));
  }
  ASSERT_TRUE(eventually([&] { return server.counters().aborted == 3; }));
  server.counters().release->add_permits(1);
  UdsClient next(server.socket_path);
  EXPECT_EQ(next.call(rpc_request(7, "test.block")), R"({"jsonrpc":"2.0","id":7,"result":"done"})");
  EXPECT_EQ(server.counters().aborted, 3);
}

TEST(UnixSocket, The257thConnectionWaitsUnserved) {
  Server server;
  std::vector<std::unique_ptr<UdsClient>> clients;
  for (int i = 0; i < 256; ++i) {
    clients.push_back(std::make_unique<UdsClient>(server.socket_path));
    ASSERT_EQ(clients.back()->call(rpc_request(1, "system.version")), kVersionAnswer) << i;
  }
  UdsClient extra(server.socket_path);
  ASSERT_TRUE(extra.connected());  // accepted by the kernel and the loop, but not served
  ASSERT_TRUE(extra.send(rpc_request(1, "system.version")));
  EXPECT_FALSE(extra.readable_within(100ms));
  clients.front()->close();
  EXPECT_EQ(extra.next(), kVersionAnswer);
}

TEST(UnixSocket, AStalledClientLosesNotificationsAndOthersAreServed) {
  LogCapture log;
  runtime::ManualClock clock;
  Server server(&clock);
  UdsClient stalled(server.socket_path);
  int small = 4096;
  ::setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(stalled.send(rpc_request(1, "test.flood", R"({"n":3000})")));
  ASSERT_TRUE(eventually([&] { return server.counters().full > 0 || server.counters().sent == 3000; }));
  EXPECT_GT(server.counters().full, 0);
  EXPECT_FALSE(log.with_message("notification dropped (slow client)").empty());
  UdsClient other(server.socket_path);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(other.call(rpc_request(1, "system.version")), kVersionAnswer);
  // The stalled write ends the connection after the write limit: asleep on the clock are both
  // connections' idle watchdogs and the stalled connection's write watchdog.
  ASSERT_TRUE(eventually([&] { return clock.sleepers() >= 3; }));
  clock.advance(server.context->limits.write_timeout);
  EXPECT_TRUE(eventually([&] {
    for (const auto& l : log.with_message("uds connection error")) {
      if (l.field("error") == "write to client timed out") return true;
    }
    return false;
  }));
  EXPECT_EQ(other.call(rpc_request(1, "system.version")), kVersionAnswer);
}

// Notifications queued together go out together (several frames in one write); whether the
// client takes them at once or a few kilobytes at a time, each arrives whole and in the order it
// was queued, and the answer of the request that queued them arrives too.
TEST(UnixSocket, QueuedNotificationsArriveWholeAndInOrderHoweverTheClientReads) {
  // Small notifications fill a whole gathered write of many frames, which a small receive
  // buffer cuts anywhere: inside a header, between frames, inside a body.
  struct Case {
    const char* name;
    int receive_buffer;  // 0: the kernel's default
    std::uint64_t bytes;
    bool vary;
  };
  for (const Case& c : {Case{"default receive buffer", 0, 2048, false}, Case{"4 KiB receive buffer", 4096, 2048, false},
                        Case{"4 KiB receive buffer, small frames", 4096, 40, true},
                        Case{"default receive buffer, small frames", 0, 200, true}}) {
    SCOPED_TRACE(c.name);
    Server server;
    UdsClient client(server.socket_path, c.receive_buffer);
    // Within the connection's queue, in number and in bytes: nothing drops.
    constexpr std::uint64_t kCount = 1000;
    ASSERT_TRUE(client.send(rpc_request(
        1, "test.flood", fmt::format(R"({{"n":1000,"bytes":{},"vary":{}}})", c.bytes, c.vary ? "true" : "false"))));
    std::uint64_t next = 0;
    bool answered = false;
    while (next < kCount || !answered) {
      auto body = client.next();
      ASSERT_TRUE(body) << "after " << next << " notifications";
      auto message = protocol::json::parse(*body);
      ASSERT_TRUE(message) << *body;
      if (!(*message)["id"].is_null()) {
        EXPECT_EQ(*(*message)["result"].as_string(), "flooded");
        answered = true;
        continue;
      }
      ASSERT_NE((*message)["method"].as_string(), nullptr) << *body;
      ASSERT_EQ(*(*message)["method"].as_string(), "test.event");
      ASSERT_EQ((*message)["params"]["i"].as_u64(), next);
      ASSERT_EQ((*message)["params"]["f"].as_string()->size(), c.vary ? 1 + (next * 37) % c.bytes : c.bytes);
      ++next;
    }
    EXPECT_EQ(server.counters().sent, static_cast<int>(kCount));
    EXPECT_EQ(server.counters().full, 0);
  }
}

TEST(UnixSocket, IdleConnectionsAreReaped) {
  LogCapture log;
  runtime::ManualClock clock;
  Server server(&clock);
  UdsClient client(server.socket_path);
  EXPECT_EQ(client.call(rpc_request(1, "system.version")), kVersionAnswer);
  ASSERT_TRUE(eventually([&] { return clock.sleepers() >= 1; }));
  clock.advance(600s);
  EXPECT_FALSE(client.next());
  EXPECT_TRUE(eventually([&] { return !log.with_message("lsp connection idle past timeout; reaping").empty(); }));
}

struct Refusal {
  std::string target;
  std::optional<std::string> host;
  const char* status_line;
};

TEST(WebSocketGate, RefusalsOverTheWire) {
  LogCapture log;
  Server server;
  const std::string ok_host = "Host: 127.0.0.1:" + std::to_string(server.ws_port);
  const std::vector<Refusal> cases = {
      {"/?token=" + kDiscovery, "Host: 192.168.1.2:80", "HTTP/1.1 403"},
      {"/?token=" + kDiscovery, "Host: LOCALHOST", "HTTP/1.1 403"},
      {"/?token=" + kDiscovery, "Host: 127.0.0.1:80@evil.example", "HTTP/1.1 403"},
      {"/?token=" + kDiscovery, "Host: 127.0.0.1:" + std::to_string(server.ws_port + 1), "HTTP/1.1 403"},
      {"/?token=" + kDiscovery, std::nullopt, "HTTP/1.1 400"},
      {"/", ok_host, "HTTP/1.1 401"},
      {"/?token=wrong", ok_host, "HTTP/1.1 401"},
      {"/?token=x&token=" + kDiscovery, ok_host, "HTTP/1.1 401"},
      {"/?token=" + kDiscovery.substr(0, 8) + "%2D" + kDiscovery.substr(9), ok_host, "HTTP/1.1 401"},
      {"/?token=cvvsohgxdx-yqcwym", ok_host, "HTTP/1.1 401"},
  };
  const auto started = std::chrono::steady_clock::now();
  for (const auto& c : cases) {
    const std::string answer = raw_upgrade(server.ws_port, c.target, c.host);
    EXPECT_THAT(answer, ::testing::StartsWith(c.status_line)) << c.target;
    EXPECT_THAT(answer, ::testing::EndsWith("\r\n\r\nupgrade rejected")) << c.target;
  }
  EXPECT_EQ(server.counters().dispatched, 0);
  // At most one line per 5 s window of the rate limiter (a slow run may span two windows).
  const auto windows =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started) / 5s;
  EXPECT_LE(log.with_message("ws: rejected upgrade").size(), 1u + static_cast<std::size_t>(windows));
  // So are the connection errors the refusals end with.
  EXPECT_TRUE(eventually([&] { return !log.with_message("ws connection error").empty(); }));
  EXPECT_LE(log.with_message("ws connection error").size(), 1u + static_cast<std::size_t>(windows));
}

TEST(WebSocket, SessionWithTheDiscoveryToken) {
  LogCapture log;
  Server server;
  auto lines = run_ws_client(
      {server.ws_url(kDiscovery), "--origin", "null",
       "text:" + rpc_request(1, "system.handshake", R"({"client_version":"1.0.1","client_kind":"plexo-ui"})"),
       "binary:" + rpc_request(1, "system.version"), "badbinary", "ping", "text:" + rpc_request(1, "system.version"),
       "close"});
  ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
  EXPECT_THAT(lines[0], ::testing::HasSubstr(R"("daemon_version":"1.0.1")"));
  EXPECT_EQ(lines[1], "TEXT " + kVersionAnswer);
  EXPECT_EQ(lines[2], "PONG");
  EXPECT_EQ(lines[3], kVersionAnswer);
  EXPECT_EQ(lines[4], "CLOSED 1000");
  auto origin = log.with_message("ws: non-first-party Origin (token-gated)");
  ASSERT_EQ(origin.size(), 1u);
  EXPECT_EQ(origin[0].field("origin"), "null");
  EXPECT_EQ(log.with_message("ws: dropping non-UTF8 binary frame").size(), 1u);
}

TEST(WebSocket, ClientTokenKindAndRevocationClosesItsConnection) {
  Server server;
  const auto issued = server.store->issue(protocol::ClientKind::nordelle, "writer");
  ASSERT_TRUE(issued);
  auto mismatch = run_ws_client(
      {server.ws_url(issued->token),
       "text:" + rpc_request(1, "system.handshake", R"({"client_version":"1.0.1","client_kind":"plexoctl"})"),
       "close"});
  ASSERT_FALSE(mismatch.empty());
  EXPECT_THAT(mismatch[0], ::testing::HasSubstr("client_kind does not match the authenticated transport credential"));
  auto lines = run_ws_client(
      {server.ws_url(issued->token),
       "text:" + rpc_request(1, "system.handshake", R"({"client_version":"1.0.1","client_kind":"nordelle"})"),
       "wait-closed"},
      [&](const std::string& line) {
        if (line.find("\"result\"") != std::string::npos) {
          ASSERT_TRUE(server.store->revoke(issued->token_id));
        }
      });
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  // The server closes the session itself, with a policy violation, rather than dropping it.
  EXPECT_EQ(lines[1], "CLOSED 1008");
  EXPECT_EQ(run_ws_client({server.ws_url(issued->token), "close"}), (std::vector<std::string>{"STATUS 401"}));
}

// A completed upgrade on a raw socket: the test then reads the server's frames byte for byte.
int raw_session(unsigned short port) {
  const int fd = tcp_connect(port);
  const std::string req = "GET /?token=" + kDiscovery + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  EXPECT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string head;
  char c;
  while (!head.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) head += c;
  EXPECT_THAT(head, ::testing::StartsWith("HTTP/1.1 101")) << head;
  return fd;
}

std::string receive_exactly(int fd, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

TEST(WebSocket, AStoppingServerAnswersWhatRunsThenClosesEveryConnection) {
  Server server;
  // A request that runs on the Unix socket while the server stops.
  UdsClient uds(server.socket_path);
  ASSERT_TRUE(uds.send(rpc_request(1, "test.block")));
  ASSERT_TRUE(eventually([&] { return server.counters().started == 1; }));
  std::optional<runtime::Task<void>> stopping;
  auto lines = run_ws_client({server.ws_url(kDiscovery), "text:" + rpc_request(1, "system.version"), "wait-closed"},
                             [&](const std::string& line) {
                               if (line == kVersionAnswer) stopping = server.stop_connections();
                             });
  // The idle session is closed with a normal closure, by the closing handshake.
  EXPECT_EQ(lines, (std::vector<std::string>{kVersionAnswer, "CLOSED 1000"}));
  ASSERT_TRUE(stopping);
  // The stop waits for the request still running; what comes in meanwhile starts nothing.
  ASSERT_TRUE(uds.send(rpc_request(2, "test.count")));
  EXPECT_FALSE(stopping->is_finished());
  server.counters().release->add_permits(1);
  EXPECT_EQ(uds.next(), R"({"jsonrpc":"2.0","id":1,"result":"done"})");
  EXPECT_EQ(uds.next(), std::nullopt);  // then the stream ends
  EXPECT_EQ(server.counters().dispatched, 0);
  EXPECT_TRUE(eventually([&] { return stopping->is_finished(); }));
  EXPECT_EQ(server.context->connections->size(), 0u);
  // A connection that starts while the server stops is closed as soon as it is set up.
  EXPECT_EQ(run_ws_client({server.ws_url(kDiscovery), "wait-closed"}), (std::vector<std::string>{"CLOSED 1000"}));
}

TEST(WebSocket, APeerThatDoesNotAnswerTheCloseOrARequestThatRunsOnCannotHoldTheStop) {
  runtime::ManualClock clock;
  Server server(&clock);
  UdsClient uds(server.socket_path);
  ASSERT_TRUE(uds.send(rpc_request(1, "test.block")));  // never released
  ASSERT_TRUE(eventually([&] { return server.counters().started == 1; }));
  const int fd = raw_session(server.ws_port);
  ASSERT_TRUE(eventually([&] { return server.context->connections->size() == 2; }));
  auto stopping = server.stop_connections();
  // The Close frame: final, opcode 8, unmasked, status 1000 and no reason.
  EXPECT_EQ(receive_exactly(fd, 4), std::string("\x88\x02\x03\xe8", 4));
  // Asleep on the clock: the close's wait for the peer, the Unix socket's wait for its running
  // request and its idle watchdog, and the stop's own time limit.
  ASSERT_TRUE(eventually([&] { return clock.sleepers() >= 4; })) << clock.sleepers();
  EXPECT_FALSE(stopping.is_finished());
  clock.advance(server.context->limits.close_flush_timeout);
  char byte;
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);  // the server closed the socket without the answer
  EXPECT_EQ(uds.next(), std::nullopt);    // the request's time ran out: no answer, end of stream
  EXPECT_TRUE(eventually([&] { return stopping.is_finished(); }));
  ::close(fd);
}

// Connections waiting in the kernel's accept queue of the listener on 127.0.0.1:<port>: the
// ones the server has not taken yet.
std::optional<unsigned long> accept_queue(unsigned short port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote_address, state, queues;
    fields >> slot >> local_address >> remote_address >> state >> queues;
    if (local_address != local || state != "0A") continue;
    const auto colon = queues.find(':');
    if (colon == std::string::npos) return std::nullopt;
    return std::stoul(queues.substr(colon + 1), nullptr, 16);
  }
  return std::nullopt;
}

// Anybody on the machine can reach the WebSocket port and open connections that never send an
// upgrade. Held open in greater number than the connection limit, they must take none of the
// connections the owner's Unix socket or a real upgrade needs. The upgrade deadline never passes
// here (the clock stands still), so nothing that waits behind them would ever be served.
TEST(WebSocket, IdleConnectionsThatNeverUpgradeStarveNeitherTheUnixSocketNorARealUpgrade) {
  runtime::ManualClock clock;
  Server server(&clock);
  constexpr int kIdle = static_cast<int>(kMaxConnections) + 44;
  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) idle.push_back(tcp_connect(server.ws_port));
  // The server has taken more of them than the connection limit (or all, if it does not wait).
  ASSERT_TRUE(eventually([&] {
    return accept_queue(server.ws_port).value_or(kIdle) < static_cast<unsigned long>(kIdle) - kMaxConnections;
  })) << accept_queue(server.ws_port).value_or(0);
  UdsClient owner(server.socket_path);
  ASSERT_TRUE(owner.send(rpc_request(1, "system.version")));
  ASSERT_TRUE(owner.readable_within(10000ms)) << "the owner's call waits behind idle WebSocket connections";
  EXPECT_EQ(owner.next(), kVersionAnswer);
  EXPECT_EQ(run_ws_client({server.ws_url(kDiscovery), "text:" + rpc_request(1, "system.version"), "close"}),
            (std::vector<std::string>{kVersionAnswer, "CLOSED 1000"}));
  // The idle connections hold none of the shared connections: only the owner's does.
  EXPECT_TRUE(eventually([&] { return server.context->limiter->available() == kMaxConnections - 1; }))
      << server.context->limiter->available();
  // The pending upgrades stay bounded: the oldest idle connections made room and were closed;
  // the newest still wait for their upgrade (one place went to the real client's).
  const auto closed_by_server = [](int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0;
  };
  const auto waiting = static_cast<int>(kMaxPendingUpgrades) - 1;
  EXPECT_TRUE(eventually([&] { return std::count_if(idle.begin(), idle.end(), closed_by_server) == kIdle - waiting; }));
  EXPECT_EQ(std::count_if(idle.end() - waiting, idle.end(), closed_by_server), 0);
  for (int fd : idle) ::close(fd);
}

// Another user on the machine keeps many idle connections open to the WebSocket port and opens
// a new one for each the server closes. However long that goes on, every upgrade of the
// service's own user that waits meanwhile is still served.
TEST(WebSocket, AnotherUsersFloodOfIdleConnectionsCannotCrowdOutTheOwnersUpgrades) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  runtime::ManualClock clock;  // no upgrade deadline passes: only crowding closes a connection
  Server server(&clock);
  constexpr int kFlood = 300;
  ::scrivanta::testing::ConnectionFlood flood(server.ws_port, kFlood, 65534);
  ASSERT_TRUE(flood.reopened(kFlood)) << "the server closes none of the flood's connections";
  std::vector<int> owner;
  for (int i = 0; i < static_cast<int>(kMaxPendingUpgrades); ++i) owner.push_back(tcp_connect(server.ws_port));
  // More than the whole flood (all of it could be queued ahead of the owner's connections) and
  // twice the pending set since: the owner's connections have waited through that many arrivals.
  ASSERT_TRUE(flood.reopened(kFlood + 2 * static_cast<int>(kMaxPendingUpgrades)));
  int upgraded = 0;
  for (int fd : owner) {
    const std::string req = "GET /?token=" + kDiscovery +
                            " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.ws_port) +
                            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) head += c;
    if (head.starts_with("HTTP/1.1 101")) ++upgraded;
  }
  for (int fd : owner) ::close(fd);
  EXPECT_TRUE(flood.stop()) << "could not connect as uid 65534";
  EXPECT_EQ(upgraded, static_cast<int>(kMaxPendingUpgrades)) << "owner upgrades that went through";
}

// Connections asked to make room among pending requests (one place here): one whose whole
// request head has come stays, since it is read at once, and those still sending their request
// are closed in its place; only when all that wait have theirs whole does the oldest go, the
// oldest not carrying the owner's discovery token first. None carries a credential otherwise.
TEST(PendingConnections, OneWhoseRequestHeadHasComeIsReadRatherThanClosedToMakeRoom) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = acceptor.local_endpoint().port();
  auto set = std::make_shared<PendingConnections>(1);
  struct Pending {
    explicit Pending(asio::ip::tcp::socket s) : socket(std::move(s)) {}
    int client = -1;
    asio::ip::tcp::socket socket;
    RequestStart start{[](std::string_view) { return false; }};
    std::optional<PendingConnections::Ticket> ticket;
    bool closed = false;
    std::function<void()> expire = [this] { closed = true; };
  };
  std::vector<std::unique_ptr<Pending>> pending;
  const auto arrive = [&](const std::string& sent) -> Pending& {
    const int client = tcp_connect(port);
    (void)::send(client, sent.data(), sent.size(), MSG_NOSIGNAL);
    auto& p = *pending.emplace_back(std::make_unique<Pending>(acceptor.accept()));
    p.client = client;
    p.ticket.emplace(set->add());
    asio::co_spawn(io, expire_when_crowded(p.socket, p.start, *p.ticket, p.expire), asio::detached);
    for (int i = 0; i < 100; ++i) io.poll();
    return p;
  };
  const std::string line = "GET /?token=none HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  Pending& whole = arrive(line + "\r\n");
  Pending& cut = arrive(line);  // asks the older one, whose request has come, then this one
  EXPECT_FALSE(whole.closed) << "a request that has come was closed to make room";
  EXPECT_TRUE(cut.closed);
  Pending& later = arrive(line + "\r\n");  // whole too: the older of the two goes
  EXPECT_TRUE(whole.closed);
  EXPECT_FALSE(later.closed);
  // The owner's discovery token on a whole request: a later whole one (a client token's) goes in
  // its place, though the owner's is the oldest.
  later.ticket.reset();
  Pending& owners = arrive(line + "\r\n");
  owners.ticket->carries_owners_credential();
  Pending& client = arrive(line + "\r\n");
  EXPECT_FALSE(owners.closed) << "the owner's whole request was closed in place of a client token's";
  EXPECT_TRUE(client.closed);
  for (const auto& p : pending) ::close(p->client);
}

TEST(WebSocket, AnUpgradeThatNeverFinishesIsClosedAtTheDeadline) {
  LogCapture log;
  runtime::ManualClock clock;
  Server server(&clock);
  const int fd = tcp_connect(server.ws_port);
  ASSERT_TRUE(eventually([&] { return clock.sleepers() >= 1; }));
  clock.advance(10s);
  char byte;
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
  ::close(fd);
  EXPECT_TRUE(eventually([&] {
    for (const auto& l : log.with_message("ws connection error")) {
      if (l.field("error") == "ws upgrade handshake timed out") return true;
    }
    return false;
  }));
}

}  // namespace
}  // namespace scrivanta::ipc_server::transport
