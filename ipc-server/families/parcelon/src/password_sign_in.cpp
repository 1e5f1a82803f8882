// parcelon.auth.signIn.password: the browserless sign-in with an e-mail address and a password.
// The body runs as a task of its own (the call waits for it at most 45 s) and stores the session
// only under the sign-in epoch it started with, so a newer sign-in or a sign-out wins; the
// password and every string of the raw params are wiped once read.

#include <fmt/format.h>

#include "scrivanta/ipc_server/parcelon_session.hpp"
#include "scrivanta/ipc_server/rpc_errors.hpp"
#include "scrivanta/parcelon_client/password_sign_in.hpp"
#include "scrivanta/parcelon_client/wipe.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/runtime/task.hpp"

namespace scrivanta::ipc_server::parcelon {

namespace {

using platform::log_event;
using platform::LogLevel;

constexpr std::string_view kOp = "password sign-in";
constexpr std::string_view kMethod = "parcelon.auth.signIn.password";
constexpr std::chrono::seconds kWait{45};
constexpr std::chrono::seconds kProtocolBudget{30};

JsonRpcError params_refused(std::string_view why) {
  return dispatcher::rpc_error(dispatcher::kInvalidParams, fmt::format("{}: {}", kMethod, why));
}

bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

JsonRpcError superseded_error() {
  AuthErrorData data;
  data.superseded = true;
  return auth_error_with_data(-32027, fmt::format("{}: a newer sign-in or sign-out replaced this one", kOp), data);
}

asio::awaitable<HandlerResult> password_sign_in_body(std::shared_ptr<AuthService> service, std::string email,
                                                     std::string password) {
  auto& store = service->token_store();
  const std::uint64_t epoch = store.sign_in_epoch();
  auto answer = co_await parcelon_client::password_sign_in::sign_in_with_password(
      service->client(), std::chrono::duration_cast<std::chrono::milliseconds>(kProtocolBudget), std::move(email),
      password);
  if (!answer) {
    parcelon_client::wipe(password);
    co_return std::unexpected(auth_failure_error(kOp, answer.error()));
  }
  auto locked = co_await service->lock();
  std::string access = answer->access_token;
  SessionPair pair{std::move(answer->access_token), std::move(answer->refresh_token)};
  auto ticket = store.store_session(epoch, std::move(pair));
  if (!ticket) {
    log_event(LogLevel::Info, kTarget,
              "password sign-in superseded while its request was in flight — discarding the token");
    spawn_revoke_token(*service, std::move(access));
    locked.unlock();
    parcelon_client::wipe(password);
    co_return std::unexpected(superseded_error());
  }
  abandon_pending_grant(*service, locked.state());
  std::string op(kOp);
  auto stored = co_await await_session_stored(*service, std::move(*ticket), std::move(access), std::move(op));
  HandlerResult result;
  if (stored) {
    log_event(LogLevel::Info, kTarget, "password sign-in — signed in");
    announce_auth_state(*service, locked.state(), AuthEvent{std::nullopt, AuthEventState::signed_in});
    result = json::Value::object({{"ok", true}});
  } else {
    log_event(LogLevel::Warn, kTarget, "password sign-in: storing the session failed",
              {{"error", keychain_cause(stored.error())}});
    result = std::unexpected(dispatcher::rpc_error(
        -32027, fmt::format("{}: couldn't store the session ({})", kOp, keychain_cause(stored.error()))));
  }
  locked.unlock();
  parcelon_client::wipe(password);
  co_return result;
}

}  // namespace

asio::awaitable<HandlerResult> sign_in_password_handler(std::shared_ptr<AuthService> service, json::Value params) {
  std::optional<std::string> email, password;
  if (params.is_object()) {
    if (params["email"].is_string()) email = *params["email"].as_string();
    if (params["password"].is_string()) password = *params["password"].as_string();
  } else if (const auto* items = params.as_array(); items && items->size() == 2) {
    if ((*items)[0].is_string()) email = *(*items)[0].as_string();
    if ((*items)[1].is_string()) password = *(*items)[1].as_string();
  }
  wipe_json_strings(params);
  if (!email || !password) {
    if (password) parcelon_client::wipe(*password);
    co_return std::unexpected(params_refused("expected an object with string fields (see the method's params type)"));
  }
  if (is_blank(*email) || password->empty()) {
    parcelon_client::wipe(*password);
    co_return std::unexpected(params_refused("email and password must not be empty"));
  }
  std::string address = trimmed(*email);
  auto& clock = service->clock();
  const auto until = clock.now() + kWait;
  auto& executor = service->executor();
  // A task of its own, so that it runs to its end even when nobody waits for it any more.
  auto task =
      runtime::spawn(executor, password_sign_in_body(std::move(service), std::move(address), std::move(*password)),
                     runtime::TaskLocals::Inherited);
  auto joined = co_await runtime::timeout_at(clock, until, task.join());
  if (!joined || !*joined) {
    if (joined && (*joined).error().kind != runtime::TaskErrorKind::Cancelled) (*joined).error().rethrow();
    co_return std::unexpected(dispatcher::rpc_error(
        -32027, fmt::format("{}: couldn't store the session (the keychain didn't answer in time)", kOp)));
  }
  co_return std::move(**joined);
}

}  // namespace scrivanta::ipc_server::parcelon
