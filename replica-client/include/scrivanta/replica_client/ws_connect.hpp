#pragma once
// The cloud WebSockets (the settings replica's and the account notifications') connect through
// here: ws_url turns a service base into a WebSocket URL, connect_websocket opens the connection
// with the account's bearer token and sorts every failure into WsConnectError, and
// is_invalid_token reads a refused handshake's challenge.
//
//   auto socket = co_await connect_websocket(ws_url(base, "/replica/ws"), credentials);
//   if (!socket) ... socket.error().kind ...
//   auto frames = socket->frames();                // every frame, control frames too
//   auto sent = co_await socket->send_text("ping");
//
// The bearer travels only over TLS or to this machine: a ws:// URL whose host is not loopback is
// refused before anything is sent, and a loopback name must resolve to loopback addresses.
// Connecting, TLS and the opening handshake share one limit (30 s by default), so a peer that
// accepts and then stays silent cannot hold a caller for good.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>

#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/queue.hpp"

namespace scrivanta::replica_client {

// The base with its trailing "/" removed, "https://" replaced by "wss://" and then "http://" by
// "ws://" wherever they occur (a text substitution, not a parse), followed by `path`.
std::string ws_url(std::string_view base, std::string_view path);

enum class RefreshOutcome : std::uint8_t {
  Refreshed,  // a new token is stored
  NoVerdict,  // the refresh reached no verdict; the stored session stays
  SignedOut,  // the session was refused and is gone
};

// The account session, as the caller supplies it.
class CredentialSource {
 public:
  enum class BearerKind : std::uint8_t { Token, NotStored, Unreadable };
  struct Bearer {
    BearerKind kind = BearerKind::NotStored;
    std::string token;  // set for Token
  };

  virtual ~CredentialSource() = default;
  // Read afresh on every connect.
  virtual boost::asio::awaitable<Bearer> bearer() = 0;
  virtual boost::asio::awaitable<RefreshOutcome> refresh() = 0;
};

struct WsConnectError {
  enum class Kind : std::uint8_t {
    NotSignedIn,   // no stored session, or a refresh after an invalid_token 401 signed out
    Credential,    // the stored credential couldn't be read
    RouteMissing,  // the handshake was answered 404
    Refused,       // answered 401 without invalid_token
    Http,          // any other non-101 answer (status)
    Other,         // everything else (text)
  };
  Kind kind = Kind::Other;
  std::uint16_t status = 0;
  std::string text = {};

  static WsConnectError other(std::string text) { return {Kind::Other, 0, std::move(text)}; }
  static WsConnectError http(std::uint16_t status) { return {Kind::Http, status, {}}; }
  // "not signed in", "the stored credential couldn't be read", "HTTP 404", "HTTP 401", "HTTP
  // {status}", or the text.
  std::string display() const;
  friend bool operator==(const WsConnectError&, const WsConnectError&) = default;
};

// True when a WWW-Authenticate value (one holding only tabs and bytes 0x20 to 0x7E) contains
// "invalid_token" in any letter case.
bool is_invalid_token(const boost::beast::http::fields& answer);

// One frame as it arrived. Pings are answered with a pong of the same payload by the stream
// itself; they are reported too.
struct WsFrame {
  enum class Kind : std::uint8_t { Text, Binary, Ping, Pong, Closed, Failed };
  Kind kind = Kind::Closed;
  std::string data;  // the message (Text, Binary), the payload (Ping, Pong), the error (Failed)
};

class WebSocket {
 public:
  struct Connection;
  explicit WebSocket(std::shared_ptr<Connection> connection);
  WebSocket(WebSocket&&) noexcept;
  WebSocket& operator=(WebSocket&&) noexcept;
  // Drops the connection without a closing handshake.
  ~WebSocket();

  // The frames, read on the connection's own strand into a small queue; Closed or Failed ends
  // it. Only the first call starts the reading; later calls answer an empty receiver.
  runtime::Receiver<WsFrame> frames();
  // Sends one text message; the error text on failure.
  boost::asio::awaitable<std::expected<void, std::string>> send_text(std::string text);
  // Sends one binary message, written and flushed before it answers; the error text on failure.
  boost::asio::awaitable<std::expected<void, std::string>> send_binary(std::string bytes);
  // Sends a close frame without a code or reason; the error text on failure.
  boost::asio::awaitable<std::expected<void, std::string>> close();
  // The local port of the connection (tests match it with the peer's view).
  std::uint16_t local_port() const;

 private:
  std::shared_ptr<Connection> connection_;
};

struct ConnectOptions {
  runtime::Clock* clock = nullptr;          // null: the real monotonic clock
  std::chrono::seconds limit{30};           // connect, TLS and handshake together
  std::filesystem::path ca_file{};          // trust anchors instead of the system store
  std::size_t message_limit = 1024 * 1024;  // a longer incoming message fails the read
};

boost::asio::awaitable<std::expected<WebSocket, WsConnectError>> connect_websocket(std::string url,
                                                                                   CredentialSource& credentials,
                                                                                   ConnectOptions options = {});

}  // namespace scrivanta::replica_client
