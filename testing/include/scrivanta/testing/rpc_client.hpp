#pragma once
// A JSON-RPC client of the service over one UdsConnection (or one WsConnection): each call waits
// for the answer that carries its id, and whatever arrives before it (notifications) is kept
// aside, in order, for the test to look at.
//
//   RpcClient client(home.socket());
//   RpcClient plugin(WsEndpoint{port, token});   // over the WebSocket listener
//   ASSERT_TRUE(client.handshake());
//   json::Value listed = client.call("devices.list");
//   auto event = client.next_notification_of("keymap.event");

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scrivanta/protocol/json/value.hpp"
#include "scrivanta/testing/uds_connection.hpp"
#include "scrivanta/testing/ws_connection.hpp"

namespace scrivanta::testing {

// The service's WebSocket listener on loopback and the token to upgrade with.
struct WsEndpoint {
  unsigned short port = 0;
  std::string token;
};

class RpcClient {
 public:
  // `answer_limit` bounds the wait for each answer (a guard against a hung service).
  explicit RpcClient(const std::filesystem::path& socket,
                     std::chrono::milliseconds answer_limit = std::chrono::seconds(20));
  // Over the WebSocket listener; `connection` then stays unconnected. upgraded() tells whether
  // the upgrade was answered 101.
  explicit RpcClient(const WsEndpoint& endpoint, std::chrono::milliseconds answer_limit = std::chrono::seconds(20));
  bool upgraded() const { return ws_ && ws_->upgraded(); }

  // The whole answer of a call with the next id; null (and a test failure) when none comes.
  protocol::json::Value call(std::string_view method, std::string_view params = "null");
  // The same with the caller's id.
  protocol::json::Value call_with_id(long long id, std::string_view method, std::string_view params = "null");
  // system.handshake as a command-line client; whether it answered a result.
  bool handshake();

  // The oldest notification kept aside, else the next to arrive within `limit`.
  std::optional<protocol::json::Value> next_notification(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The first notification, kept aside or arriving within `limit`, that `wanted` accepts; it is
  // taken out of those kept, the others stay.
  std::optional<protocol::json::Value> next_notification_where(
      const std::function<bool(const protocol::json::Value&)>& wanted,
      std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The same for the first notification of `method`.
  std::optional<protocol::json::Value> next_notification_of(std::string_view method,
                                                            std::chrono::milliseconds limit = std::chrono::seconds(20));

  // The notifications kept aside, one JSON text per line (for failure messages).
  std::string seen() const;

  UdsConnection connection;
  std::vector<protocol::json::Value> notifications;

 private:
  bool send(std::string_view body);
  std::optional<std::string> receive(std::chrono::milliseconds limit);

  std::unique_ptr<WsConnection> ws_;
  std::chrono::milliseconds answer_limit_;
  long long last_id_ = 0;
};

}  // namespace scrivanta::testing
