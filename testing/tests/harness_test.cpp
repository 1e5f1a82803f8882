// The shared test helpers themselves: what a fixture promises a test has to hold, or every test
// built on it checks less than it claims.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "scrivanta/platform/paths.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/launch_stubs.hpp"
#include "scrivanta/testing/rpc_client.hpp"
#include "scrivanta/testing/server_harness.hpp"
#include "scrivanta/testing/service_process.hpp"
#include "scrivanta/testing/uds_connection.hpp"

namespace scrivanta::testing {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

TEST(TempDir, GoesWithEverythingInItEvenLockedFolders) {
  if (::geteuid() == 0) GTEST_SKIP() << "folder permissions do not bind root";
  fs::path kept;
  {
    TempDir dir;
    kept = dir.path();
    write_file(dir.path() / "a/b/locked/inner.txt", "x");
    fs::permissions(dir.path() / "a/b/locked", fs::perms::none);
    fs::permissions(dir.path() / "a", fs::perms::owner_read | fs::perms::owner_exec);
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(Files, WriteThenReadKeepsEveryByteAndCreatesTheFolders) {
  TempDir dir;
  const std::string bytes("one\0two\r\n\xFF", 10);
  write_file(dir.path() / "x/y/z.bin", bytes);
  EXPECT_EQ(file_text(dir.path() / "x/y/z.bin"), bytes);
  write_file(dir.path() / "x/y/z.bin", "short");
  EXPECT_EQ(file_text(dir.path() / "x/y/z.bin"), "short") << "a write replaces the whole content";
  EXPECT_EQ(file_text(dir.path() / "missing"), "");
}

TEST(Files, AWriteThatCannotHappenFailsTheTest) {
  TempDir dir;
  write_file(dir.path() / "file", "");
  EXPECT_NONFATAL_FAILURE(write_file(dir.path() / "file/below", "x"), "could not write");
}

// A listening socket whose one peer writes the given chunks, then closes.
class ScriptedPeer {
 public:
  ScriptedPeer(const fs::path& path, std::vector<std::string> chunks) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    thread_ = std::thread([this, chunks = std::move(chunks)] {
      const int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      char request[4096];
      received_ =
          std::string(request, static_cast<std::size_t>(std::max<ssize_t>(0, ::read(peer, request, sizeof request))));
      for (const std::string& chunk : chunks) {
        if (::send(peer, chunk.data(), chunk.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(chunk.size())) break;
      }
      ::close(peer);
    });
  }
  ~ScriptedPeer() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  // What the client sent, once the peer is done.
  std::string received() {
    thread_.join();
    return received_;
  }

 private:
  int fd_ = -1;
  std::string received_;
  std::thread thread_;
};

TEST(UdsConnection, ReadsFramesWhateverTheChunksAndStopsAtABadHeader) {
  const struct {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::optional<std::string>> expected;
  } cases[] = {
      {"one frame", {"Content-Length: 2\r\n\r\n{}"}, {"{}", std::nullopt}},
      {"two frames in one write",
       {"Content-Length: 1\r\n\r\naContent-Length: 3\r\n\r\nbcd"},
       {"a", "bcd", std::nullopt}},
      {"split inside header and body", {"Content-Len", "gth: 4\r", "\n\r\nab", "cd"}, {"abcd", std::nullopt}},
      {"further header lines", {"Content-Type: x\r\nContent-Length: 2\r\n\r\nok"}, {"ok", std::nullopt}},
      {"length not a number", {"Content-Length: 2x\r\n\r\nok"}, {std::nullopt}},
      {"no length", {"Content-Type: x\r\n\r\nok"}, {std::nullopt}},
      {"body cut short", {"Content-Length: 5\r\n\r\nab"}, {std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ScriptedPeer peer(dir.path() / "s.sock", c.chunks);
    UdsConnection connection(dir.path() / "s.sock");
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.send(R"({"id":1})"));
    for (const auto& expected : c.expected) EXPECT_EQ(connection.next(), expected);
    EXPECT_EQ(peer.received(), "Content-Length: 8\r\n\r\n{\"id\":1}");
  }
}

// A peer that reads one request and never answers it, sending a notification every 10 ms until
// the test is done with it.
class NotifyingPeer {
 public:
  explicit NotifyingPeer(const fs::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    thread_ = std::thread([this] {
      const int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      char request[4096];
      (void)::read(peer, request, sizeof request);
      const std::string body = R"({"jsonrpc":"2.0","method":"devices.event","params":{}})";
      const std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      while (!stop_) {
        if (::send(peer, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ::close(peer);
    });
  }
  ~NotifyingPeer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The answer limit holds for the call as a whole: notifications that keep coming must not keep
// a call that is never answered waiting (the test would hang until CTest's limit).
TEST(RpcClient, ACallNeverAnsweredEndsAtItsLimitWhileNotificationsFlow) {
  TempDir dir;
  NotifyingPeer peer(dir.path() / "s.sock");
  RpcClient client(dir.path() / "s.sock", std::chrono::milliseconds(300));
  ASSERT_TRUE(client.connection.connected());
  protocol::json::Value answer;
  EXPECT_NONFATAL_FAILURE(answer = client.call("system.version"), "no answer to system.version");
  EXPECT_TRUE(answer.is_null());
  EXPECT_FALSE(client.notifications.empty());
}

TEST(UdsConnection, NoServerNoConnection) {
  TempDir dir;
  UdsConnection connection(dir.path() / "nobody.sock");
  EXPECT_FALSE(connection.connected());
  EXPECT_FALSE(connection.send("{}"));
  EXPECT_EQ(uds_call(dir.path() / "nobody.sock", "{}"), std::nullopt);
}

TEST(UdsConnection, RequestTextAndReadiness) {
  EXPECT_EQ(rpc_request(7, "system.version"), R"({"jsonrpc":"2.0","id":7,"method":"system.version","params":null})");
  EXPECT_EQ(rpc_request(-1, "a.b", R"({"x":[1]})"), R"({"jsonrpc":"2.0","id":-1,"method":"a.b","params":{"x":[1]}})");
  TempDir dir;
  ScriptedPeer peer(dir.path() / "s.sock", {"Content-Length: 2\r\n\r\n{}Content-Length: 2\r\n\r\n[]"});
  UdsConnection connection(dir.path() / "s.sock");
  ASSERT_TRUE(connection.connected());
  // Nothing comes before the peer has read the request.
  EXPECT_FALSE(connection.readable_within(std::chrono::milliseconds(0)));
  EXPECT_EQ(connection.call("{}"), "{}");
  // The second frame came in the same read: buffered, so readable without the socket.
  EXPECT_TRUE(connection.readable_within(std::chrono::milliseconds(0)));
  EXPECT_EQ(connection.next(), "[]");
  // The peer's end of the stream is readable too, and reads as nothing.
  EXPECT_TRUE(connection.readable_within(std::chrono::seconds(20)));
  EXPECT_EQ(connection.next(), std::nullopt);
  EXPECT_EQ(connection.call("{}"), "<closed>");
}

TEST(ServerHarness, ServesItsRouterOnAPrivateSocketAndGoesWithItsFolder) {
  namespace dispatcher = ipc_server::dispatcher;
  fs::path folder;
  {
    ServerHarness server([](dispatcher::MethodRouter& router, runtime::Runtime&) {
      router.register_public(
          "test.echo",
          dispatcher::make_handler([](protocol::json::Value params, const dispatcher::ConnectionInfo&)
                                       -> boost::asio::awaitable<dispatcher::HandlerResult> { co_return params; }));
    });
    folder = server.folder();
    EXPECT_EQ(server.socket_path(), folder / "run" / "plexod.sock");
    EXPECT_EQ(fs::status(server.socket_path()).type(), fs::file_type::socket);
    EXPECT_EQ(fs::status(server.socket_path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_NE(server.ws_port(), 0);
    EXPECT_EQ(server.ws_url("t"), "ws://127.0.0.1:" + std::to_string(server.ws_port()) + "/?token=t");
    EXPECT_EQ(server.context().discovery_token, std::string(kDiscoveryToken));

    UdsConnection client(server.socket_path());
    EXPECT_EQ(client.call(rpc_request(1, "test.echo", R"([1,"a"])")), R"({"jsonrpc":"2.0","id":1,"result":[1,"a"]})");
    // The system methods come with the router.
    EXPECT_NE(client.call(rpc_request(2, "system.version")).find(R"("result":{"channel":"release")"),
              std::string::npos);
  }
  EXPECT_FALSE(fs::exists(folder));
}

// The server's time limits run on the clock the test gives: the idle limit passes when the test
// moves the clock, not after ten real minutes.
TEST(ServerHarness, TimeLimitsRunOnTheGivenClockAndTheGivenTokenStoreIsUsed) {
  runtime::ManualClock clock;
  auto tokens = std::make_shared<ipc_server::client_tokens::ClientTokenStore>();
  ServerHarness server({}, {.worker_threads = 2, .clock = &clock, .client_tokens = tokens});
  EXPECT_EQ(&server.client_tokens(), tokens.get());
  EXPECT_EQ(server.context().limits.clock, &clock);
  UdsConnection client(server.socket_path());
  EXPECT_NE(client.call(rpc_request(1, "system.version")), "<closed>");
  ASSERT_TRUE(server.runtime().block_on(clock.wait_for_sleepers(1)));
  clock.advance(server.context().limits.idle_timeout);
  EXPECT_EQ(client.next(), std::nullopt) << "reaped when the clock passed the idle limit";
}

// A child ends on the stopping signals whatever its parent blocks or ignores: the simulated-device
// hosts block SIGTERM and SIGINT to take them in a wait, and a service started from there used to
// sleep through the SIGTERM meant to end it until it was killed 20 s later.
TEST(ChildProcess, EndsOnAStoppingSignalTheParentBlocksOrIgnores) {
  TempDir dir;
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(::strsignal(sig));
    std::optional<Finished> finished;
    // Another thread blocks the signal and the process ignores it while the child starts, so that
    // neither is left behind for the tests after this one.
    std::thread parent([&] {
      sigset_t blocked;
      sigemptyset(&blocked);
      sigaddset(&blocked, sig);
      pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
      struct sigaction ignore {
      }, before{};
      ignore.sa_handler = SIG_IGN;
      ::sigaction(sig, &ignore, &before);
      ChildProcess child("/bin/sleep", {"30"}, {}, dir.path() / "out", dir.path() / "err");
      ::sigaction(sig, &before, nullptr);
      ASSERT_GT(child.pid(), 0);
      child.signal(sig);
      finished = child.wait(std::chrono::seconds(10));
    });
    parent.join();
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->exit_code, 128 + sig);
  }
}

// Launch tools a program starts without waiting for them run side by side, and a test reads
// their record while they do: each call it finds is whole, and none is lost or mixed with another.
TEST(LaunchToolStubs, ToolsRunningSideBySideRecordWholeCalls) {
  LaunchToolStubs stubs;
  constexpr int kTools = 32;
  std::vector<std::string> args = {"the first argument"};
  for (int i = 0; i < 15; ++i) args.push_back("argument " + std::to_string(i) + " of the call");
  std::string quoted;
  for (const std::string& arg : args) quoted += " '" + arg + "'";
  ChildProcess tools("/bin/sh",
                     {"-c", "i=0; while [ $i -lt " + std::to_string(kTools) + " ]; do xdg-open \"$i\"" + quoted +
                                " & i=$((i+1)); done; wait"},
                     {"PATH=" + stubs.folder().string()}, stubs.folder().parent_path() / "tools.out",
                     stubs.folder().parent_path() / "tools.err");
  std::size_t torn = 0;
  while (tools.running()) {
    for (const LaunchToolCall& call : stubs.calls()) {
      if (call.tool != "xdg-open" || call.args.size() != args.size() + 1) ++torn;
    }
  }
  ASSERT_EQ(tools.wait().exit_code, 0) << tools.err();
  EXPECT_EQ(torn, 0u) << "calls read in part or mixed with another";
  std::vector<std::string> seen;
  for (const LaunchToolCall& call : stubs.calls()) {
    EXPECT_EQ(call.tool, "xdg-open");
    ASSERT_EQ(call.args.size(), args.size() + 1) << ::testing::PrintToString(call.args);
    EXPECT_EQ(std::vector<std::string>(call.args.begin() + 1, call.args.end()), args);
    seen.push_back(call.args[0]);
  }
  std::sort(seen.begin(), seen.end());
  std::vector<std::string> expected;
  for (int i = 0; i < kTools; ++i) expected.push_back(std::to_string(i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen, expected);
}

// The paths the fixture names are the ones the service derives from the environment it gets.
TEST(ServiceHome, NamesThePathsTheServiceDerivesAndRestoresTheTestsEnvironment) {
  for (const ServiceFolders folders : {ServiceFolders::UnderHome, ServiceFolders::Xdg}) {
    SCOPED_TRACE(folders == ServiceFolders::Xdg ? "xdg" : "under home");
    ::setenv("XDG_CONFIG_HOME", "/nowhere/config", 1);
    ::unsetenv("XDG_DATA_HOME");
    const auto home_before = env("HOME");
    {
      ServiceHome home("paths", folders);
      home.share_with_this_process();
      EXPECT_EQ(env("HOME"), home.home().string());
      EXPECT_EQ(env("SCRIVANTA_PLEXO_INSTANCE"), "paths");
      EXPECT_EQ(platform::socket_path(), home.socket());
      EXPECT_EQ(platform::discovery_file_path(), home.discovery());
      auto dirs = platform::ServiceDirs::resolve();
      ASSERT_TRUE(dirs);
      EXPECT_EQ(dirs->config, home.config());
      EXPECT_EQ(dirs->logs, home.logs());
      const auto environment = home.environment();
      for (const std::string& variable :
           {"HOME=" + home.home().string(), std::string("SCRIVANTA_PLEXO_INSTANCE=paths")}) {
        EXPECT_NE(std::find(environment.begin(), environment.end(), variable), environment.end()) << variable;
      }
      const bool names_xdg = std::any_of(environment.begin(), environment.end(),
                                         [](const std::string& v) { return v.starts_with("XDG_CONFIG_HOME="); });
      EXPECT_EQ(names_xdg, folders == ServiceFolders::Xdg);
    }
    EXPECT_EQ(env("XDG_CONFIG_HOME"), "/nowhere/config");
    EXPECT_EQ(env("XDG_DATA_HOME"), std::nullopt);
    EXPECT_EQ(env("HOME"), home_before);
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

}  // namespace
}  // namespace scrivanta::testing
