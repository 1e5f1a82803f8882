#pragma once
// The keyboard and drafting-device event streams a client can follow: the key-switch matrix test
// (device.keyswitch.subscribe), key presses (device.keyPresses.subscribe), aux buttons and the
// joystick (device.auxButton.subscribe) and keycodes (device.keycodes.subscribe). What the user
// types is not Public: the key-press and keycode streams require a completed handshake and
// DeviceWrite, the key-switch test DeviceWrite; the routes' access classes say so.
//
//   DeviceStreamsTopic topic{.manager = manager, .registry = devices_registry};
//   co_return co_await subscribe_keyswitch(topic, std::move(params), connection);
//
// Each subscription runs one forwarder over the 64-event channel the device manager hands out.
// The forwarder never waits for room in the client's queue: a full queue costs that one event,
// never the service's memory. The device manager shares one device-side stream per device and
// kind among its subscribers and closes it once the last one is gone, which is what keeps a
// keyboard in its matrix-test mode exactly as long as it has key-switch subscriptions.
//
// A subscription's registry entry is written before its forwarder takes its first step
// (start_relay), so a forwarder that ends at once still removes its own entry: no finished
// forwarder stays registered.

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/device_driver/device_events.hpp"
#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/ipc_server/relay_common.hpp"
#include "scrivanta/ipc_server/subscription_registry.hpp"
#include "scrivanta/runtime/queue.hpp"
#include "scrivanta/runtime/select.hpp"

