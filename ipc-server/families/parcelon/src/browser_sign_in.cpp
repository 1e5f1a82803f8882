#include <variant>

#include <fmt/format.h>

#include "scrivanta/ipc_server/parcelon_browser.hpp"
#include "scrivanta/ipc_server/rpc_errors.hpp"
#include "scrivanta/parcelon_client/authorize.hpp"
#include "scrivanta/parcelon_client/refresh.hpp"
#include "scrivanta/parcelon_client/requests.hpp"
#include "scrivanta/parcelon_client/wipe.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/runtime/task_local.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::ipc_server::parcelon {

const json::Type& json_type(json::TypeTag<SignInMethod>) {
  static const auto type = json::unit_enum<SignInMethod>({"device-code", "browser"});
  return type;
}
const json::Type& json_type(json::TypeTag<RedirectMode>) {
  static const auto type = json::unit_enum<RedirectMode>({"auto", "deep-link", "loopback"});
  return type;
}

namespace {

namespace ts = parcelon_client::token_store;
namespace answer = parcelon_client::token_answer;
using platform::log_event;
using platform::LogLevel;

constexpr std::string_view kStartOp = "parcelon.auth.signIn";
constexpr std::string_view kCompleteOp = "parcelon.auth.signIn.complete";
constexpr std::string_view kCancelOp = "parcelon.auth.signIn.cancel";
constexpr std::string_view kSupersededLine =
    "browser sign-in superseded while its exchange was in flight — discarding the answer";

struct SignInRequest {
  std::optional<SignInMethod> mode;
  std::optional<RedirectMode> redirect;
};

struct CompleteRequest {
  std::string redirect_url;
};

struct CancelRequest {
  std::optional<std::string> user_code;
  std::optional<std::string> state;
};

const json::Type& json_type(json::TypeTag<SignInRequest>) {
  static const json::RecordType type = json::record<SignInRequest>("ParcelonSignInRequest")
                                           .field("mode", &SignInRequest::mode)
                                           .field("redirect", &SignInRequest::redirect);
  return type;
}
const json::Type& json_type(json::TypeTag<CompleteRequest>) {
  static const json::RecordType type = json::record<CompleteRequest>("ParcelonSignInCompleteRequest")
                                           .field("redirect_url", &CompleteRequest::redirect_url);
  return type;
}
const json::Type& json_type(json::TypeTag<CancelRequest>) {
  static const json::RecordType type = json::record<CancelRequest>("ParcelonSignInCancelRequest")
                                           .field("user_code", &CancelRequest::user_code)
                                           .field("state", &CancelRequest::state);
  return type;
}

json::Value ok_answer(bool ok) { return json::Value::object({{"ok", ok}}); }

JsonRpcError internal(std::string message) {
  return dispatcher::rpc_error(dispatcher::kInternalError, std::move(message));
}

// Steps 2 to 7 of a start, bounded by the caller.
asio::awaitable<HandlerResult> start_browser_sign_in(std::shared_ptr<AuthService> service, SignInRequest request) {
  if (request.mode.value_or(SignInMethod::device_code) != SignInMethod::browser) {
    co_return std::unexpected(device_code_retired_error(kStartOp));
  }
  const RedirectMode mode = request.redirect.value_or(RedirectMode::automatic);
  std::optional<tcp::acceptor> listener;
  std::string redirect_uri;
  if (mode == RedirectMode::deep_link) {
    redirect_uri = std::string(parcelon_client::kAppCallback);
  } else {
    boost::system::error_code ec;
    listener.emplace(service->executor());
    const tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), 0);
    listener->open(where.protocol(), ec);
    if (!ec) listener->bind(where, ec);
    if (!ec) listener->listen(asio::socket_base::max_listen_connections, ec);
    tcp::endpoint local;
    if (!ec) local = listener->local_endpoint(ec);
    if (ec) co_return std::unexpected(internal("loopback listener: " + ec.message()));
    redirect_uri = fmt::format("http://127.0.0.1:{}/callback", local.port());
  }
  auto authorize = parcelon_client::authorize_request(service->client().config(), redirect_uri);
  if (!authorize) co_return std::unexpected(internal("browser sign-in start: " + authorize.error()));

  auto expected_state = std::make_shared<const std::string>(authorize->state);
  {
    auto locked = co_await service->lock();
    SignInState& state = locked.state();
    const std::uint64_t epoch = abandon_pending_grant(*service, state);
    announce_auth_state(*service, state, AuthEvent{std::nullopt, AuthEventState::awaiting_approval});
    auto task = runtime::spawn(service->executor(), run_loopback_listener(service, std::move(listener), expected_state,
                                                                          service->grant_lifetime()));
    runtime::AbortHandle handle = task.abort_handle();
    std::move(task).detach();
    state.pending_grant.emplace(std::move(authorize->state), std::move(authorize->code_verifier), redirect_uri, epoch,
                                std::move(handle));
  }
  log_event(LogLevel::Info, kTarget, "browser sign-in started — awaiting the redirect",
            {{"redirect", redirect_mode_log_name(mode)}});
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(service->grant_lifetime()).count();
  co_return json::Value::object(
      {{"authorization_url", std::move(authorize->authorization_url)},
       {"expires_in", static_cast<std::uint32_t>(std::min<long long>(seconds, 4294967295LL))}});
}

