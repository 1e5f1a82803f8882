#include "scrivanta/ipc_server/topics_cloud.hpp"

namespace scrivanta::ipc_server::subscription {

std::string_view feed_state_text(FeedState state) {
  switch (state) {
    case FeedState::signed_out: return "signed_out";
    case FeedState::unavailable: return "unavailable";
    case FeedState::connecting: return "connecting";
    case FeedState::live: break;
  }
  return "live";
}

Encoded encode_feed_event(const FeedEvent& event) {
  if (const auto* n = std::get_if<FeedNotification>(&event)) {
    return json::Value::object({{"event_json", n->event_json}, {"kind", "notification"}});
  }
  const auto& status = std::get<FeedStatus>(event);
  json::Value inner = json::Value::object({{"state", feed_state_text(status.state)}});
  if (status.last_error) inner.set("last_error", *status.last_error);
  return json::Value::object({{"kind", "status"}, {"status", std::move(inner)}});
}

Encoded encode_sync_status(const json::Value& status) { return json::Value::object({{"status", status}}); }
Encoded encode_replica_status(const json::Value& status) { return json::Value::object({{"status", status}}); }

asio::awaitable<HandlerResult> subscribe_notifications(const CloudTopics& topics, const ConnectionInfo& connection) {
  std::string id = make_subscription_id();
  SnapshotTopic<FeedEvent> topic;
  topic.receiver = topics.notifications->subscribe();
  auto source = topics.notifications;
  topic.method = "parcelon.notifications.event";
  topic.subscription_id = id;
  topic.sink = connection.notifications;
  topic.clock = topics.clock;
  topic.snapshot = [source]() -> asio::awaitable<std::vector<FeedEvent>> {
    std::vector<FeedEvent> items;
    items.emplace_back(co_await source->status());
    co_return items;
  };
  // The feed's status is the service's own; its last error may name one of the service's files.
  topic.encoder = TopicEncoder<FeedEvent>::for_token_view(connection, [](const FeedEvent& event, const Viewer& viewer) {
    Encoded encoded = encode_feed_event(event);
    if (encoded && std::holds_alternative<FeedStatus>(event)) {
      json::Object* members = encoded->as_object();
      if (json::Value* status = members ? members->find("status") : nullptr) {
        *status = last_error_shown_to(viewer, std::move(*status));
      }
    }
    return encoded;
  });
  SCRIVANTA_CO_TRY_VOID(
      co_await start_relay(topics.notifications_registry, id, connection, run_snapshot_relay(std::move(topic))));
  co_return subscription_answer(std::move(id), "serialize response: {}");
}

asio::awaitable<HandlerResult> subscribe_status(std::shared_ptr<StatusSource> source, RegistryHandle registry,
                                                std::string method, TopicEncoder<json::Value> encoder,
                                                runtime::Clock* clock, const ConnectionInfo& connection) {
  std::string id = make_subscription_id();
  SnapshotTopic<json::Value> topic;
  topic.receiver = source->subscribe();
  topic.method = std::move(method);
  topic.subscription_id = id;
  topic.sink = connection.notifications;
  topic.clock = clock;
  topic.snapshot = [source]() -> asio::awaitable<std::vector<json::Value>> {
    std::vector<json::Value> items;
    items.push_back(co_await source->status_snapshot());
    co_return items;
  };
  topic.encoder = std::move(encoder);
  SCRIVANTA_CO_TRY_VOID(
      co_await start_relay(std::move(registry), id, connection, run_snapshot_relay(std::move(topic))));
  co_return subscription_answer(std::move(id), "serialize response: {}");
}

asio::awaitable<HandlerResult> subscribe_sync(const CloudTopics& topics, const ConnectionInfo& connection) {
  co_return co_await subscribe_status(topics.sync, topics.sync_registry, "parcelon.sync.event", encode_sync_status,
                                      topics.clock, connection);
}

asio::awaitable<HandlerResult> subscribe_replica(const CloudTopics& topics, const ConnectionInfo& connection) {
  co_return co_await subscribe_status(topics.replica, topics.replica_registry, "parcelon.replica.event",
                                      encode_replica_status, topics.clock, connection);
}

void register_cloud_topics(dispatcher::MethodRouter& router, CloudTopics topics) {
  auto shared = std::make_shared<CloudTopics>(std::move(topics));
  const Access account = Access::Requires(dispatcher::Capability::Account);
  if (shared->notifications) {
    router.register_method("parcelon.notifications.subscribe", account,
                           dispatcher::make_handler([shared](json::Value, const ConnectionInfo& c) {
                             return subscribe_notifications(*shared, c);
                           }));
    register_unsubscribe(router, "parcelon.notifications.unsubscribe", account, shared->notifications_registry);
  }
  if (shared->sync) {
    router.register_public("parcelon.sync.subscribe",
                           dispatcher::make_handler(
                               [shared](json::Value, const ConnectionInfo& c) { return subscribe_sync(*shared, c); }));
    register_unsubscribe(router, "parcelon.sync.unsubscribe", Access::Public, shared->sync_registry);
  }
  if (shared->replica) {
    router.register_public("parcelon.replica.subscribe",
                           dispatcher::make_handler([shared](json::Value, const ConnectionInfo& c) {
                             return subscribe_replica(*shared, c);
                           }));
    register_unsubscribe(router, "parcelon.replica.unsubscribe", Access::Public, shared->replica_registry);
  }
}

}  // namespace scrivanta::ipc_server::subscription
