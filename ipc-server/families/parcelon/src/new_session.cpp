// What the browserless sign-ins share once Parcelon issued a session: storing it under the
// sign-in epoch read when the sign-in began (so a newer sign-in or a sign-out that came in
// meanwhile wins), the wait for the keyring's confirmation, the announcement, and the call's own
// wait for the body task that does all of this.

#include <fmt/format.h>

#include "scrivanta/ipc_server/parcelon_session.hpp"
#include "scrivanta/ipc_server/rpc_errors.hpp"
#include "scrivanta/parcelon_client/wipe.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/runtime/task.hpp"

namespace scrivanta::ipc_server::parcelon {

namespace {

using platform::log_event;
using platform::LogLevel;

constexpr std::string_view kBlanks = " \t\r\n\f\v";

JsonRpcError superseded_error(std::string_view op) {
  AuthErrorData data;
  data.superseded = true;
  return auth_error_with_data(kSuperseded, fmt::format("{}: a newer sign-in or sign-out replaced this one", op), data);
}

}  // namespace

std::string trim_address(std::string_view text) {
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return std::string(text.substr(first, last - first + 1));
}

asio::awaitable<HandlerResult> store_new_session(std::shared_ptr<AuthService> service, std::uint64_t epoch,
                                                 parcelon_client::TokenResponse token, std::string_view op) {
  auto& store = service->token_store();
  auto locked = co_await service->lock();
  std::string access = token.access_token;
  SessionPair pair{std::move(token.access_token), std::move(token.refresh_token)};
  auto ticket = store.store_session(epoch, std::move(pair));
  if (!ticket) {
    log_event(LogLevel::Info, kTarget,
              fmt::format("{} superseded while its request was in flight — discarding the token", op));
    spawn_revoke_token(*service, std::move(access));
    co_return std::unexpected(superseded_error(op));
  }
  abandon_pending_grant(*service, locked.state());
  auto stored = co_await await_session_stored(*service, std::move(*ticket), std::move(access), std::string(op));
  if (!stored) {
    const std::string cause = keychain_cause(stored.error());
    log_event(LogLevel::Warn, kTarget, fmt::format("{}: storing the session failed", op), {{"error", cause}});
    co_return std::unexpected(
        dispatcher::rpc_error(kSuperseded, fmt::format("{}: couldn't store the session ({})", op, cause)));
  }
  platform::log_stored_change(LogLevel::Info, kTarget, fmt::format("{} — signed in", op));
  announce_auth_state(*service, locked.state(), AuthEvent{std::nullopt, AuthEventState::signed_in});
  co_return json::Value::object({{"ok", true}});
}

asio::awaitable<HandlerResult> await_sign_in_body(AuthService& service, asio::awaitable<HandlerResult> body,
                                                  runtime::Clock::duration wait, std::string_view op) {
  auto& clock = service.clock();
  const auto until = clock.now() + wait;
  // A task of its own, so that it runs to its end even when nobody waits for it any more.
  auto task = runtime::spawn(service.executor(), std::move(body), runtime::TaskLocals::Inherited);
  auto joined = co_await runtime::timeout_at(clock, until, task.join());
  if (!joined || !*joined) {
    if (joined && (*joined).error().kind != runtime::TaskErrorKind::Cancelled) (*joined).error().rethrow();
    co_return std::unexpected(dispatcher::rpc_error(
        kSuperseded, fmt::format("{}: couldn't store the session (the keychain didn't answer in time)", op)));
  }
  co_return std::move(**joined);
}

}  // namespace scrivanta::ipc_server::parcelon
