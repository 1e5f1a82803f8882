#pragma once
// The cloud status topics: parcelon.notifications (Requires(Account)), parcelon.sync and
// parcelon.replica (Public). Each sends one snapshot item first, then every broadcast item.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "scrivanta/ipc_server/relay_snapshot.hpp"
#include "scrivanta/ipc_server/subscription_registry.hpp"

namespace scrivanta::ipc_server::subscription {

enum class FeedState : std::uint8_t { signed_out, unavailable, connecting, live };
std::string_view feed_state_text(FeedState state);

struct FeedNotification {
  std::string event_json;  // as received; never parsed
};
struct FeedStatus {
  FeedState state = FeedState::signed_out;
  std::optional<std::string> last_error;
};
using FeedEvent = std::variant<FeedNotification, FeedStatus>;

// {"event_json": .., "kind": "notification"} or {"kind": "status", "status": {"last_error"?, "state"}}
Encoded encode_feed_event(const FeedEvent& event);
// {"status": <status in its API form>}
Encoded encode_sync_status(const json::Value& status);
Encoded encode_replica_status(const json::Value& status);

// The account notifications service.
class FeedSource {
 public:
  virtual ~FeedSource() = default;
  virtual runtime::BroadcastReceiver<FeedEvent> subscribe() = 0;
  // The state and last error, copied under the service's state lock.
  virtual asio::awaitable<FeedStatus> status() = 0;
};

// The settings-sync or replica service: its status broadcast and its status operation
// (sync_status_snapshot, replica_status_snapshot), each item in its API form.
class StatusSource {
 public:
  virtual ~StatusSource() = default;
  virtual runtime::BroadcastReceiver<json::Value> subscribe() = 0;
  virtual asio::awaitable<json::Value> status_snapshot() = 0;
};

struct CloudTopics {
  std::shared_ptr<FeedSource> notifications;  // any of the three may be absent
  std::shared_ptr<StatusSource> sync;
  std::shared_ptr<StatusSource> replica;
  RegistryHandle notifications_registry = std::make_shared<SubscriptionRegistry>();
  RegistryHandle sync_registry = std::make_shared<SubscriptionRegistry>();
  RegistryHandle replica_registry = std::make_shared<SubscriptionRegistry>();
  runtime::Clock* clock = &runtime::steady_clock();
};

// One status subscription: the source's snapshot first, then each broadcast status, each item
// through `encoder` (which may shape it for the connection that asked).
asio::awaitable<HandlerResult> subscribe_status(std::shared_ptr<StatusSource> source, RegistryHandle registry,
                                                std::string method, TopicEncoder<json::Value> encoder,
                                                runtime::Clock* clock, const ConnectionInfo& connection);

asio::awaitable<HandlerResult> subscribe_notifications(const CloudTopics& topics, const ConnectionInfo& connection);
asio::awaitable<HandlerResult> subscribe_sync(const CloudTopics& topics, const ConnectionInfo& connection);
asio::awaitable<HandlerResult> subscribe_replica(const CloudTopics& topics, const ConnectionInfo& connection);

// Registers the pairs of the sources that are present.
void register_cloud_topics(dispatcher::MethodRouter& router, CloudTopics topics);

}  // namespace scrivanta::ipc_server::subscription
