#pragma once
// device.slots.subscribe and layerRules.subscribe: one keyboard's host-slot list or layer-rules
// document, each time its owner publishes it. Event topics: nothing at subscribe time.

#include <memory>
#include <string>

#include "scrivanta/ipc_server/relay_event.hpp"
#include "scrivanta/ipc_server/subscription_registry.hpp"

namespace scrivanta::ipc_server::subscription {

// The device's whole slot list after a change, in the form device.slots.list answers.
struct SlotsChange {
  std::string device_id;
  json::Value slots;
};
// The device's whole layer-rules document after a change, in the form layerRules.get answers.
struct LayerRulesChange {
  std::string device_id;
  json::Value document;
};

Encoded encode_slots_change(const SlotsChange& change);             // {"device_id", "slots"}
Encoded encode_layer_rules_change(const LayerRulesChange& change);  // {"device_id", "document"}

// The params of the two subscribe methods. Two records, not one: the reader's error texts name
// the record ("expected struct SlotsSubscribeRequest with 1 element").
struct SlotsSubscribeRequest {
  std::string device_id;
};
struct LayerRulesSubscribeRequest {
  std::string device_id;
};
const json::Type& json_type(json::TypeTag<SlotsSubscribeRequest>);
const json::Type& json_type(json::TypeTag<LayerRulesSubscribeRequest>);

struct DeviceChangeTopics {
  // The owners' broadcasts (64 slots each); a topic whose broadcast is absent is not registered.
  std::shared_ptr<runtime::BroadcastSender<SlotsChange>> slots;
  std::shared_ptr<runtime::BroadcastSender<LayerRulesChange>> layer_rules;
  RegistryHandle slots_registry = std::make_shared<SubscriptionRegistry>();
  RegistryHandle layer_rules_registry = std::make_shared<SubscriptionRegistry>();
};

asio::awaitable<HandlerResult> subscribe_slots(const DeviceChangeTopics& topics, json::Value params,
                                               const ConnectionInfo& connection);
asio::awaitable<HandlerResult> subscribe_layer_rules(const DeviceChangeTopics& topics, json::Value params,
                                                     const ConnectionInfo& connection);
void register_device_change_topics(dispatcher::MethodRouter& router, DeviceChangeTopics topics);

}  // namespace scrivanta::ipc_server::subscription
