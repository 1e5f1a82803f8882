#include "scrivanta/ipc_server/topics_keymap.hpp"

#include <functional>

#include "scrivanta/ipc_server/client_device_id.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::ipc_server::subscription {

const json::Type& json_type(json::TypeTag<KeymapSubscribeRequest>) {
  static const json::RecordType type = json::record<KeymapSubscribeRequest>("KeymapSubscribeRequest")
                                           .field("device_id", &KeymapSubscribeRequest::device_id);
  return type;
}

Encoded encode_keymap_event(const device_driver::KeymapEvent& event) {
  return json::Value::object({{"device_id", event.device_id},
                              {"keymap", event.keymap.to_value()},
                              {"notice", event.notice ? json::Value(*event.notice) : json::Value()}});
}

namespace {

asio::awaitable<HandlerResult> start_keymap(const KeymapTopic& family, KeymapSubscribeRequest request,
                                            const ConnectionInfo& connection) {
  SnapshotTopic<device_driver::KeymapEvent> topic;
  topic.receiver = family.manager->subscribe_keymaps();
  auto read = family.read_keymap;
  std::string id = make_subscription_id("keymap-");
  topic.method = "keymap.event";
  topic.subscription_id = id;
  topic.sink = connection.notifications;
  topic.clock = family.clock;
  std::string device_id = request.device_id;
  topic.snapshot = [read, device_id]() -> asio::awaitable<std::vector<device_driver::KeymapEvent>> {
    std::vector<device_driver::KeymapEvent> items;
    if (device_id.empty() || !read) co_return items;  // names no keyboard
    auto keymap = co_await read(device_id);
    if (keymap) items.push_back({device_id, std::move(*keymap), std::nullopt});
    co_return items;
  };
  topic.filter = [device_id](const device_driver::KeymapEvent& event) { return event.device_id == device_id; };
  topic.encoder = encode_keymap_event;
  topic.same_snapshot = std::equal_to<device_driver::KeymapEvent>();
  SCRIVANTA_CO_TRY_VOID(co_await start_relay(family.registry, id, connection, run_snapshot_relay(std::move(topic))));
  co_return subscription_answer(std::move(id), "serialize keymap.subscribe response: {}");
}

}  // namespace

asio::awaitable<HandlerResult> subscribe_keymap(const KeymapTopic& family, json::Value params,
                                                const ConnectionInfo& connection) {
  SCRIVANTA_CO_TRY(auto request, dispatcher::parse_params<KeymapSubscribeRequest>(params, "keymap.subscribe"));
  SCRIVANTA_CO_TRY_VOID(dispatcher::check_client_device_id("keymap.subscribe", request.device_id, true));
  co_return co_await start_keymap(family, std::move(request), connection);
}

void register_keymap_topic(dispatcher::MethodRouter& router, KeymapTopic topic) {
  auto shared = std::make_shared<KeymapTopic>(std::move(topic));
  router.register_public("keymap.subscribe",
                         dispatcher::make_handler([shared](json::Value params, const ConnectionInfo& connection) {
                           return subscribe_keymap(*shared, std::move(params), connection);
                         }));
  register_unsubscribe(router, "keymap.unsubscribe", Access::Public, shared->registry);
}

}  // namespace scrivanta::ipc_server::subscription
