#pragma once
// keymap.subscribe: one keyboard's keymap as keymap.get reads it, then every keymap the device
// manager writes to that keyboard.
//
//   register_keymap_topic(router, KeymapTopic{.manager = manager, .read_keymap = keymap_transaction});
//
// The device id is checked against the device-id form before anything reads the stored keymap:
// an id with a path separator or a "." or ".." part is refused. The empty id is accepted and
// never read (it names no keyboard, so nothing is ever sent).

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/ipc_server/relay_snapshot.hpp"
#include "scrivanta/ipc_server/subscription_registry.hpp"

namespace scrivanta::ipc_server::subscription {

struct KeymapSubscribeRequest {
  std::string device_id;
};
const json::Type& json_type(json::TypeTag<KeymapSubscribeRequest>);

// The keymap read of keymap.get for one device (its keymap lock, the device manager's copy or a
// read from the keyboard, reconciled with the stored document); the error is not shown.
using KeymapRead = std::function<asio::awaitable<std::expected<protocol::Keymap, std::string>>(std::string device_id)>;

// {"device_id": .., "keymap": {..}, "notice": text or null}
Encoded encode_keymap_event(const device_driver::KeymapEvent& event);

struct KeymapTopic {
  std::shared_ptr<device_driver::DeviceManager> manager;
  KeymapRead read_keymap;
  RegistryHandle registry = std::make_shared<SubscriptionRegistry>();
  runtime::Clock* clock = &runtime::steady_clock();
};

asio::awaitable<HandlerResult> subscribe_keymap(const KeymapTopic& topic, json::Value params,
                                                const ConnectionInfo& connection);

void register_keymap_topic(dispatcher::MethodRouter& router, KeymapTopic topic);

}  // namespace scrivanta::ipc_server::subscription
