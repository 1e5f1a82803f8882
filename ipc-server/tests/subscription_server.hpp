#pragma once
// A real server (Unix socket and loopback WebSocket) built around a router the test fills, and
// clients for both transports behind one small interface: a raw framed socket for the Unix
// socket, Python's `websockets` (through ws_pipe.py) for the WebSocket.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "scrivanta/ipc_server/dispatcher.hpp"
#include "scrivanta/ipc_server/transport.hpp"
#include "scrivanta/protocol/frame_stream.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task.hpp"

namespace scrivanta::ipc_server::testing {

namespace fs = std::filesystem;

inline const std::string kDiscoveryToken = "0f8e9d2c-1b3a-4c5d-8e7f-001122334455";

class SubscriptionServer {
 public:
  using Setup = std::function<void(dispatcher::MethodRouter&, runtime::Runtime&)>;

  explicit SubscriptionServer(const Setup& setup, std::size_t workers = 4) : runtime_({.worker_threads = workers}) {
    std::string pattern = (fs::temp_directory_path() / "ipc-subs-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    socket_path = dir_ / "run" / "plexod.sock";
    auto router = dispatcher::register_system(dispatcher::HandshakeSettings::current_release("abc1234"));
    setup(*router, runtime_);
    context = std::make_shared<transport::ServerContext>();
    context->router = std::shared_ptr<const dispatcher::MethodRouter>(std::move(router));
    context->limiter = transport::make_connection_limiter();
    context->discovery_token = kDiscoveryToken;
    context->client_tokens = std::make_shared<client_tokens::ClientTokenStore>();
    auto uds = transport::bind_uds_listener(runtime_.executor(), socket_path);
    EXPECT_TRUE(uds);
    auto tcp = transport::bind_ws_listener(runtime_.executor());
    EXPECT_TRUE(tcp);
    ws_port = tcp->local_endpoint().port();
    uds_loop_ = runtime::spawn(runtime_, transport::accept_uds_loop(std::move(*uds), context));
    ws_loop_ = runtime::spawn(runtime_, transport::accept_ws_loop(std::move(*tcp), context));
  }
  ~SubscriptionServer() {
    runtime_.shutdown();
    fs::remove_all(dir_);
  }
  std::string ws_url(std::string_view token = kDiscoveryToken) const {
    return fmt::format("ws://127.0.0.1:{}/?token={}", ws_port, token);
  }
  runtime::Runtime& runtime() { return runtime_; }

  fs::path socket_path;
  unsigned short ws_port = 0;
  std::shared_ptr<transport::ServerContext> context;

 private:
  fs::path dir_;
  runtime::Runtime runtime_;
  runtime::Task<void> uds_loop_, ws_loop_;
};

// One client connection: whole JSON-RPC messages out and in.
class Client {
 public:
  virtual ~Client() = default;
  virtual void send(const std::string& text) = 0;
  // The next message, or "<closed>".
  virtual std::string receive() = 0;

  void send(int id, std::string_view method, std::string_view params = "null") {
    send(fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"{}","params":{}}})", id, method, params));
  }
  std::string call(int id, std::string_view method, std::string_view params = "null") {
    send(id, method, params);
    return receive();
  }
};

class UdsClient final : public Client {
 public:
  // `receive_buffer`: a small kernel buffer makes a client that stops reading fill up sooner.
  explicit UdsClient(const fs::path& path, int receive_buffer = 0) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval tv{60, 0};  // a broken server must not hang the run
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    source_ = std::make_unique<protocol::FdFrameSource>(fd_);
    reader_ = std::make_unique<protocol::BufferedFrameReader>(*source_);
  }
  ~UdsClient() override { ::close(fd_); }
  using Client::send;
  void send(const std::string& text) override {
    protocol::FdFrameSink sink(fd_);
    ASSERT_TRUE(protocol::write_frame(sink, text));
  }
  std::string receive() override {
    auto frame = protocol::read_frame(*reader_);
    if (!frame || !*frame) return "<closed>";
    return **frame;
  }

 private:
  int fd_ = -1;
  std::unique_ptr<protocol::FdFrameSource> source_;
  std::unique_ptr<protocol::BufferedFrameReader> reader_;
};

// A WebSocket connection held by a ws_pipe.py process.
class WsClient final : public Client {
 public:
  explicit WsClient(const std::string& url) {
    int to_child[2], from_child[2];
    EXPECT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
    const std::string script = (fs::path(SCRIVANTA_TEST_SOURCE_DIR) / "ws_pipe.py").string();
    ::signal(SIGPIPE, SIG_IGN);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      for (int fd = 3; fd < 1024; ++fd) ::close(fd);  // the server's and other clients' sockets
      ::execl("/usr/bin/python3", "python3", script.c_str(), url.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = ::fdopen(to_child[1], "w");
    out_ = ::fdopen(from_child[0], "r");
    EXPECT_EQ(line(), "OPEN");
  }
  ~WsClient() override {
    std::fputs("Q\n", in_);
    std::fclose(in_);
    std::fclose(out_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  using Client::send;
  void send(const std::string& text) override {
    std::fputs(("S " + text + "\n").c_str(), in_);
    std::fflush(in_);
  }
  std::string receive() override {
    std::fputs("R\n", in_);
    std::fflush(in_);
    std::string got = line();
    return got.starts_with("CLOSED") ? "<closed>" : got;
  }

 private:
  std::string line() {
    std::string out;
    char buf[65536];
    while (std::fgets(buf, sizeof buf, out_)) {
      out += buf;
      if (!out.empty() && out.back() == '\n') {
        out.pop_back();
        return out;
      }
    }
    return "<closed>";
  }
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

enum class Transport { UnixSocket, WebSocket };

inline std::unique_ptr<Client> connect(SubscriptionServer& server, Transport transport, int receive_buffer = 0) {
  if (transport == Transport::UnixSocket) return std::make_unique<UdsClient>(server.socket_path, receive_buffer);
  return std::make_unique<WsClient>(server.ws_url());
}

// A connection whose credential admits `kind`: on the WebSocket a client token issued to that
// kind (the discovery token admits only the desktop application), on the Unix socket any.
inline std::unique_ptr<Client> connect_as(SubscriptionServer& server, Transport transport, protocol::ClientKind kind) {
  if (transport == Transport::UnixSocket || kind == protocol::ClientKind::plexo_ui) return connect(server, transport);
  auto issued = server.context->client_tokens->issue(kind, "test client");
  EXPECT_TRUE(issued);
  return std::make_unique<WsClient>(server.ws_url(issued->token));
}

inline std::string transport_name(const ::testing::TestParamInfo<Transport>& info) {
  return info.param == Transport::UnixSocket ? "UnixSocket" : "WebSocket";
}

inline protocol::json::Value parse(const std::string& text) {
  auto parsed = protocol::json::from_text<protocol::json::Value>(text);
  return parsed ? std::move(*parsed) : protocol::json::Value("<unparsable>");
}

}  // namespace scrivanta::ipc_server::testing
