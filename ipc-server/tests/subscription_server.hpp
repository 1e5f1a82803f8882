#pragma once
// Clients of the in-process server (scrivanta/testing/server_harness.hpp) for both transports
// behind one small interface: a raw framed socket for the Unix socket, Python's `websockets`
// (through ws_pipe.py) for the WebSocket.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "scrivanta/ipc_server/dispatcher.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/testing/server_harness.hpp"
#include "scrivanta/testing/uds_connection.hpp"

namespace scrivanta::ipc_server::testing {

namespace fs = std::filesystem;

using ::scrivanta::testing::kDiscoveryToken;
using ::scrivanta::testing::ServerHarness;

// One client connection: whole JSON-RPC messages out and in.
class Client {
 public:
  virtual ~Client() = default;
  virtual void send(const std::string& text) = 0;
  // The next message, or "<closed>".
  virtual std::string receive() = 0;

  void send(int id, std::string_view method, std::string_view params = "null") {
    send(::scrivanta::testing::rpc_request(id, method, params));
  }
  std::string call(int id, std::string_view method, std::string_view params = "null") {
    send(id, method, params);
    return receive();
  }
};

class UdsClient final : public Client {
 public:
  // `receive_buffer`: a small kernel buffer makes a client that stops reading fill up sooner.
  explicit UdsClient(const fs::path& path, int receive_buffer = 0) : connection_(path, receive_buffer) {
    EXPECT_TRUE(connection_.connected()) << path;
  }
  using Client::send;
  void send(const std::string& text) override { ASSERT_TRUE(connection_.send(text)); }
  std::string receive() override {
    // The limit only keeps a broken server from hanging the run.
    return connection_.next(std::chrono::seconds(60)).value_or("<closed>");
  }

 private:
  ::scrivanta::testing::UdsConnection connection_;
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

inline std::unique_ptr<Client> connect(ServerHarness& server, Transport transport, int receive_buffer = 0) {
  if (transport == Transport::UnixSocket) return std::make_unique<UdsClient>(server.socket_path(), receive_buffer);
  return std::make_unique<WsClient>(server.ws_url());
}

// A connection whose credential admits `kind`: on the WebSocket a client token issued to that
// kind (the discovery token admits only the desktop application), on the Unix socket any.
inline std::unique_ptr<Client> connect_as(ServerHarness& server, Transport transport, protocol::ClientKind kind) {
  if (transport == Transport::UnixSocket || kind == protocol::ClientKind::plexo_ui) return connect(server, transport);
  auto issued = server.client_tokens().issue(kind, "test client");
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
