#pragma once
// Test fixtures of the client library: a runtime, a capturing log sink, and scripted peers that
// play the service's side of a connection byte for byte (a Unix socket with header framing, and
// a Boost.Beast WebSocket server on 127.0.0.1 port 0).
//
// The peers are driven with blocking calls from the test thread while the client runs on the
// runtime's workers, so a script reads as the conversation it stages. Scenario tests take a
// `PeerLink` and do not care which transport is under it; the later integration tests against
// the real service start `scrivanta-plexod` under a temporary home, take its endpoints with
// discover_endpoints() and run the same client calls, without a scripted peer.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "scrivanta/ipc_client/client.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace scrivanta::ipc_client::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using scrivanta::testing::LogCapture;
using LoggedEvent = scrivanta::testing::CapturedEvent;

// Waits for a descriptor so that a broken script fails instead of hanging the test.
inline bool readable_soon(int fd) {
  pollfd p{fd, POLLIN, 0};
  const bool ready = ::poll(&p, 1, 30'000) == 1;
  EXPECT_TRUE(ready) << "the peer waited 30 s for the client";
  return ready;
}
inline void wait_readable(int fd) { (void)readable_soon(fd); }

// The service's side of one connection, whatever the transport.
class PeerLink {
 public:
  virtual ~PeerLink() = default;
  // The next message the client sent.
  virtual std::string read_message() = 0;
  virtual void write_message(const std::string& text) = 0;
  // Ends the connection the ordinary way for the transport.
  virtual void close() = 0;

  // The request's id, after checking the envelope.
  std::int64_t read_request(std::string_view expected_method) {
    const std::string text = read_message();
    auto value = protocol::json::parse(text);
    EXPECT_TRUE(value) << text;
    if (!value) return -1;
    EXPECT_EQ((*value)["jsonrpc"], protocol::json::Value("2.0")) << text;
    EXPECT_EQ((*value)["method"], protocol::json::Value(expected_method)) << text;
    EXPECT_FALSE(value->as_object()->contains("trace")) << text;
    return (*value)["id"].as_i64().value_or(-1);
  }
  void answer(std::int64_t id, const std::string& result_json) {
    write_message(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":)" + result_json + "}");
  }
};

// One end of a Unix stream socket, framed with Content-Length headers.
class UnixPeer final : public PeerLink {
 public:
  explicit UnixPeer(int fd) : fd_(fd) {}
  ~UnixPeer() override { close(); }

  std::string read_message() override {
    std::string header;
    while (header.size() < 4 || header.compare(header.size() - 4, 4, "\r\n\r\n") != 0) {
      char c = 0;
      wait_readable(fd_);
      if (::read(fd_, &c, 1) != 1) {
        ADD_FAILURE() << "the client closed while the peer read a header";
        return {};
      }
      header += c;
    }
    const auto at = header.find("Content-Length: ");
    EXPECT_EQ(at, 0u) << header;
    const std::size_t length = std::stoul(header.substr(16));
    EXPECT_EQ(header, "Content-Length: " + std::to_string(length) + "\r\n\r\n");
    std::string body(length, '\0');
    std::size_t got = 0;
    while (got < length) {
      wait_readable(fd_);
      const auto n = ::read(fd_, body.data() + got, length - got);
      if (n <= 0) {
        ADD_FAILURE() << "the client closed inside a body";
        return {};
      }
      got += static_cast<std::size_t>(n);
    }
    return body;
  }
  void write_message(const std::string& text) override {
    write_raw("Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text);
  }
  void write_raw(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // True once the client's side has closed (end of stream).
  bool sees_end_of_stream() {
    wait_readable(fd_);
    char c = 0;
    return ::read(fd_, &c, 1) == 0;
  }
  void close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A listening Unix socket at a path (or an abstract name: a leading NUL byte).
class UnixListener {
 public:
  explicit UnixListener(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() +
                                                    (path.empty() || path[0] == '\0' ? 0 : 1));
    if (path[0] != '\0') ::unlink(path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), length), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(fd_, 8), 0);
    path_ = path;
  }
  ~UnixListener() {
    ::close(fd_);
    if (!path_.empty() && path_[0] != '\0') ::unlink(path_.c_str());
  }
  std::unique_ptr<UnixPeer> accept() {
    wait_readable(fd_);
    return std::make_unique<UnixPeer>(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  int fd_ = -1;
  std::string path_;
};

// A WebSocket server on a loopback address (127.0.0.1 unless told "::1"), port chosen by the
// system, serving one connection at a time with Beast's blocking operations.
class WsServer {
 public:
  explicit WsServer(const std::string& address = "127.0.0.1")
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address(address), 0)),
        host_(address.find(':') != std::string::npos ? "[" + address + "]" : address) {}
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string url() const { return "ws://" + host_ + ":" + std::to_string(port()) + "/"; }

  class Peer final : public PeerLink {
   public:
    explicit Peer(tcp::socket socket) : ws_(std::move(socket)) {}
    ~Peer() override {
      beast::error_code ec;
      beast::get_lowest_layer(ws_).close(ec);
    }
    // Beast may hold further messages in its own buffer, so these reads do not poll the socket.
    std::string read_message() override {
      beast::flat_buffer buffer;
      beast::error_code ec;
      ws_.read(buffer, ec);
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_TRUE(ws_.got_text());
      return beast::buffers_to_string(buffer.data());
    }
    void write_message(const std::string& text) override {
      ws_.text(true);
      ws_.write(asio::buffer(text));
    }
    void write_binary(const std::string& bytes) {
      ws_.binary(true);
      ws_.write(asio::buffer(bytes));
    }
    void ping() { ws_.ping({}); }
    void close() override {
      beast::error_code ec;
      ws_.close(websocket::close_code::normal, ec);
    }
    // Reads until the client's Close arrives (answering it); its close reason.
    std::optional<websocket::close_reason> read_until_close() {
      beast::flat_buffer buffer;
      beast::error_code ec;
      while (!ec) ws_.read(buffer, ec);
      if (ec != websocket::error::closed) return std::nullopt;
      return ws_.reason();
    }
    // The raw bytes that reach the socket, read without any WebSocket reply.
    std::string read_raw(std::size_t at_least) {
      std::string out;
      auto& socket = beast::get_lowest_layer(ws_);
      while (out.size() < at_least) {
        wait_readable(socket.native_handle());
        char buf[256];
        beast::error_code ec;
        const auto n = socket.read_some(asio::buffer(buf), ec);
        if (ec) break;
        out.append(buf, n);
      }
      return out;
    }
    void write_raw(std::string_view bytes) { asio::write(beast::get_lowest_layer(ws_), asio::buffer(bytes)); }
    void drop() {
      beast::error_code ec;
      beast::get_lowest_layer(ws_).close(ec);
    }
    std::string target;
    std::string host;
    bool had_user_agent = false;

    websocket::stream<tcp::socket>& ws() { return ws_; }

   private:
    websocket::stream<tcp::socket> ws_;
  };

  // Accepts one connection and its upgrade; with `refuse` it answers 401 instead.
  std::unique_ptr<Peer> accept(bool refuse = false) {
    if (!readable_soon(acceptor_.native_handle())) throw std::runtime_error("no client came");
    tcp::socket socket = acceptor_.accept();
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(socket, buffer, request);
    if (refuse) {
      http::response<http::string_body> res{http::status::unauthorized, request.version()};
      res.body() = "missing or invalid token";
      res.prepare_payload();
      http::write(socket, res);
      return nullptr;
    }
    auto peer = std::make_unique<Peer>(std::move(socket));
    peer->target = std::string(request.target());
    peer->host = std::string(request[http::field::host]);
    peer->had_user_agent = request.count(http::field::user_agent) > 0;
    peer->ws().accept(request);
    return peer;
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::string host_;
};

// Endpoints by name: (uds, ws, token).
inline ClientEndpoints endpoints(std::optional<std::string> uds, std::optional<std::string> ws = std::nullopt,
                                 std::optional<std::string> token = std::nullopt) {
  ClientEndpoints e;
  e.uds_path = std::move(uds);
  e.ws_url = std::move(ws);
  e.token = std::move(token);
  return e;
}
inline ClientEndpoints ws_endpoints(std::string ws, std::optional<std::string> token = std::nullopt) {
  return endpoints(std::nullopt, std::move(ws), std::move(token));
}

// A connected socketpair: the client's end and the peer.
struct SocketPair {
  int client = -1;
  std::unique_ptr<UnixPeer> peer;
};
inline SocketPair socket_pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {fds[0], std::make_unique<UnixPeer>(fds[1])};
}

inline Client client_over(runtime::Runtime& rt, int fd, ClientOptions options = {}) {
  auto halves = unix_transport(rt.executor(), fd);
  EXPECT_TRUE(halves);
  return from_transport(rt.executor(), std::move(*halves), options);
}

// Runs an awaitable to its end from the test thread.
template <class T>
T run(runtime::Runtime& rt, boost::asio::awaitable<T> op) {
  auto result = rt.block_on(std::move(op));
  EXPECT_TRUE(result) << result.error().message();
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// A spawned task's own result (the task itself must not fail).
template <class T>
T join_task(runtime::Runtime& rt, runtime::Task<T>& task) {
  auto outcome = run(rt, task.join());
  if (!outcome) throw std::runtime_error(outcome.error().message());
  return std::move(*outcome);
}

inline std::string error_text(const std::expected<protocol::json::Value, ClientError>& r) {
  return r ? "<success: " + protocol::json::to_text(*r) + ">" : r.error().display();
}

}  // namespace scrivanta::ipc_client::testing
