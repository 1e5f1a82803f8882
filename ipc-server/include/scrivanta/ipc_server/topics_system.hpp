#pragma once
// The service-wide event topics: system.accessibility (its current status pushed first),
// debug.frames (Requires(Developer) and Developer Mode on) and system.toast.
//
//   register_toast_topic<ToastEvent>(router, [bus] { return bus->subscribe(); }, encode_toast);
//
// A debug.frames relay forwards only while Developer Mode stays on: the first frame that finds
// it switched off ends the relay, so frames stop with the setting.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "scrivanta/ipc_server/relay_event.hpp"
#include "scrivanta/ipc_server/subscription_registry.hpp"

namespace scrivanta::ipc_server::subscription {

// ---- Accessibility ----

enum class AccessibilityGrant : std::uint8_t { granted, denied, unknown };
struct AccessibilityStatus {
  AccessibilityGrant status = AccessibilityGrant::unknown;
  bool needed = false;
  std::optional<std::string> repair_url;
};
// {"needed": .., "repair_url"?: .., "status": ..}
Encoded encode_accessibility_status(const AccessibilityStatus& status);

class AccessibilitySource {
 public:
  virtual ~AccessibilitySource() = default;
  virtual runtime::BroadcastReceiver<AccessibilityStatus> subscribe() = 0;
  virtual AccessibilityGrant probe_status() = 0;        // the probe's first operation
  virtual asio::awaitable<bool> needed() = 0;           // the shared flag, under its lock
  virtual std::optional<std::string> repair_url() = 0;  // the probe's second operation
};

// ---- Developer frames ----

enum class FrameDirection : std::uint8_t { out = 0, in = 1 };
enum class FrameAddress : std::uint8_t { host, primary, motor, passthrough };
struct DebugFrame {
  std::int64_t timestamp_ms = 0;
  FrameDirection direction = FrameDirection::out;
  FrameAddress address = FrameAddress::host;
  std::string endpoint;
  std::string hex;
  json::Value payload_json;
  std::optional<std::string> trace;
  std::optional<std::uint64_t> tap_order;
};
Encoded encode_debug_frame(const DebugFrame& frame);

class DebugFrames {
 public:
  virtual ~DebugFrames() = default;
  virtual runtime::BroadcastReceiver<DebugFrame> subscribe() = 0;  // 256 slots
  virtual bool developer_mode() = 0;                               // the user's setting, now
};

// ---- Toasts ----

enum class ToastLevel : std::uint8_t { info, warning, error };
std::string_view toast_level_text(ToastLevel level);
// {"action_url"?: .., "body"?: .. (left out when empty), "severity": .., "title": ..}
json::Value toast_params(std::string_view title, std::string_view body, ToastLevel severity,
                         const std::optional<std::string>& action_url);

struct SystemTopics {
  std::shared_ptr<AccessibilitySource> accessibility;  // absent ones are not registered
  std::shared_ptr<DebugFrames> debug_frames;
  RegistryHandle accessibility_registry = std::make_shared<SubscriptionRegistry>();
  RegistryHandle debug_frames_registry = std::make_shared<SubscriptionRegistry>();
};

asio::awaitable<HandlerResult> subscribe_accessibility(const SystemTopics& topics, const ConnectionInfo& connection);
asio::awaitable<HandlerResult> subscribe_debug_frames(const SystemTopics& topics, const ConnectionInfo& connection);
void register_system_topics(dispatcher::MethodRouter& router, SystemTopics topics);

// system.toast.subscribe / system.toast.unsubscribe over the toast event bus (32 slots), whose
// item type belongs to the bus. The encoder is handed whether the subscriber's connection was
// admitted with a client token (a toast may say which of the user's files failed).
template <class Toast>
void register_toast_topic(dispatcher::MethodRouter& router,
                          std::function<runtime::BroadcastReceiver<Toast>()> subscribe,
                          std::function<Encoded(const Toast&, const Viewer&)> encoder,
                          RegistryHandle registry = std::make_shared<SubscriptionRegistry>()) {
  router.register_public(
      "system.toast.subscribe",
      dispatcher::make_handler([subscribe, encoder, registry](
                                   json::Value, const ConnectionInfo& connection) -> asio::awaitable<HandlerResult> {
        std::string id = make_subscription_id("toast-");
        EventTopic<Toast> topic;
        topic.receiver = subscribe();
        topic.method = "system.toast.event";
        topic.subscription_id = id;
        topic.sink = connection.notifications;
        topic.encoder = TopicEncoder<Toast>::for_token_view(connection, encoder);
        SCRIVANTA_CO_TRY_VOID(co_await start_relay(registry, id, connection, run_event_relay(std::move(topic))));
        co_return subscription_answer(std::move(id), "serialize system.toast.subscribe: {}");
      }));
  register_unsubscribe(router, "system.toast.unsubscribe", Access::Public, registry);
}
// The same, with an encoder that reads nothing of its subscriber.
template <class Toast>
void register_toast_topic(dispatcher::MethodRouter& router,
                          std::function<runtime::BroadcastReceiver<Toast>()> subscribe,
                          std::function<Encoded(const Toast&)> encoder,
                          RegistryHandle registry = std::make_shared<SubscriptionRegistry>()) {
  register_toast_topic<Toast>(
      router, std::move(subscribe),
      std::function<Encoded(const Toast&, const Viewer&)>(
          [encoder = std::move(encoder)](const Toast& toast, const Viewer&) { return encoder(toast); }),
      std::move(registry));
}

}  // namespace scrivanta::ipc_server::subscription
