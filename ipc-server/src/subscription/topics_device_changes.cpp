#include "scrivanta/ipc_server/topics_device_changes.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::ipc_server::subscription {

Encoded encode_slots_change(const SlotsChange& change) {
  return json::Value::object({{"device_id", change.device_id}, {"slots", change.slots}});
}

Encoded encode_layer_rules_change(const LayerRulesChange& change) {
  return json::Value::object({{"device_id", change.device_id}, {"document", change.document}});
}

const json::Type& json_type(json::TypeTag<SlotsSubscribeRequest>) {
  static const json::RecordType type = json::record<SlotsSubscribeRequest>("SlotsSubscribeRequest")
                                           .field("device_id", &SlotsSubscribeRequest::device_id);
  return type;
}

const json::Type& json_type(json::TypeTag<LayerRulesSubscribeRequest>) {
  static const json::RecordType type = json::record<LayerRulesSubscribeRequest>("LayerRulesSubscribeRequest")
                                           .field("device_id", &LayerRulesSubscribeRequest::device_id);
  return type;
}

namespace {

template <class Request, class Change>
asio::awaitable<HandlerResult> subscribe_device_change(const runtime::BroadcastSender<Change>& broadcast,
                                                       const RegistryHandle& registry, std::string_view method,
                                                       std::string_view prefix, std::string notification,
                                                       Encoded (*encoder)(const Change&),
                                                       std::string_view serialize_text, json::Value params,
                                                       const ConnectionInfo& connection) {
  SCRIVANTA_CO_TRY(auto request, dispatcher::parse_params<Request>(params, method));
  if (request.device_id.empty()) {
    co_return std::unexpected(
        dispatcher::rpc_error(dispatcher::kInvalidParams, std::string(method) + ": device_id must not be empty"));
  }
  std::string id = make_subscription_id(prefix);
  EventTopic<Change> topic;
  topic.receiver = broadcast.subscribe();
  topic.method = std::move(notification);
  topic.subscription_id = id;
  topic.sink = connection.notifications;
  topic.filter = [device_id = request.device_id](const Change& change) { return change.device_id == device_id; };
  topic.encoder = encoder;
  SCRIVANTA_CO_TRY_VOID(co_await start_relay(registry, id, connection, run_event_relay(std::move(topic))));
  co_return subscription_answer(std::move(id), serialize_text);
}

}  // namespace

asio::awaitable<HandlerResult> subscribe_slots(const DeviceChangeTopics& topics, json::Value params,
                                               const ConnectionInfo& connection) {
  co_return co_await subscribe_device_change<SlotsSubscribeRequest, SlotsChange>(
      *topics.slots, topics.slots_registry, "device.slots.subscribe", "slots-", "device.slots.event",
      encode_slots_change, "serialize device.slots.subscribe response: {}", std::move(params), connection);
}

asio::awaitable<HandlerResult> subscribe_layer_rules(const DeviceChangeTopics& topics, json::Value params,
                                                     const ConnectionInfo& connection) {
  co_return co_await subscribe_device_change<LayerRulesSubscribeRequest, LayerRulesChange>(
      *topics.layer_rules, topics.layer_rules_registry, "layerRules.subscribe", "layer-rules-", "layerRules.event",
      encode_layer_rules_change, "serialize layerRules.subscribe: {}", std::move(params), connection);
}

void register_device_change_topics(dispatcher::MethodRouter& router, DeviceChangeTopics topics) {
  auto shared = std::make_shared<DeviceChangeTopics>(std::move(topics));
  if (shared->slots) {
    router.register_public("device.slots.subscribe",
                           dispatcher::make_handler([shared](json::Value params, const ConnectionInfo& c) {
                             return subscribe_slots(*shared, std::move(params), c);
                           }));
    register_unsubscribe(router, "device.slots.unsubscribe", Access::Public, shared->slots_registry);
  }
  if (shared->layer_rules) {
    router.register_public("layerRules.subscribe",
                           dispatcher::make_handler([shared](json::Value params, const ConnectionInfo& c) {
                             return subscribe_layer_rules(*shared, std::move(params), c);
                           }));
    register_unsubscribe(router, "layerRules.unsubscribe", Access::Public, shared->layer_rules_registry);
  }
}

}  // namespace scrivanta::ipc_server::subscription
