#include "scrivanta/ipc_server/device_streams.hpp"

#include <fmt/format.h>

#include "scrivanta/ipc_server/client_device_id.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::ipc_server::subscription {

namespace {

Encoded matrix_position(std::uint8_t row, std::uint8_t col, bool pressed) {
  return json::Value::object(
      {{"col", static_cast<std::uint64_t>(col)}, {"pressed", pressed}, {"row", static_cast<std::uint64_t>(row)}});
}

Encoded aux_kind(std::string_view kind) { return json::Value::object({{"kind", kind}}); }

}  // namespace

Encoded encode_key_press(const device_driver::KeyPressEvent& event) {
  return matrix_position(event.row, event.col, event.down);
}

Encoded encode_keyswitch(const device_driver::KeyswitchEvent& event) {
  return matrix_position(event.row, event.col, event.closed);
}

Encoded encode_keycode(const device_driver::KeycodeEvent& event) {
  return json::Value::object({{"code", static_cast<std::uint64_t>(event.code)}, {"pressed", event.down}});
}

Encoded encode_aux_button(const device_driver::AuxButtonEvent& event) {
  static constexpr std::string_view kDirections[] = {"up", "down", "left", "right"};
  static constexpr std::string_view kGestures[] = {"tap", "tap-back", "hold"};
  switch (event.button) {
    case 0: return aux_kind("timer-toggle");
    case 1: return aux_kind("timer-reset");
    case 2: return aux_kind("tallyglass-toggle");
    case 3:
      if (event.action > 1)
        return std::unexpected(fmt::format("joystick click state {} is neither 0 nor 1", event.action));
      return json::Value::object({{"kind", "joystick-click"}, {"pressed", event.action == 1}});
    case 4:
      if (event.action >= std::size(kDirections)) {
        return std::unexpected(fmt::format("joystick tilt direction {} is not one of 0 to 3", event.action));
      }
      return json::Value::object({{"direction", kDirections[event.action]}, {"kind", "joystick-tilt"}});
    case 5:
      // The turn's sign travels as a signed byte: 255 is -1.
      return json::Value::object({{"dir", static_cast<std::int64_t>(static_cast<std::int8_t>(event.action))},
                                  {"kind", "joystick-rotate"},
                                  {"ticks", static_cast<std::uint64_t>(event.extra)}});
    case 6: return aux_kind("power-button");
    case 7:
      if (event.action >= std::size(kGestures)) {
        return std::unexpected(fmt::format("special gesture {} is not one of 0 to 2", event.action));
      }
      return json::Value::object({{"gesture", kGestures[event.action]}, {"kind", "special"}});
    default: break;
  }
  return std::unexpected(fmt::format("aux control {} is not one of 0 to 7", event.button));
}

void log_stream(platform::LogLevel level, std::string_view message, const std::string& subscription_id,
                const std::string& method) {
  platform::log_event(level, kDevicesTarget, message, {{"subscription_id", subscription_id}, {"method", method}});
}

const json::Type& json_type(json::TypeTag<KeyswitchSubscribeRequest>) {
  static const json::RecordType type = json::record<KeyswitchSubscribeRequest>("KeyswitchSubscribeRequest")
                                           .field("device_id", &KeyswitchSubscribeRequest::device_id);
  return type;
}
const json::Type& json_type(json::TypeTag<KeyPressesSubscribeRequest>) {
  static const json::RecordType type = json::record<KeyPressesSubscribeRequest>("KeyPressesSubscribeRequest")
                                           .field("device_id", &KeyPressesSubscribeRequest::device_id);
  return type;
}
const json::Type& json_type(json::TypeTag<AuxButtonSubscribeRequest>) {
  static const json::RecordType type = json::record<AuxButtonSubscribeRequest>("AuxButtonSubscribeRequest")
                                           .field("device_id", &AuxButtonSubscribeRequest::device_id);
  return type;
}
const json::Type& json_type(json::TypeTag<KeycodesSubscribeRequest>) {
  static const json::RecordType type = json::record<KeycodesSubscribeRequest>("KeycodesSubscribeRequest")
                                           .field("device_id", &KeycodesSubscribeRequest::device_id);
  return type;
}
const json::Type& json_type(json::TypeTag<KeyswitchUnsubscribeRequest>) {
  static const json::RecordType type = json::record<KeyswitchUnsubscribeRequest>("KeyswitchUnsubscribeRequest")
                                           .field("subscription_id", &KeyswitchUnsubscribeRequest::subscription_id);
  return type;
}

