/*
 * A JSON-RPC client for tests that talks over a socket or, if built from a WsEndpoint, over a
 * WsConnection. A call sends its request and reads messages until the one with its id arrives;
 * everything else read on the way is set aside in notifications. The next_notification methods
 * look there first and read from the connection only when nothing fits, so a message that
 * overtakes an answer isn't lost. Failures to send, to parse or to get an answer are reported as
 * test failures.
 */
#include "scrivanta/testing/rpc_client.hpp"

#include <gtest/gtest.h>

#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"

namespace scrivanta::testing {
namespace json = protocol::json;

namespace {

// Bad JSON fails the test but still yields an empty value, so the caller can go on.
json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::Value();
}

}  // namespace

RpcClient::RpcClient(const std::filesystem::path& socket, std::chrono::milliseconds answer_limit)
    : connection(socket), answer_limit_(answer_limit) {}

// The base connection gets an empty path here; a set ws_ is what sends all traffic the other way
// in send() and receive().
RpcClient::RpcClient(const WsEndpoint& endpoint, std::chrono::milliseconds answer_limit)
    : connection(std::filesystem::path()),
      ws_(std::make_unique<WsConnection>(endpoint.port, endpoint.token)),
      answer_limit_(answer_limit) {}

bool RpcClient::send(std::string_view body) { return ws_ ? ws_->send(body) : connection.send(body); }

std::optional<std::string> RpcClient::receive(std::chrono::milliseconds limit) {
  return ws_ ? ws_->next(limit) : connection.next(limit);
}

// Each call takes a new id, so a late answer to an earlier call isn't mistaken for this one's.
json::Value RpcClient::call(std::string_view method, std::string_view params) {
  return call_with_id(++last_id_, method, params);
}

json::Value RpcClient::call_with_id(long long id, std::string_view method, std::string_view params) {
  EXPECT_TRUE(send(rpc_request(id, method, params)));
  // The limit holds for the answer as a whole: notifications arriving all the while must not
  // keep a call that is never answered waiting for ever.
  const auto deadline = std::chrono::steady_clock::now() + answer_limit_;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Each wait gets just the time that is left: with a limit of 500 ms and a notification after
    // 200 ms, the next wait lasts at most 300 ms.
    auto body = left.count() > 0 ? receive(left) : std::nullopt;
    if (!body) {
      ADD_FAILURE() << "no answer to " << method;
      return json::Value();
    }
    json::Value message = parse(*body);
    if (message["id"].as_i64() == id) return message;
    notifications.push_back(std::move(message));
  }
}

// An error answer has no result object and so gives false.
bool RpcClient::handshake() {
  return call("system.handshake", R"({"client_version":"1.0.1","client_kind":"plexoctl"})")["result"].is_object();
}

// Messages set aside come first, oldest first, without waiting; the limit matters only when there
// are none. Running out of time gives nullopt and no test failure.
std::optional<json::Value> RpcClient::next_notification(std::chrono::milliseconds limit) {
  if (!notifications.empty()) {
    json::Value first = std::move(notifications.front());
    notifications.erase(notifications.begin());
    return first;
  }
  auto body = receive(limit);
  if (!body) return std::nullopt;
  return parse(*body);
}

// Takes the first match and leaves the others in place and in order, so later calls can still find
// them. With a limit of zero only the messages already set aside are searched.
std::optional<json::Value> RpcClient::next_notification_where(const std::function<bool(const json::Value&)>& wanted,
                                                              std::chrono::milliseconds limit) {
  for (auto it = notifications.begin(); it != notifications.end(); ++it) {
    if (wanted(*it)) {
      json::Value found = std::move(*it);
      notifications.erase(it);
      return found;
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto body = receive(left);
    if (!body) return std::nullopt;
    json::Value message = parse(*body);
    if (wanted(message)) return message;
    notifications.push_back(std::move(message));
  }
}

std::optional<json::Value> RpcClient::next_notification_of(std::string_view method, std::chrono::milliseconds limit) {
  return next_notification_where(
      [method](const json::Value& n) {
        // A message without a method, such as a late answer, gives no name here and is passed
        // over.
        const std::string* name = n["method"].as_string();
        return name && *name == method;
      },
      limit);
}

// Lists the messages still set aside, one per line, for failure texts; those already handed out
// are no longer in it.
std::string RpcClient::seen() const {
  std::string out;
  for (const auto& n : notifications) out += json::to_text(n) + "\n";
  return out;
}

}  // namespace scrivanta::testing