// The outcome of a redemption before it is stored and announced.
struct Redemption {
  std::optional<ts::SessionPair> tokens;
  AuthEvent event;
};

asio::awaitable<Redemption> redeem(ParcelonClient& client, RedirectCallback& callback, const PendingGrant& grant) {
  if (callback.error) {
    if (*callback.error == "access_denied") co_return Redemption{std::nullopt, {std::nullopt, AuthEventState::denied}};
    co_return Redemption{std::nullopt, {*callback.error, AuthEventState::error}};
  }
  if (!callback.code) {
    co_return Redemption{std::nullopt, {"The sign-in link carried no code.", AuthEventState::error}};
  }
  std::string code = std::exchange(*callback.code, std::string());
  std::string redirect_uri = grant.redirect_uri;
  std::string verifier = grant.code_verifier;
  auto exchanged = co_await parcelon_client::exchange_authorization_code(client, std::move(code),
                                                                         std::move(redirect_uri), std::move(verifier));
  if (auto* failure = std::get_if<parcelon_client::TransportFailure>(&exchanged)) {
    co_return Redemption{std::nullopt, {"network error: " + failure->text, AuthEventState::error}};
  }
  auto& token_answer = std::get<parcelon_client::TokenAnswer>(exchanged);
  if (auto* granted = std::get_if<answer::Granted>(&token_answer)) {
    co_return Redemption{
        ts::SessionPair{std::move(granted->token.access_token), std::move(granted->token.refresh_token)},
        {std::nullopt, AuthEventState::signed_in}};
  }
  if (std::holds_alternative<answer::Denied>(token_answer)) {
    co_return Redemption{std::nullopt, {std::nullopt, AuthEventState::denied}};
  }
  if (std::holds_alternative<answer::Expired>(token_answer)) {
    co_return Redemption{std::nullopt, {std::nullopt, AuthEventState::expired}};
  }
  if (std::holds_alternative<answer::Pending>(token_answer)) {
    co_return Redemption{std::nullopt,
                         {"the token endpoint answered a code exchange with Pending", AuthEventState::error}};
  }
  if (std::holds_alternative<answer::SlowDown>(token_answer)) {
    co_return Redemption{std::nullopt,
                         {"the token endpoint answered a code exchange with SlowDown", AuthEventState::error}};
  }
  co_return Redemption{std::nullopt, {std::get<answer::Error>(token_answer).text, AuthEventState::error}};
}

asio::awaitable<void> callback_task(std::shared_ptr<AuthService> service, std::string redirect_url) {
  (void)co_await handle_browser_callback(std::move(service), std::move(redirect_url));
}

asio::awaitable<HandlerResult> complete_body(std::shared_ptr<AuthService> service, std::string redirect_url) {
  SCRIVANTA_CO_TRY(auto redeemed, co_await handle_browser_callback(std::move(service), std::move(redirect_url)));
  co_return ok_answer(redeemed);
}

// Runs `body` as a task of its own in the request's trace scope; `fallback` when it does not
// answer within `deadline` (it goes on) or ends without an answer.
asio::awaitable<HandlerResult> answer_within(AuthService& service, asio::awaitable<HandlerResult> body,
                                             runtime::Clock::duration deadline, bool fallback) {
  auto task = runtime::spawn(service.executor(), std::move(body), runtime::TaskLocals::Inherited);
  auto joined = co_await runtime::timeout(service.clock(), deadline, task.join());
  if (!joined || !*joined) co_return ok_answer(fallback);
  co_return std::move(**joined);
}

}  // namespace

asio::awaitable<HandlerResult> sign_in_handler(std::shared_ptr<AuthService> service, json::Value params) {
  SignInRequest request;
  if (!params.is_null()) {
    SCRIVANTA_CO_TRY(auto read, dispatcher::parse_params<SignInRequest>(params, kStartOp));
    request = read;
  }
  auto& clock = service->clock();
  auto started = co_await runtime::timeout(clock, kSignInStartDeadline, start_browser_sign_in(service, request));
  if (!started) co_return std::unexpected(internal("parcelon.auth.signIn: the sign-in didn't start in time"));
  co_return std::move(*started);
}

