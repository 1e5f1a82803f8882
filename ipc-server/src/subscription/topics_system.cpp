#include "scrivanta/ipc_server/topics_system.hpp"

#include "scrivanta/ipc_server/rpc_errors.hpp"

namespace scrivanta::ipc_server::subscription {

namespace {

std::string_view grant_text(AccessibilityGrant grant) {
  switch (grant) {
    case AccessibilityGrant::granted: return "granted";
    case AccessibilityGrant::denied: return "denied";
    case AccessibilityGrant::unknown: break;
  }
  return "unknown";
}

std::string_view address_text(FrameAddress address) {
  switch (address) {
    case FrameAddress::host: return "host";
    case FrameAddress::primary: return "primary";
    case FrameAddress::motor: return "motor";
    case FrameAddress::passthrough: break;
  }
  return "passthrough";
}

using dispatcher::kDeveloperModeOff;

}  // namespace

Encoded encode_accessibility_status(const AccessibilityStatus& status) {
  json::Value params = json::Value::object({{"needed", status.needed}, {"status", grant_text(status.status)}});
  if (status.repair_url) params.set("repair_url", *status.repair_url);
  return params;
}

Encoded encode_debug_frame(const DebugFrame& frame) {
  json::Value params = json::Value::object({{"address", address_text(frame.address)},
                                            {"direction", frame.direction == FrameDirection::in ? "in" : "out"},
                                            {"endpoint", frame.endpoint},
                                            {"hex", frame.hex},
                                            {"payload_json", frame.payload_json},
                                            {"timestamp_ms", frame.timestamp_ms}});
  if (frame.trace) params.set("trace", *frame.trace);
  if (frame.tap_order) params.set("tap_order", *frame.tap_order);
  return params;
}

std::string_view toast_level_text(ToastLevel level) {
  switch (level) {
    case ToastLevel::info: return "info";
    case ToastLevel::warning: return "warning";
    case ToastLevel::error: break;
  }
  return "error";
}

json::Value toast_params(std::string_view title, std::string_view body, ToastLevel severity,
                         const std::optional<std::string>& action_url) {
  json::Value params = json::Value::object({{"severity", toast_level_text(severity)}, {"title", title}});
  if (!body.empty()) params.set("body", body);
  if (action_url) params.set("action_url", *action_url);
  return params;
}

asio::awaitable<HandlerResult> subscribe_accessibility(const SystemTopics& topics, const ConnectionInfo& connection) {
  auto& source = *topics.accessibility;
  EventTopic<AccessibilityStatus> topic;
  // First, so a change made while the status is read still reaches the relay.
  topic.receiver = source.subscribe();
  std::string id = make_subscription_id();
  AccessibilityStatus status;
  status.status = source.probe_status();
  status.needed = co_await source.needed();
  status.repair_url = source.repair_url();
  auto encoded = encode_accessibility_status(status);
  const auto pushed = connection.notifications.try_send(
      Notification{"system.accessibility.event", id, encoded ? std::move(*encoded) : json::Value()});
  if (pushed == runtime::TrySendOutcome::Closed) {
    co_return std::unexpected(dispatcher::rpc_error(dispatcher::kInternalError,
                                                    "accessibility subscribe: connection closed before snapshot push"));
  }
  topic.method = "system.accessibility.event";
  topic.subscription_id = id;
  topic.sink = connection.notifications;
  topic.encoder = encode_accessibility_status;
  SCRIVANTA_CO_TRY_VOID(
      co_await start_relay(topics.accessibility_registry, id, connection, run_event_relay(std::move(topic))));
  co_return subscription_answer(std::move(id), "serialize accessibility subscribe: {}");
}

asio::awaitable<HandlerResult> subscribe_debug_frames(const SystemTopics& topics, const ConnectionInfo& connection) {
  auto frames = topics.debug_frames;
  if (!frames->developer_mode()) {
    co_return std::unexpected(dispatcher::rpc_error(
        kDeveloperModeOff,
        "debug.frames.subscribe requires Developer Mode (set `system.developerMode.set { enabled: true }` first)"));
  }
  std::string id = make_subscription_id();
  EventTopic<DebugFrame> topic;
  topic.receiver = frames->subscribe();
  topic.method = "debug.frames.event";
  topic.subscription_id = id;
  topic.sink = connection.notifications;
  topic.encoder = encode_debug_frame;
  topic.still_allowed = [frames] { return frames->developer_mode(); };
  // Every subscriber asks the same setting, which is read from its file each time.
  topic.shared_permission = frames.get();
  topic.disallowed_message = "developer mode switched off; ending relay";
  SCRIVANTA_CO_TRY_VOID(
      co_await start_relay(topics.debug_frames_registry, id, connection, run_event_relay(std::move(topic))));
  co_return subscription_id_result(std::move(id));
}

void register_system_topics(dispatcher::MethodRouter& router, SystemTopics topics) {
  auto shared = std::make_shared<SystemTopics>(std::move(topics));
  if (shared->accessibility) {
    router.register_public("system.accessibility.subscribe",
                           dispatcher::make_handler([shared](json::Value, const ConnectionInfo& c) {
                             return subscribe_accessibility(*shared, c);
                           }));
    register_unsubscribe(router, "system.accessibility.unsubscribe", Access::Public, shared->accessibility_registry);
  }
  if (shared->debug_frames) {
    const Access developer = Access::Requires(dispatcher::Capability::Developer);
    router.register_method("debug.frames.subscribe", developer,
                           dispatcher::make_handler([shared](json::Value, const ConnectionInfo& c) {
                             return subscribe_debug_frames(*shared, c);
                           }));
    register_unsubscribe(router, "debug.frames.unsubscribe", developer, shared->debug_frames_registry);
  }
}

}  // namespace scrivanta::ipc_server::subscription
