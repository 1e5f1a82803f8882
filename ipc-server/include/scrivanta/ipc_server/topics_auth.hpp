#pragma once
// parcelon.auth.subscribe: the account sign-in state, first as the snapshot source computes it,
// then every state the sign-in service announces.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "scrivanta/ipc_server/relay_snapshot.hpp"
#include "scrivanta/ipc_server/subscription_registry.hpp"
#include "scrivanta/protocol/logged_enums.hpp"

namespace scrivanta::ipc_server::subscription {

// The sign-in state the log names by its diagnostic name; here with its JSON text.
using AuthState = protocol::SignInState;
std::string_view auth_state_text(AuthState state);

struct AuthEvent {
  std::optional<std::string> message;
  AuthState state = AuthState::signed_out;
};

// {"message": .. (left out when none), "state": ..}
Encoded encode_auth_event(const AuthEvent& event);

// The two fields of the shared sign-in record the snapshot reads.
struct AuthRecord {
  bool awaiting = false;
  AuthState last_announced = AuthState::signed_out;
};

// The account sign-in service as this topic uses it.
class AuthSource {
 public:
  virtual ~AuthSource() = default;
  virtual runtime::BroadcastReceiver<AuthEvent> subscribe() = 0;
  // A copy of the record, taken under its lock.
  virtual asio::awaitable<AuthRecord> record() = 0;
  // Whether a bearer token is stored (the token store's load_bearer, within its own limit), or
  // why the credential could not be read.
  virtual asio::awaitable<std::expected<bool, std::string>> load_bearer() = 0;
};

// The snapshot: none when the credential cannot be read (logged).
asio::awaitable<std::optional<AuthEvent>> auth_snapshot(AuthSource& source);

struct AuthTopic {
  std::shared_ptr<AuthSource> source;
  RegistryHandle registry = std::make_shared<SubscriptionRegistry>();
  runtime::Clock* clock = &runtime::steady_clock();
};

asio::awaitable<HandlerResult> subscribe_auth(const AuthTopic& topic, const ConnectionInfo& connection);
void register_auth_topic(dispatcher::MethodRouter& router, AuthTopic topic);

}  // namespace scrivanta::ipc_server::subscription