asio::awaitable<std::expected<bool, JsonRpcError>> handle_browser_callback(std::shared_ptr<AuthService> service,
                                                                           std::string redirect_url) {
  auto parsed = parse_redirect_url(redirect_url);
  parcelon_client::wipe(redirect_url);
  if (!parsed) {
    log_event(LogLevel::Warn, kTarget, "browser sign-in callback refused", {{"reason", parsed.error()}});
    co_return std::unexpected(
        dispatcher::rpc_error(dispatcher::kInvalidParams, fmt::format("{}: {}", kCompleteOp, parsed.error())));
  }
  RedirectCallback& callback = *parsed;
  if (!callback.state) {
    log_event(LogLevel::Warn, kTarget, "browser sign-in callback refused: no state — grant left as it was");
    co_return false;
  }

  std::optional<PendingGrant> grant;
  {
    auto locked = co_await service->lock();
    auto& pending = locked.state().pending_grant;
    if (pending && parcelon_client::secrets_equal(pending->state, *callback.state) &&
        pending->redirect_uri == callback.redirect_target) {
      grant = std::exchange(pending, std::nullopt);
    }
  }
  if (!grant) {
    log_event(LogLevel::Warn, kTarget,
              "browser sign-in callback refused: unknown or mismatched state — grant left as it was");
    co_return false;
  }

  Redemption outcome = co_await redeem(service->client(), callback, *grant);
  auto& store = service->token_store();
  auto locked = co_await service->lock();
  if (outcome.tokens) {
    std::string access = outcome.tokens->bearer;
    auto ticket = store.store_session(grant->epoch, std::move(*outcome.tokens));
    if (!ticket) {
      log_event(LogLevel::Info, kTarget, kSupersededLine);
      spawn_revoke_token(*service, std::move(access));
      locked.unlock();
      co_return false;
    }
    std::string op = "browser sign-in";
    auto stored = co_await await_session_stored(*service, std::move(*ticket), std::move(access), std::move(op));
    if (!stored) outcome.event = AuthEvent{"persist token: " + keychain_cause(stored.error()), AuthEventState::error};
  } else if (store.sign_in_epoch() != grant->epoch) {
    log_event(LogLevel::Info, kTarget, kSupersededLine);
    locked.unlock();
    co_return false;
  }
  std::optional<PendingGrant> leftover = std::exchange(locked.state().pending_grant, std::nullopt);
  log_grant_outcome("browser sign-in", outcome.event);
  const bool signed_in = outcome.event.state == AuthEventState::signed_in;
  announce_auth_state(*service, locked.state(), std::move(outcome.event));
  locked.unlock();
  leftover.reset();
  grant.reset();  // its listener, if it still runs, ends here
  co_return signed_in;
}

void run_callback_task(std::shared_ptr<AuthService> service, std::string redirect_url) {
  auto& executor = service->executor();
  runtime::spawn(executor, callback_task(std::move(service), std::move(redirect_url)), runtime::TaskLocals::Inherited)
      .detach();
}

asio::awaitable<HandlerResult> sign_in_complete_handler(std::shared_ptr<AuthService> service, json::Value params) {
  SCRIVANTA_CO_TRY(auto&& request, parse_and_wipe<CompleteRequest>(params, kCompleteOp));
  auto& ref = *service;
  co_return co_await answer_within(ref, complete_body(std::move(service), std::move(request.redirect_url)),
                                   kCompleteDeadline, false);
}

asio::awaitable<HandlerResult> sign_in_cancel_body(std::shared_ptr<AuthService> service,
                                                   std::optional<std::string> user_code,
                                                   std::optional<std::string> state) {
  if (user_code) co_return ok_answer(false);
  auto locked = co_await service->lock();
  SignInState& signin = locked.state();
  const bool awaiting = signin.awaiting_approval;
  bool result = false;
  if (state) {
    if (!signin.pending_grant || !parcelon_client::secrets_equal(signin.pending_grant->state, *state)) {
      co_return ok_answer(false);
    }
    result = true;
  } else {
    result = signin.pending_grant.has_value() || awaiting;
  }
  abandon_pending_grant(*service, signin);
  locked.unlock();
  if (awaiting) co_await announce_stored_auth_state(*service);
  co_return ok_answer(result);
}

asio::awaitable<HandlerResult> sign_in_cancel_handler(std::shared_ptr<AuthService> service, json::Value params) {
  CancelRequest request;
  if (!params.is_null()) {
    SCRIVANTA_CO_TRY(auto read, dispatcher::parse_params<CancelRequest>(params, kCancelOp));
    request = std::move(read);
  }
  auto& ref = *service;
  co_return co_await answer_within(
      ref, sign_in_cancel_body(std::move(service), std::move(request.user_code), std::move(request.state)),
      kCancelDeadline, true);
}

asio::awaitable<HandlerResult> sign_in_finish_handler(std::shared_ptr<AuthService>, json::Value) {
  co_return std::unexpected(device_code_retired_error("parcelon.auth.signIn.finish"));
}

asio::awaitable<HandlerResult> sign_in_methods_body(AuthService& service) {
  std::optional<parcelon_client::CapabilitySet> set =
      parcelon_client::capabilities::cached_capabilities(service.client());
  if (!set) {
    // The probe is joined: calls while one runs, and those just after a failed one, are asked of
    // the cloud once.
    auto fetched = co_await parcelon_client::capabilities::fetch_capabilities(service.client());
    if (!fetched) {
      log_event(LogLevel::Warn, kTarget, "capabilities probe failed — the browser sign-in is unconfirmed",
                {{"error", fetched.error().display()}});
      co_return json::Value::object({{"browser", false}, {"device_code", false}, {"probe_failed", true}});
    }
    set = std::move(*fetched);
  }
  co_return json::Value::object({{"browser", set->contains("auth.authorization_code")}, {"device_code", false}});
}

}  // namespace scrivanta::ipc_server::parcelon