namespace scrivanta::ipc_server::subscription {

inline constexpr std::string_view kDevicesTarget = "scrivanta_ipc_server::devices";
inline constexpr Access kDeviceStreamAccess = Access::Requires(dispatcher::Capability::DeviceWrite);

// {"col": col, "pressed": down, "row": row}: the switch's matrix row and column, each one byte,
// exactly as the keyboard reports them (KeyPressEvent::row and ::col).
Encoded encode_key_press(const device_driver::KeyPressEvent& event);
// The same form for a key switch of the matrix test: {"col", "pressed": closed, "row"}.
Encoded encode_keyswitch(const device_driver::KeyswitchEvent& event);
// {"code": code, "pressed": down}
Encoded encode_keycode(const device_driver::KeycodeEvent& event);
// {"kind": ...} with the kind's own members: "timer-toggle", "timer-reset", "tallyglass-toggle",
// "power-button" (none), "joystick-click" (pressed), "joystick-tilt" (direction "up", "down",
// "left" or "right"), "joystick-rotate" (dir, a signed byte; ticks) and "special" (gesture "tap",
// "tap-back" or "hold"). A control or value the keyboard should not send is an encoding error.
Encoded encode_aux_button(const device_driver::AuxButtonEvent& event);

void log_stream(platform::LogLevel level, std::string_view message, const std::string& subscription_id,
                const std::string& method);

// The forwarding loop of one device-stream subscription, run by start_relay (which removes the
// registry entry once the loop returns). Ends when the connection closes, the stream ends or the
// client's queue is closed; an unsubscribe aborts it. Each pass waits for the connection's end or
// the next event, whichever comes first, in a random order when both are ready.
template <class Event>
asio::awaitable<void> forward_device_stream(std::string subscription_id, std::string method,
                                            dispatcher::NotificationSink sink, runtime::Receiver<Event> events,
                                            std::function<Encoded(const Event&)> encoder) {
  for (;;) {
    auto next = co_await runtime::select(sink.closed(), events.receive());
    if (next.index() == 0) {
      log_stream(platform::LogLevel::Debug, "subscriber connection closed; ending stream", subscription_id, method);
      co_return;
    }
    auto& event = std::get<1>(next);
    if (!event) {
      log_stream(platform::LogLevel::Debug, "stream closed by driver; ending subscription", subscription_id, method);
      co_return;
    }
    // Unsubscribed while this event was on its way: nothing more goes out after the answer.
    if (relay_stopped()) co_return;
    Encoded encoded = encoder(*event);
    if (!encoded) {
      platform::log_event(platform::LogLevel::Warn, kDevicesTarget, "drop unencodable stream event",
                          {{"subscription_id", subscription_id}, {"method", method}, {"error", encoded.error()}});
      continue;
    }
    if (sink.try_send(Notification{method, subscription_id, std::move(*encoded)}) == runtime::TrySendOutcome::Closed) {
      log_stream(platform::LogLevel::Warn, "failed to forward stream event; ending subscription", subscription_id,
                 method);
      co_return;
    }
    // Queued, or dropped by a full queue (the sink has warned): the stream goes on either way.
    log_stream(platform::LogLevel::Debug, "forwarded stream event to connection", subscription_id, method);
  }
}

// Spawns the forwarder of a new subscription of `connection` and records it; answers the
// subscription id (a fresh version-4 UUID), or the refusal of a connection at its limit.
template <class Event>
asio::awaitable<std::expected<std::string, JsonRpcError>> start_device_stream(
    const RegistryHandle& registry, std::string method, const ConnectionInfo& connection,
    runtime::Receiver<Event> events, std::function<Encoded(const Event&)> encoder) {
  std::string id = make_subscription_id();
  auto relay = forward_device_stream<Event>(id, std::move(method), connection.notifications, std::move(events),
                                            std::move(encoder));
  SCRIVANTA_CO_TRY_VOID(co_await start_relay(registry, id, connection, std::move(relay)));
  co_return id;
}

// The params of each subscribe method: one text member, `device_id`, by name or as the only
// element of an array; the type names are the ones the reader's texts quote.
struct KeyswitchSubscribeRequest {
  std::string device_id;
};
struct KeyPressesSubscribeRequest {
  std::string device_id;
};
struct AuxButtonSubscribeRequest {
  std::string device_id;
};
struct KeycodesSubscribeRequest {
  std::string device_id;
};
struct KeyswitchUnsubscribeRequest {
  std::string subscription_id;
};
const json::Type& json_type(json::TypeTag<KeyswitchSubscribeRequest>);
const json::Type& json_type(json::TypeTag<KeyPressesSubscribeRequest>);
const json::Type& json_type(json::TypeTag<AuxButtonSubscribeRequest>);
const json::Type& json_type(json::TypeTag<KeycodesSubscribeRequest>);
const json::Type& json_type(json::TypeTag<KeyswitchUnsubscribeRequest>);

struct DeviceStreamsTopic {
  std::shared_ptr<device_driver::DeviceManager> manager;
  // Shared with devices.subscribe in the service: one registry for the device family.
  RegistryHandle registry = std::make_shared<SubscriptionRegistry>();
};

// Answer {"subscription_id"}, or -32602 "<method> params: ..." / "no such device: <id>" (for
// keycodes "no such drafting device: <id>").
asio::awaitable<HandlerResult> subscribe_keyswitch(const DeviceStreamsTopic& topic, json::Value params,
                                                   const ConnectionInfo& connection);
asio::awaitable<HandlerResult> subscribe_key_presses(const DeviceStreamsTopic& topic, json::Value params,
                                                     const ConnectionInfo& connection);
asio::awaitable<HandlerResult> subscribe_aux_buttons(const DeviceStreamsTopic& topic, json::Value params,
                                                     const ConnectionInfo& connection);
asio::awaitable<HandlerResult> subscribe_keycodes(const DeviceStreamsTopic& topic, json::Value params,
                                                  const ConnectionInfo& connection);
// device.keyswitch.unsubscribe: logs that the keyboard's matrix-test mode is to end, then the
// shared unsubscribe ({"ok": true|false}, or the other connection's refusal). The keyboard leaves
// the mode when the device manager tears down its last key-switch stream.
asio::awaitable<HandlerResult> unsubscribe_keyswitch(const RegistryHandle& registry, json::Value params,
                                                     const ConnectionInfo& connection);

// device.keyPresses.{subscribe,unsubscribe} and device.keycodes.{subscribe,unsubscribe}. The
// unsubscribe methods stay Public: only the owning connection can stop its subscription.
void register_device_streams(dispatcher::MethodRouter& router, DeviceStreamsTopic topic);

}  // namespace scrivanta::ipc_server::subscription
