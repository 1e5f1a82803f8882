/*
 * Puts the sign-in, session, token and HTTP methods on the router, together with the auth
 * subscription topic. Methods pass through add(), which binds the service pointer to a body and
 * answers with an error when that pointer is null, so the full method list can be registered
 * without a service. Setting a session and signing out run as tasks of their own with a deadline,
 * so their work can outlast the call that started it.
 */
#include <fmt/format.h>

#include "scrivanta/ipc_server/parcelon_auth.hpp"
#include "scrivanta/ipc_server/parcelon_browser.hpp"
#include "scrivanta/ipc_server/parcelon_http.hpp"
#include "scrivanta/ipc_server/parcelon_session.hpp"
#include "scrivanta/ipc_server/rpc_errors.hpp"
#include "scrivanta/parcelon_client/wipe.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::ipc_server::parcelon {

namespace {

namespace ts = parcelon_client::token_store;
using dispatcher::Access;
using dispatcher::Capability;
using dispatcher::ConnectionInfo;
using dispatcher::HandlerResult;
using dispatcher::MethodRouter;
using std::chrono::milliseconds;

// Without a refresh_token the stored session can't be renewed: a later forced refresh clears it
// and reports it as ended.
struct SetSessionRequest {
  std::string access_token;
  std::optional<std::string> refresh_token;
};

const json::Type& json_type(json::TypeTag<SetSessionRequest>) {
  static const json::RecordType type = json::record<SetSessionRequest>("ParcelonSetSessionRequest")
                                           .field("access_token", &SetSessionRequest::access_token)
                                           .field("refresh_token", &SetSessionRequest::refresh_token);
  return type;
}

// The auth topic's view of the service.
class ServiceAuthSource final : public subscription::AuthSource {
 public:
  // The service may be null. Then subscribe() gives a default receiver, record() a default record
  // and load_bearer() an error.
  explicit ServiceAuthSource(std::shared_ptr<AuthService> service) : service_(std::move(service)) {}

  runtime::BroadcastReceiver<AuthEvent> subscribe() override {
    if (!service_) return {};
    return service_->events().subscribe();
  }
  asio::awaitable<subscription::AuthRecord> record() override {
    if (!service_) co_return subscription::AuthRecord{};
    // Both fields are copied under one lock, so the record can't mix the state before a change
    // with the state after it.
    auto locked = co_await service_->lock();
    co_return subscription::AuthRecord{locked.state().awaiting_approval, locked.state().last_announced};
  }
  asio::awaitable<std::expected<bool, std::string>> load_bearer() override {
    if (!service_) co_return std::unexpected(std::string("the sign-in service isn't running"));
    auto bearer = co_await ts::load_bearer(service_->token_store(), service_->clock());
    if (!bearer) co_return std::unexpected(bearer.error().display());
    // Callers learn only whether a bearer is stored. The token that had to be read for this is
    // wiped here and doesn't leave the method.
    const bool stored = bearer->has_value();
    if (stored) parcelon_client::wipe(**bearer);
    co_return stored;
  }

