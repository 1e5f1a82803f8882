#pragma once
// The keyboard and drafting-device event streams a client can follow: key presses
// (device.keyPresses.subscribe) and keycodes (device.keycodes.subscribe). What the user types is
// not Public: both subscribe methods require a completed handshake and DeviceWrite.
//
//   register_device_streams(router, DeviceStreamsTopic{.manager = manager, .registry = devices_registry});
//
// Each subscription runs one forwarder over the 64-event channel the device manager hands out.
// The forwarder never waits for room in the client's queue: a full queue costs that one event.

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

// {"col": key & 0xff, "pressed": down, "row": key >> 8}: the session reports the matrix position
// as one number, row in the high byte.
Encoded encode_key_press(const device_driver::KeyPressEvent& event);
// {"code": code, "pressed": down}
Encoded encode_keycode(const device_driver::KeycodeEvent& event);

void log_stream(platform::LogLevel level, std::string_view message, const std::string& subscription_id,
                const std::string& method);

// The forwarding loop of one device-stream subscription. Ends when the connection closes, the
// stream ends or the client's queue is closed; the registry entry goes with the task
// (start_relay).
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

struct DeviceStreamRequest {
  std::string device_id;
};
const json::Type& json_type(json::TypeTag<DeviceStreamRequest>);

struct DeviceStreamsTopic {
  std::shared_ptr<device_driver::DeviceManager> manager;
  // Shared with devices.subscribe in the service: one registry for the device family.
  RegistryHandle registry = std::make_shared<SubscriptionRegistry>();
};

asio::awaitable<HandlerResult> subscribe_key_presses(const DeviceStreamsTopic& topic, json::Value params,
                                                     const ConnectionInfo& connection);
asio::awaitable<HandlerResult> subscribe_keycodes(const DeviceStreamsTopic& topic, json::Value params,
                                                  const ConnectionInfo& connection);

// device.keyPresses.{subscribe,unsubscribe} and device.keycodes.{subscribe,unsubscribe}. The
// unsubscribe methods stay Public: only the owning connection can stop its subscription.
void register_device_streams(dispatcher::MethodRouter& router, DeviceStreamsTopic topic);

}  // namespace scrivanta::ipc_server::subscription
