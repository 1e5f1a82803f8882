/*
 * Serves focus.subscribe and focus.unsubscribe. Each subscribe call builds a relay topic with its
 * own id, which reads the focus document from the family's source and encodes it as a doc-changed
 * event. Both methods use the same registry, so an unsubscribe can find the relay that a subscribe
 * started.
 */
#include "scrivanta/ipc_server/topics_focus.hpp"

#include <functional>

#include "scrivanta/ipc_server/focus_wire.hpp"

namespace scrivanta::ipc_server::subscription {

Encoded encode_focus_doc(const FocusProfilesDoc& doc) {
  return json::Value::object({{"active_id", doc.active_id ? json::Value(*doc.active_id) : json::Value()},
                              {"kind", "doc-changed"},
                              {"profiles", focus::profiles_value(doc.profiles)}});
}

asio::awaitable<HandlerResult> subscribe_focus(const FocusTopic& family, const ConnectionInfo& connection) {
  SnapshotTopic<FocusProfilesDoc> topic;
  // Subscribing before the relay can take its snapshot means a change landing between the two
  // still reaches the receiver.
  topic.receiver = family.source->subscribe();
  auto source = family.source;
  std::string id = make_subscription_id("focus-");
  topic.method = "focus.event";
  topic.subscription_id = id;
  topic.sink = connection.notifications;
  topic.clock = family.clock;
  topic.snapshot = [source]() -> asio::awaitable<std::vector<FocusProfilesDoc>> {
    std::vector<FocusProfilesDoc> items;
    items.push_back(co_await source->current());
    co_return items;
  };
  topic.encoder = encode_focus_doc;
  topic.same_snapshot = std::equal_to<FocusProfilesDoc>();
  SCRIVANTA_CO_TRY_VOID(co_await start_relay(family.registry, id, connection, run_snapshot_relay(std::move(topic))));
  co_return subscription_answer(std::move(id), "serialize focus.subscribe: {}");
}

void register_focus_topic(dispatcher::MethodRouter& router, FocusTopic topic) {
  // subscribe_focus is a coroutine holding only a reference to the family, so the handler's shared
  // pointer keeps the family alive while it is suspended.
  auto shared = std::make_shared<FocusTopic>(std::move(topic));
  router.register_public("focus.subscribe",
                         dispatcher::make_handler([shared](json::Value, const ConnectionInfo& connection) {
                           return subscribe_focus(*shared, connection);
                         }));
  register_unsubscribe(router, "focus.unsubscribe", Access::Public, shared->registry);
}

}  // namespace scrivanta::ipc_server::subscription
