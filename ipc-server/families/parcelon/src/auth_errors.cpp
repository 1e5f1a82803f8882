#include <fmt/format.h>

#include "scrivanta/ipc_server/parcelon_auth.hpp"
#include "scrivanta/platform/log/log_event.hpp"

namespace scrivanta::ipc_server::parcelon {

namespace {

using platform::log_event;
using platform::LogLevel;
namespace failure = parcelon_client::sign_in_failure;

}  // namespace

std::string_view auth_error_reason_text(AuthErrorReason reason) {
  switch (reason) {
    case AuthErrorReason::account_created_not_signed_in: return "account_created_not_signed_in";
    case AuthErrorReason::register_unavailable: return "register_unavailable";
    case AuthErrorReason::device_code_retired: break;
  }
  return "device_code_retired";
}

JsonRpcError auth_error_with_data(std::int32_t code, std::string message, const AuthErrorData& data) {
  json::Value object = json::Value::empty_object();
  bool any = false;
  if (data.status) {
    object.set("status", *data.status);
    any = true;
  }
  if (!data.fields.empty()) {
    json::Value fields = json::Value::empty_object();
    for (const auto& [name, messages] : data.fields) {
      json::Array texts;
      for (const std::string& text : messages) texts.emplace_back(text);
      fields.set(name, json::Value(std::move(texts)));
    }
    object.set("fields", std::move(fields));
    any = true;
  }
  if (data.timed_out) {
    object.set("timed_out", *data.timed_out);
    any = true;
  }
  if (data.superseded) {
    object.set("superseded", *data.superseded);
    any = true;
  }
  if (data.reason) {
    object.set("reason", auth_error_reason_text(*data.reason));
    any = true;
  }
  JsonRpcError error{code, std::move(message), std::nullopt};
  if (any) error.data = std::move(object);
  return error;
}

std::string keychain_cause(const KeychainError& error) {
  if (const auto* other = error.get_if<KeychainError::Other>();
      other && other->text == parcelon_client::token_store::kThreadGone) {
    return other->text;
  }
  return error.display();
}

JsonRpcError credential_unreadable_error(std::string_view op, std::string_view cause) {
  log_event(LogLevel::Warn, kTarget, fmt::format("{}: the stored Parcelon credential couldn't be read", op),
            {{"error", cause}});
  return auth_error_with_data(kCredentialUnreadable,
                              fmt::format("{}: the stored Parcelon credential couldn't be read ({})", op, cause), {});
}

JsonRpcError auth_failure_error(std::string_view op, const SignInFailure& failure) {
  if (const auto* refused = failure.get_if<failure::CredentialsRefused>()) {
    log_event(LogLevel::Info, kTarget, fmt::format("{}: Parcelon refused the credentials", op),
              {{"status", refused->status}});
    return auth_error_with_data(kCredentialsRefused, fmt::format("{}: incorrect email or password", op),
                                {.status = refused->status});
  }
  if (const auto* refused = failure.get_if<failure::RequestRefused>()) {
    log_event(LogLevel::Info, kTarget, fmt::format("{}: Parcelon refused the request", op),
              {{"status", refused->status}});
    return auth_error_with_data(kRequestRefused,
                                fmt::format("{}: Parcelon refused the request (HTTP {})", op, refused->status),
                                {.status = refused->status, .fields = refused->fields});
  }
  if (const auto* created = failure.get_if<failure::AccountCreatedNotSignedIn>()) {
    log_event(LogLevel::Warn, kTarget, fmt::format("{}: the account was created, but signing in to it failed", op),
              {{"status", created->status}});
    return auth_error_with_data(kRequestRefused,
                                fmt::format("{}: the account was created, but signing in to it failed", op),
                                {.status = created->status, .reason = AuthErrorReason::account_created_not_signed_in});
  }
  if (failure.is<failure::RegisterUnavailable>()) {
    log_event(LogLevel::Info, kTarget,
              fmt::format("{}: this Parcelon doesn't offer account creation with a grant", op));
    return auth_error_with_data(kRequestRefused,
                                fmt::format("{}: this Parcelon doesn't offer account creation from Plexo", op),
                                {.reason = AuthErrorReason::register_unavailable});
  }
  if (const auto* unreachable = failure.get_if<failure::Unreachable>()) {
    log_event(LogLevel::Warn, kTarget, fmt::format("{}: couldn't reach Parcelon", op),
              {{"timed_out", unreachable->timed_out}, {"error", unreachable->text}});
    std::string message = unreachable->timed_out ? fmt::format("{}: Parcelon didn't respond (request timed out)", op)
                                                 : fmt::format("{}: couldn't reach Parcelon", op);
    return auth_error_with_data(kUnreachable, std::move(message), {.timed_out = unreachable->timed_out});
  }
  const auto& missing = *failure.get_if<failure::NoSessionToken>();
  log_event(LogLevel::Warn, kTarget, fmt::format("{}: Parcelon answered without a session token", op),
            {{"status", missing.status}});
  return auth_error_with_data(kNoSessionToken, fmt::format("{}: Parcelon answered without a session token", op),
                              {.status = missing.status});
}

JsonRpcError device_code_retired_error(std::string_view op) {
  log_event(LogLevel::Info, kTarget, fmt::format("{}: the device-code sign-in is retired — refused", op));
  return auth_error_with_data(
      kRequestRefused,
      fmt::format("{}: the device-code sign-in is retired; sign in with a password or in the browser", op),
      {.reason = AuthErrorReason::device_code_retired});
}

}  // namespace scrivanta::ipc_server::parcelon
