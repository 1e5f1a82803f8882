#pragma once
// The client of the service's local API: one connection, calls matched with their answers by
// id, and the service's notifications in arrival order.
//
//   auto client = co_await connect(co_await discover_endpoints_or_fail());
//   auto hello = co_await client->handshake(protocol::ClientKind::plexo_ui, "1.4.0", std::nullopt);
//   auto prefs = co_await client->call<json::Value>("preferences.get", json::Value::empty_object());
//   while (auto n = co_await client->next_notification()) { if (n->method == "preferences.event") ... }
//   // the stream ended: client->close_reason() says why ("daemon closed", ...)
//
// A Client is a cheap handle; copies share one connection and may call from several tasks at
// once. A closed connection is never reopened: connect again for a new client. When the last
// copy goes, a WebSocket client still open inside the runtime says goodbye (a Close frame, and
// at most 1 s waiting for the service's close); otherwise the reader task is aborted and the
// socket closed, sending nothing.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "scrivanta/ipc_client/client_error.hpp"
#include "scrivanta/ipc_client/endpoints.hpp"
#include "scrivanta/ipc_client/handshake_types.hpp"
#include "scrivanta/ipc_client/shared.hpp"
#include "scrivanta/ipc_client/transport.hpp"
#include "scrivanta/protocol/enums.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/protocol/jsonrpc.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::ipc_client {

// One notification frame: its method, the top-level `subscription` when it is a string, and its
// params (null when it has none).
using Notification = protocol::JsonRpcNotification;

struct ClientOptions {
  // The clock of call time bounds and of the goodbye; the real monotonic clock when null. It must
  // outlive the client and its goodbye.
  runtime::Clock* clock = nullptr;
};

class Client {
 public:
  // A call: the result as a JSON value, or the error (Daemon for an error answer, Unexpected
  // "call timed out" after call_timeout(method), Unexpected with the close reason once closed).
  boost::asio::awaitable<std::expected<json::Value, ClientError>> call_value(std::string method,
                                                                             json::Value params) const;

  // The same with typed params and result (Json when the result does not read as R).
  template <class R, class P>
  boost::asio::awaitable<std::expected<R, ClientError>> call(std::string method, const P& params) const {
    SCRIVANTA_CO_TRY(const auto value, co_await call_value(std::move(method), to_params(params)));
    auto typed = json::from_value<R>(value);
    if (!typed) co_return std::unexpected(ClientError::json(typed.error()));
    co_return std::move(*typed);
  }

  // system.handshake with client_kind, client_version and build_id (null when none). A refusal
  // with code -32001 becomes Incompatible (version, "?", "?"); other failures pass unchanged.
  boost::asio::awaitable<std::expected<HandshakeResponse, ClientError>> handshake(
      protocol::ClientKind kind, std::string client_version, std::optional<std::string> build_id) const;

  // The next notification in arrival order; none once the connection has ended and every queued
  // one was taken. Callers are served one at a time.
  boost::asio::awaitable<std::optional<Notification>> next_notification() const;

  // Completes once the connection is closed.
  boost::asio::awaitable<void> wait_state_change() const;
  std::optional<std::string> close_reason() const;
  bool is_closed() const;
  bool is_websocket() const;
  const std::shared_ptr<Shared>& shared() const;

  struct Inner;

 private:
  friend Client from_transport(const boost::asio::any_io_executor&, TransportHalves, ClientOptions);
  explicit Client(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

  template <class P>
  static json::Value to_params(const P& params) {
    if constexpr (std::is_same_v<P, json::Value>) {
      return params;
    } else {
      return json::to_value(params);
    }
  }

  std::shared_ptr<Inner> inner_;
};

// Tries the Unix socket first (silently skipping an unusable or unreachable one), then the
// WebSocket with the token. Every failure is Unexpected: "no transport available in
// ClientEndpoints" without a WebSocket URL, the WebSocket client's text otherwise. The token is
// sent only to a loopback host; any other host is refused before anything is sent.
boost::asio::awaitable<std::expected<Client, ClientError>> connect(ClientEndpoints endpoints,
                                                                   ClientOptions options = {});

// Builds a client around a connected transport and starts its reader task on `executor`.
Client from_transport(const boost::asio::any_io_executor& executor, TransportHalves halves, ClientOptions options = {});

}  // namespace scrivanta::ipc_client
