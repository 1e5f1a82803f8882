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

asio::awaitable<HandlerResult> password_sign_in_body(std::shared_ptr<AuthService> service, std::string email,
                                                     std::string password) {
  parcelon_client::WipedOnExit wipe_password(password);
  const std::uint64_t epoch = service->token_store().sign_in_epoch();
  auto answer = co_await parcelon_client::password_sign_in::sign_in_with_password(
      service->client(), std::chrono::duration_cast<std::chrono::milliseconds>(kProtocolBudget), std::move(email),
      password);
  if (!answer) co_return std::unexpected(auth_failure_error(kOp, answer.error()));
  co_return co_await store_new_session(std::move(service), epoch, std::move(*answer), kOp);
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
  if (trim_address(*email).empty() || password->empty()) {
    parcelon_client::wipe(*password);
    co_return std::unexpected(params_refused("email and password must not be empty"));
  }
  std::string address = trim_address(*email);
  auto& ref = *service;
  co_return co_await await_sign_in_body(
      ref, password_sign_in_body(std::move(service), std::move(address), std::move(*password)), kWait, kOp);
}

}  // namespace scrivanta::ipc_server::parcelon
