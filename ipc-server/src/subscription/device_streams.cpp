#include "scrivanta/ipc_server/device_streams.hpp"

#include <fmt/format.h>

#include "scrivanta/ipc_server/topics_keymap.hpp"

namespace scrivanta::ipc_server::subscription {

Encoded encode_key_press(const device_driver::KeyPressEvent& event) {
  // The switch's matrix position exactly as the keyboard reports it.
  return json::Value::object({{"col", static_cast<std::uint64_t>(event.col)},
                              {"pressed", event.down},
                              {"row", static_cast<std::uint64_t>(event.row)}});
}

Encoded encode_keycode(const device_driver::KeycodeEvent& event) {
  return json::Value::object({{"code", static_cast<std::uint64_t>(event.code)}, {"pressed", event.down}});
}

void log_stream(platform::LogLevel level, std::string_view message, const std::string& subscription_id,
                const std::string& method) {
  platform::log_event(level, kDevicesTarget, message, {{"subscription_id", subscription_id}, {"method", method}});
}

const json::Type& json_type(json::TypeTag<DeviceStreamRequest>) {
  static const json::RecordType type =
      json::record<DeviceStreamRequest>("DeviceStreamRequest").field("device_id", &DeviceStreamRequest::device_id);
  return type;
}

namespace {

// What differs between the two streams.
template <class Event>
struct StreamKind {
  std::string_view subscribe_method;
  std::string notification_method;
  std::string_view serialize_text;
  asio::awaitable<std::optional<runtime::Receiver<Event>>> (device_driver::DeviceManager::*watch)(std::string);
  Encoded (*encoder)(const Event&);
};

template <class Event>
asio::awaitable<HandlerResult> subscribe_stream(const DeviceStreamsTopic& family, StreamKind<Event> kind,
                                                json::Value params, const ConnectionInfo& connection) {
  auto request = dispatcher::parse_params<DeviceStreamRequest>(params, kind.subscribe_method);
  if (!request) co_return std::unexpected(request.error());
  // Checked before the id reaches the manager, whose stream hubs it would key.
  if (auto ok = check_client_device_id(kind.subscribe_method, request->device_id, false); !ok) {
    co_return std::unexpected(ok.error());
  }
  std::optional<runtime::Receiver<Event>> events;
  if (family.manager) {
    std::string device_id = request->device_id;
    auto watch = ((*family.manager).*kind.watch)(std::move(device_id));
    events = co_await std::move(watch);
  }
  if (!events) {
    co_return std::unexpected(
        dispatcher::rpc_error(dispatcher::kInvalidParams, fmt::format("no such device: {}", request->device_id)));
  }
  std::string id = make_subscription_id();
  std::function<Encoded(const Event&)> encoder = kind.encoder;
  auto relay = forward_device_stream<Event>(id, kind.notification_method, connection.notifications, std::move(*events),
                                            std::move(encoder));
  co_await start_relay(family.registry, id, connection.connection_id, std::move(relay));
  co_return subscription_answer(std::move(id), kind.serialize_text);
}

StreamKind<device_driver::KeyPressEvent> key_presses_kind() {
  return {"device.keyPresses.subscribe", "device.keyPresses.event", "serialize key-presses subscribe response: {}",
          &device_driver::DeviceManager::watch_key_presses, &encode_key_press};
}

StreamKind<device_driver::KeycodeEvent> keycodes_kind() {
  return {"device.keycodes.subscribe", "device.keycodes.event", "serialize keycodes subscribe response: {}",
          &device_driver::DeviceManager::watch_keycodes, &encode_keycode};
}

}  // namespace

asio::awaitable<HandlerResult> subscribe_key_presses(const DeviceStreamsTopic& topic, json::Value params,
                                                     const ConnectionInfo& connection) {
  // A named kind: a temporary with members that need destroying must not sit in a co_await.
  auto kind = key_presses_kind();
  co_return co_await subscribe_stream(topic, std::move(kind), std::move(params), connection);
}

asio::awaitable<HandlerResult> subscribe_keycodes(const DeviceStreamsTopic& topic, json::Value params,
                                                  const ConnectionInfo& connection) {
  auto kind = keycodes_kind();
  co_return co_await subscribe_stream(topic, std::move(kind), std::move(params), connection);
}

void register_device_streams(dispatcher::MethodRouter& router, DeviceStreamsTopic topic) {
  auto shared = std::make_shared<DeviceStreamsTopic>(std::move(topic));
  router.register_method("device.keyPresses.subscribe", kDeviceStreamAccess,
                         dispatcher::make_handler([shared](json::Value params, const ConnectionInfo& connection) {
                           return subscribe_key_presses(*shared, std::move(params), connection);
                         }));
  register_unsubscribe(router, "device.keyPresses.unsubscribe", Access::Public, shared->registry);
  router.register_method("device.keycodes.subscribe", kDeviceStreamAccess,
                         dispatcher::make_handler([shared](json::Value params, const ConnectionInfo& connection) {
                           return subscribe_keycodes(*shared, std::move(params), connection);
                         }));
  register_unsubscribe(router, "device.keycodes.unsubscribe", Access::Public, shared->registry);
}

}  // namespace scrivanta::ipc_server::subscription
