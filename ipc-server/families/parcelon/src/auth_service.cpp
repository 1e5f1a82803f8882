#include <vector>

#include "scrivanta/ipc_server/parcelon_auth.hpp"
#include "scrivanta/parcelon_client/refresh.hpp"
#include "scrivanta/parcelon_client/wipe.hpp"
#include "scrivanta/platform/log/log_event.hpp"

namespace scrivanta::ipc_server::parcelon {

namespace {

namespace ts = parcelon_client::token_store;
using platform::log_event;
using platform::LogLevel;

// Announces from the stored credential after every finished keyring write or clear. Holds the
// service only for one pass, so it never keeps it alive.
asio::awaitable<void> watch_stored_session(std::weak_ptr<AuthService> weak, std::shared_ptr<ParcelonClient> client,
                                           std::uint64_t seen) {
  for (;;) {
    seen = co_await client->token_store().write_events_changed(seen);
    auto service = weak.lock();
    if (!service) co_return;
    co_await announce_stored_auth_state(*service);
  }
}

asio::awaitable<void> revoke_in_background(std::shared_ptr<ParcelonClient> client, std::string token) {
  co_await parcelon_client::revoke_token(*client, std::move(token));
}

}  // namespace

AuthEventSender new_auth_event_channel() { return AuthEventSender(kAuthEventSlots); }

PendingGrant::PendingGrant(std::string state, std::string code_verifier, std::string redirect_uri, std::uint64_t epoch,
                           runtime::AbortHandle listener)
    : state(std::move(state)),
      code_verifier(std::move(code_verifier)),
      redirect_uri(std::move(redirect_uri)),
      epoch(epoch),
      listener(std::move(listener)) {}

PendingGrant::~PendingGrant() {
  listener.abort();
  parcelon_client::wipe(state);
  parcelon_client::wipe(code_verifier);
}

AuthService::AuthService(std::shared_ptr<ParcelonClient> client, AuthEventSender events, asio::any_io_executor executor)
    : client_(std::move(client)), events_(std::move(events)), executor_(std::move(executor)) {}

AuthService::~AuthService() { watcher_.abort(); }

std::shared_ptr<AuthService> AuthService::start(std::shared_ptr<ParcelonClient> client, AuthEventSender events,
                                                asio::any_io_executor executor) {
  std::shared_ptr<AuthService> service(new AuthService(client, std::move(events), executor));
  const std::uint64_t seen = client->token_store().write_events();
  auto watcher = runtime::spawn(executor, watch_stored_session(service, client, seen));
  service->watcher_ = watcher.abort_handle();
  std::move(watcher).detach();
  return service;
}

asio::awaitable<AuthService::Locked> AuthService::lock() {
  runtime::MutexGuard guard = co_await mutex_.lock();
  co_return Locked(std::move(guard), state_);
}

void announce_auth_state(AuthService& service, SignInState& state, AuthEvent event) {
  if (event.state == AuthEventState::signed_in) service.sign_in_again().exchange(false);
  state.last_announced = event.state;
  state.awaiting_approval = event.state == AuthEventState::awaiting_approval;
  state.announced = true;
  (void)service.events().send(std::move(event));
}

asio::awaitable<void> announce_stored_auth_state(AuthService& service) {
  const std::uint64_t before = service.token_store().state_version();
  auto bearer = co_await ts::load_bearer(service.token_store(), service.clock());
  if (!bearer) {
    log_event(LogLevel::Warn, kTarget, "parcelon.auth: the stored credential couldn't be read — nothing announced",
              {{"error", bearer.error().display()}});
    co_return;
  }
  const AuthEventState target = bearer->has_value() ? AuthEventState::signed_in : AuthEventState::signed_out;
  if (*bearer) parcelon_client::wipe(**bearer);
  auto locked = co_await service.lock();
  SignInState& state = locked.state();
  if (state.awaiting_approval) co_return;  // a browser sign-in in progress owns the announcements
  if (service.token_store().state_version() != before) co_return;  // a newer change brings another pass
  if (!state.announced || state.last_announced != target) {
    announce_auth_state(service, state, AuthEvent{std::nullopt, target});
  }
}

std::uint64_t abandon_pending_grant(AuthService& service, SignInState& state) {
  const std::uint64_t epoch = service.token_store().begin_sign_in();
  state.awaiting_approval = false;
  if (std::optional<PendingGrant> grant = std::exchange(state.pending_grant, std::nullopt)) {
    grant.reset();  // stops its listener
    log_event(LogLevel::Debug, kTarget, "parcelon.auth: abandoning pending browser grant");
  }
  return epoch;
}

asio::awaitable<bool> conclude_pending_grant(AuthService& service, std::string grant_state, AuthEvent event) {
  auto locked = co_await service.lock();
  SignInState& state = locked.state();
  if (!state.pending_grant || !parcelon_client::secrets_equal(state.pending_grant->state, grant_state)) {
    co_return false;
  }
  std::optional<PendingGrant> grant = std::exchange(state.pending_grant, std::nullopt);
  announce_auth_state(service, state, std::move(event));
  grant.reset();
  co_return true;
}

asio::awaitable<KeychainResult<void>> await_session_stored(AuthService& service, WriteTicket ticket,
                                                           std::string access_token, std::string op) {
  auto stored = co_await ts::await_write(ticket, &service.clock());
  if (!stored && stored.error().is<KeychainError::TimedOut>()) {
    // The write stays queued and counts as done; the follow-up reports how it ends.
    log_event(LogLevel::Warn, kTarget,
              op + ": the keychain hasn't answered (a prompt?) — signing in once it stores the session");
    spawn_late_store_watch(service, std::move(ticket), std::move(access_token), std::move(op));
    co_return KeychainResult<void>{};
  }
  parcelon_client::wipe(access_token);
  co_return stored;
}

void spawn_revoke_token(AuthService& service, std::string token) {
  runtime::spawn(service.executor(), revoke_in_background(service.shared_client(), std::move(token))).detach();
}

void spawn_late_store_watch(AuthService& service, WriteTicket ticket, std::string access_token, std::string op) {
  runtime::spawn(
      service.executor(),
      finish_late_store(service.shared_from_this(), std::move(ticket), std::move(access_token), std::move(op)),
      runtime::TaskLocals::Inherited)
      .detach();
}

asio::awaitable<void> finish_late_store(std::shared_ptr<AuthService> service, WriteTicket ticket,
                                        std::string access_token, std::string op) {
  parcelon_client::WipedOnExit wipe_token(access_token);
  auto stored = co_await ts::await_write(ticket, nullptr);
  if (!stored) {
    log_event(LogLevel::Warn, kTarget, op + ": the keychain refused the session after all",
              {{"error", keychain_cause(stored.error())}});
    co_return;
  }
  if (service->token_store().current_generation() == ticket.generation) {
    platform::log_stored_change(LogLevel::Info, kTarget, op + ": the keychain stored the session late");
    co_return;
  }
  log_event(LogLevel::Info, kTarget, op + ": replaced before the keychain answered — revoking it");
  spawn_revoke_token(*service, access_token);
}

void log_grant_outcome(std::string_view op, const AuthEvent& event) {
  if (event.state == AuthEventState::error) {
    log_event(LogLevel::Warn, kTarget, std::string(op) + " failed", {{"message", event.message.value_or("")}});
  } else {
    log_event(LogLevel::Info, kTarget, std::string(op) + " resolved",
              {{"state", subscription::auth_state_text(event.state)}});
  }
}

void wipe_json_strings(json::Value& value) {
  // Iterative: the depth of the value is whatever the reader allowed.
  std::vector<json::Value*> pending{&value};
  while (!pending.empty()) {
    json::Value* next = pending.back();
    pending.pop_back();
    if (std::string* text = next->as_string()) {
      parcelon_client::wipe(*text);
    } else if (json::Array* items = next->as_array()) {
      for (json::Value& item : *items) pending.push_back(&item);
    } else if (json::Object* members = next->as_object()) {
      for (auto& member : *members) pending.push_back(&member.value);
    }
  }
}

}  // namespace scrivanta::ipc_server::parcelon