namespace {

// What differs between the streams.
template <class Request, class Event>
struct StreamKind {
  std::string_view subscribe_method;
  std::string notification_method;
  std::string_view serialize_text;
  std::string_view missing_text;  // "no such device: {}"
  asio::awaitable<std::optional<runtime::Receiver<Event>>> (device_driver::DeviceManager::*watch)(std::string);
  Encoded (*encoder)(const Event&);
};

struct Started {
  std::string subscription_id;
  std::string device_id;
};

template <class Request, class Event>
asio::awaitable<std::expected<Started, JsonRpcError>> start_stream(const DeviceStreamsTopic& family,
                                                                   StreamKind<Request, Event> kind, json::Value params,
                                                                   const ConnectionInfo& connection) {
  SCRIVANTA_CO_TRY(auto request, dispatcher::parse_params<Request>(params, kind.subscribe_method));
  // Checked before the id reaches the manager, whose stream tables it would key.
  SCRIVANTA_CO_TRY_VOID(dispatcher::check_client_device_id(kind.subscribe_method, request.device_id, false));
  std::optional<runtime::Receiver<Event>> events;
  if (family.manager) {
    std::string device_id = request.device_id;
    auto watch = ((*family.manager).*kind.watch)(std::move(device_id));
    events = co_await std::move(watch);
  }
  if (!events) {
    co_return std::unexpected(dispatcher::rpc_error(dispatcher::kInvalidParams,
                                                    fmt::format(fmt::runtime(kind.missing_text), request.device_id)));
  }
  std::function<Encoded(const Event&)> encoder = kind.encoder;
  SCRIVANTA_CO_TRY(std::string id,
                   co_await start_device_stream<Event>(family.registry, kind.notification_method, connection,
                                                       std::move(*events), std::move(encoder)));
  co_return Started{std::move(id), std::move(request.device_id)};
}

template <class Request, class Event>
asio::awaitable<HandlerResult> subscribe_stream(const DeviceStreamsTopic& family, StreamKind<Request, Event> kind,
                                                json::Value params, const ConnectionInfo& connection) {
  const std::string_view serialize_text = kind.serialize_text;
  SCRIVANTA_CO_TRY(auto started, co_await start_stream(family, std::move(kind), std::move(params), connection));
  co_return subscription_answer(std::move(started.subscription_id), serialize_text);
}

constexpr std::string_view kNoSuchDevice = "no such device: {}";

StreamKind<KeyswitchSubscribeRequest, device_driver::KeyswitchEvent> keyswitch_kind() {
  return {"device.keyswitch.subscribe",
          "device.keyswitch.event",
          "serialize keyswitch subscribe response: {}",
          kNoSuchDevice,
          &device_driver::DeviceManager::watch_keyswitch,
          &encode_keyswitch};
}

StreamKind<KeyPressesSubscribeRequest, device_driver::KeyPressEvent> key_presses_kind() {
  return {"device.keyPresses.subscribe",
          "device.keyPresses.event",
          "serialize key-presses subscribe response: {}",
          kNoSuchDevice,
          &device_driver::DeviceManager::watch_key_presses,
          &encode_key_press};
}

StreamKind<AuxButtonSubscribeRequest, device_driver::AuxButtonEvent> aux_buttons_kind() {
  return {"device.auxButton.subscribe",
          "device.auxButton.event",
          "serialize aux-button subscribe response: {}",
          kNoSuchDevice,
          &device_driver::DeviceManager::watch_aux_buttons,
          &encode_aux_button};
}

StreamKind<KeycodesSubscribeRequest, device_driver::KeycodeEvent> keycodes_kind() {
  // Only a drafting device has a keycode stream; the answer says which kind of device was meant.
  return {"device.keycodes.subscribe",
          "device.keycodes.event",
          "serialize keycodes subscribe response: {}",
          "no such drafting device: {}",
          &device_driver::DeviceManager::watch_keycodes,
          &encode_keycode};
}

}  // namespace

asio::awaitable<HandlerResult> subscribe_keyswitch(const DeviceStreamsTopic& topic, json::Value params,
                                                   const ConnectionInfo& connection) {
  // A named kind: a temporary with members that need destroying must not sit in a co_await.
  auto kind = keyswitch_kind();
  SCRIVANTA_CO_TRY(auto started, co_await start_stream(topic, std::move(kind), std::move(params), connection));
  // Written for every key-switch subscription, whether it opened the keyboard's test or joined
  // it, without waiting for the keyboard to confirm.
  platform::log_event(platform::LogLevel::Info, kDevicesTarget, "keyswitch matrix-test mode entered (HID suspended)",
                      {{"device_id", started.device_id}, {"subscription_id", started.subscription_id}});
  co_return subscription_answer(std::move(started.subscription_id), "serialize keyswitch subscribe response: {}");
}

asio::awaitable<HandlerResult> subscribe_key_presses(const DeviceStreamsTopic& topic, json::Value params,
                                                     const ConnectionInfo& connection) {
  auto kind = key_presses_kind();
  co_return co_await subscribe_stream(topic, std::move(kind), std::move(params), connection);
}

asio::awaitable<HandlerResult> subscribe_aux_buttons(const DeviceStreamsTopic& topic, json::Value params,
                                                     const ConnectionInfo& connection) {
  auto kind = aux_buttons_kind();
  co_return co_await subscribe_stream(topic, std::move(kind), std::move(params), connection);
}

asio::awaitable<HandlerResult> subscribe_keycodes(const DeviceStreamsTopic& topic, json::Value params,
                                                  const ConnectionInfo& connection) {
  auto kind = keycodes_kind();
  co_return co_await subscribe_stream(topic, std::move(kind), std::move(params), connection);
}

asio::awaitable<HandlerResult> unsubscribe_keyswitch(const RegistryHandle& registry, json::Value params,
                                                     const ConnectionInfo& connection) {
  SCRIVANTA_CO_TRY(auto request,
                   dispatcher::parse_params<KeyswitchUnsubscribeRequest>(params, "device.keyswitch.unsubscribe"));
  // Logged for every readable id, also one this connection does not hold.
  platform::log_event(platform::LogLevel::Info, kDevicesTarget,
                      "keyswitch matrix-test mode exit requested (HID restoring)",
                      {{"subscription_id", request.subscription_id}});
  auto outcome = co_await unsubscribe(registry, request.subscription_id, connection.connection_id);
  switch (outcome.kind) {
    case SubscriptionRegistry::UnsubscribeOutcome::Kind::Removed: co_return json::Value::object({{"ok", true}});
    case SubscriptionRegistry::UnsubscribeOutcome::Kind::NotFound: co_return json::Value::object({{"ok", false}});
    case SubscriptionRegistry::UnsubscribeOutcome::Kind::OwnedElsewhere: break;
  }
  co_return std::unexpected(foreign_subscription_error(request.subscription_id, outcome.owner));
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