 private:
  std::shared_ptr<AuthService> service_;
};

using Body = std::function<asio::awaitable<HandlerResult>(std::shared_ptr<AuthService>, json::Value)>;

// The name is taken by value so that the coroutine frame owns it for as long as the coroutine is
// suspended.
asio::awaitable<HandlerResult> not_running(std::string method) {
  co_return std::unexpected(
      dispatcher::rpc_error(dispatcher::kInternalError, method + ": the sign-in service isn't running"));
}

// The handler captures its own copy of the service pointer and tests it on each call, before the
// body sees it, so bodies may dereference it unchecked. Without a bound, no limit is set on the
// route here.
void add(MethodRouter& router, std::string_view method, Access access, std::optional<milliseconds> bound,
         const std::shared_ptr<AuthService>& service, Body body) {
  auto& route = router.register_method(
      method, access,
      dispatcher::make_handler([service, body = std::move(body), name = std::string(method)](
                                   json::Value params, const ConnectionInfo&) -> asio::awaitable<HandlerResult> {
        if (!service) return not_running(name);
        return body(service, std::move(params));
      }));
  if (bound) route.bound(*bound);
}

asio::awaitable<HandlerResult> set_session_handler(std::shared_ptr<AuthService> service, json::Value params) {
  constexpr std::string_view method = "parcelon.auth.setSession";
  SCRIVANTA_CO_TRY(auto&& request, parse_and_wipe<SetSessionRequest>(params, method));
  // The empty token is refused before set_session_body starts, because that body gives up a
  // pending grant before it stores anything.
  if (request.access_token.empty()) {
    co_return std::unexpected(
        dispatcher::rpc_error(dispatcher::kInvalidParams, fmt::format("{}: access_token must not be empty", method)));
  }
  ts::SessionPair pair{std::move(request.access_token), std::move(request.refresh_token)};
  // The reference is taken first because the order in which arguments are evaluated isn't fixed:
  // *service inside the call could read a pointer that was already moved from.
  auto& ref = *service;
  co_return co_await run_detached(ref, set_session_body(std::move(service), std::move(pair)), kSetSessionDeadline);
}

asio::awaitable<HandlerResult> sign_out_handler(std::shared_ptr<AuthService> service, json::Value) {
  auto& ref = *service;
  co_return co_await run_detached(ref, sign_out_body(std::move(service)), kSignOutDeadline);
}

}  // namespace

void register_parcelon_auth(MethodRouter& router, std::shared_ptr<AuthService> service,
                            subscription::RegistryHandle registry) {
  // Status and signIn.methods are public; the other methods added here need the account
  // capability.
  const Access account = Access::Requires(Capability::Account);
  // The body gets a plain reference, although s is gone once the lambda returns its awaitable. The
  // pointer captured by the handler in add() is what keeps the service alive while the body runs.
  add(router, "parcelon.auth.status", Access::Public, milliseconds(15000), service,
      [](std::shared_ptr<AuthService> s, json::Value) { return status_body(*s); });
  add(router, "parcelon.auth.signIn.methods", Access::Public, milliseconds(30000), service,
      [](std::shared_ptr<AuthService> s, json::Value) { return sign_in_methods_body(*s); });
  add(router, "parcelon.auth.signIn", account, milliseconds(30000), service, sign_in_handler);
  add(router, "parcelon.auth.signIn.complete", account, milliseconds(45000), service, sign_in_complete_handler);
  add(router, "parcelon.auth.signIn.cancel", account, milliseconds(15000), service, sign_in_cancel_handler);
  // The only method here that is added without a time bound.
  add(router, "parcelon.auth.signIn.finish", account, std::nullopt, service, sign_in_finish_handler);
  // A null registry is replaced with a new one, so the topic has a registry either way.
  subscription::register_auth_topic(
      router, subscription::AuthTopic{
                  .source = std::make_shared<ServiceAuthSource>(service),
                  .registry = registry ? std::move(registry) : std::make_shared<subscription::SubscriptionRegistry>()});
  add(router, "parcelon.auth.signOut", account, milliseconds(60000), service, sign_out_handler);
  // The body has its own refresh deadline within the route's bound, and on reaching it answers
  // with the token it read before the refresh.
  add(router, "parcelon.auth.accessToken", account, milliseconds(75000), service,
      [](std::shared_ptr<AuthService> s, json::Value params) {
        return access_token_body(*s, std::move(params), kRefreshDeadline);
      });
  add(router, "parcelon.auth.setSession", account, milliseconds(15000), service, set_session_handler);
  add(router, "parcelon.auth.signIn.password", account, milliseconds(45000), service, sign_in_password_handler);
  add(router, "parcelon.auth.createAccount", account, milliseconds(105000), service, create_account_handler);
  add(router, "parcelon.http.request", account, milliseconds(135000), service, parcelon_http::handle_http_request);
}

}  // namespace scrivanta::ipc_server::parcelon
