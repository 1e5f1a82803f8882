#include "scrivanta/ipc_server/topics_auth.hpp"

namespace scrivanta::ipc_server::subscription {

std::string_view auth_state_text(AuthState state) {
  switch (state) {
    case AuthState::signed_out: return "signed_out";
    case AuthState::awaiting_approval: return "awaiting_approval";
    case AuthState::signed_in: return "signed_in";
    case AuthState::denied: return "denied";
    case AuthState::expired: return "expired";
    case AuthState::error: break;
  }
  return "error";
}

Encoded encode_auth_event(const AuthEvent& event) {
  json::Value params = json::Value::object({{"state", auth_state_text(event.state)}});
  if (event.message) params.set("message", *event.message);
  return params;
}

asio::awaitable<std::optional<AuthEvent>> auth_snapshot(AuthSource& source) {
  const AuthRecord record = co_await source.record();
  if (record.awaiting) co_return AuthEvent{std::nullopt, AuthState::awaiting_approval};
  auto stored = co_await source.load_bearer();
  if (!stored) {
    platform::log_event(platform::LogLevel::Warn, "scrivanta_ipc_server::parcelon",
                        "parcelon.auth: the stored credential couldn't be read — no snapshot",
                        {{"error", stored.error()}});
    co_return std::nullopt;
  }
  if (*stored) co_return AuthEvent{std::nullopt, AuthState::signed_in};
  const AuthState state = record.last_announced == AuthState::signed_in ? AuthState::signed_out : record.last_announced;
  co_return AuthEvent{std::nullopt, state};
}

asio::awaitable<HandlerResult> subscribe_auth(const AuthTopic& family, const ConnectionInfo& connection) {
  std::string id = make_subscription_id();
  SnapshotTopic<AuthEvent> topic;
  topic.receiver = family.source->subscribe();
  auto source = family.source;
  topic.method = "parcelon.auth.event";
  topic.subscription_id = id;
  topic.sink = connection.notifications;
  topic.clock = family.clock;
  topic.snapshot = [source]() -> asio::awaitable<std::vector<AuthEvent>> {
    std::vector<AuthEvent> items;
    if (auto event = co_await auth_snapshot(*source)) items.push_back(std::move(*event));
    co_return items;
  };
  topic.encoder = encode_auth_event;
  SCRIVANTA_CO_TRY_VOID(co_await start_relay(family.registry, id, connection, run_snapshot_relay(std::move(topic))));
  co_return subscription_answer(std::move(id), "serialize response: {}");
}

void register_auth_topic(dispatcher::MethodRouter& router, AuthTopic topic) {
  auto shared = std::make_shared<AuthTopic>(std::move(topic));
  router.register_public("parcelon.auth.subscribe",
                         dispatcher::make_handler([shared](json::Value, const ConnectionInfo& connection) {
                           return subscribe_auth(*shared, connection);
                         }));
  register_unsubscribe(router, "parcelon.auth.unsubscribe", Access::Public, shared->registry);
}

}  // namespace scrivanta::ipc_server::subscription
