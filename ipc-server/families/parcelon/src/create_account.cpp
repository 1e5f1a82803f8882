// parcelon.auth.createAccount: registers a new account for an e-mail address and signs it in at
// once. The registration answers the authorization code of a PKCE grant made for the
// application callback; the code is redeemed like any other and the session stored under the
// sign-in epoch read when the body began. The body runs as a task of its own; the call waits
// for it at most 105 s.

#include <algorithm>

#include <fmt/format.h>

#include "scrivanta/ipc_server/parcelon_session.hpp"
#include "scrivanta/ipc_server/rpc_errors.hpp"
#include "scrivanta/parcelon_client/authorize.hpp"
#include "scrivanta/parcelon_client/password_sign_in.hpp"
#include "scrivanta/parcelon_client/refresh.hpp"
#include "scrivanta/parcelon_client/requests.hpp"
#include "scrivanta/parcelon_client/wipe.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::ipc_server::parcelon {

namespace {

namespace http = platform::http;
namespace answer = parcelon_client::token_answer;
using parcelon_client::WipedOnExit;

constexpr std::string_view kOp = "account creation";
constexpr std::string_view kMethod = "parcelon.auth.createAccount";
constexpr std::chrono::seconds kWait{105};
constexpr std::string_view kRegisterGrant = "auth.register_grant";

struct CreateAccountRequest {
  std::string email;
};

const json::Type& json_type(json::TypeTag<CreateAccountRequest>) {
  static const json::RecordType type =
      json::record<CreateAccountRequest>("ParcelonCreateAccountRequest").field("email", &CreateAccountRequest::email);
  return type;
}

using Failed = std::unexpected<SignInFailure>;

bool success(std::uint16_t status) { return status >= 200 && status <= 299; }

// The capability set, from the cache while it is fresh.
asio::awaitable<std::expected<parcelon_client::CapabilitySet, SignInFailure>> capability_set(ParcelonClient& client) {
  if (auto cached = parcelon_client::capabilities::cached_capabilities(client)) co_return std::move(*cached);
  auto fetched = co_await parcelon_client::capabilities::fetch_capabilities(client);
  if (!fetched) {
    co_return Failed(
        SignInFailure{SignInFailure::Unreachable{false, "capabilities probe: " + fetched.error().display()}});
  }
  co_return std::move(*fetched);
}

std::string registration_body(const ParcelonClient& client, std::string_view email, std::string_view verifier) {
  json::TextWriter w;
  w.begin_object();
  w.key("email");
  w.string(email);
  w.key("client_id");
  w.string(client.client_id());
  w.key("redirect_uri");
  w.string(parcelon_client::kAppCallback);
  w.key("code_challenge");
  w.string(parcelon_client::pkce::code_challenge(verifier));
  w.key("code_challenge_method");
  w.string("S256");
  w.key("scope");
  w.string(parcelon_client::kScope);
  w.end_object();
  return w.take();
}

// The code of a registration answer's body; none unless it is an object with a text `code`
// holding more than white space. The parsed strings are wiped.
std::optional<std::string> registered_code(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  std::optional<std::string> code;
  if (const auto* member = parsed->as_object()->find("code"); member && member->is_string()) {
    if (!trim_address(*member->as_string()).empty()) code = *member->as_string();
  }
  for (auto& item : *parsed->as_object()) {
    if (std::string* text = item.value.as_string()) parcelon_client::wipe(*text);
  }
  return code;
}

// A refusal whose error body lists "account_created" under `code`.
bool lists_account_created(const SignInFailure& refused) {
  const auto* request = refused.get_if<SignInFailure::RequestRefused>();
  if (!request) return false;
  const auto code = request->fields.find("code");
  if (code == request->fields.end()) return false;
  return std::find(code->second.begin(), code->second.end(), "account_created") != code->second.end();
}

// Registration and code exchange; the issued session, not yet stored.
asio::awaitable<std::expected<parcelon_client::TokenResponse, SignInFailure>> register_and_redeem(
    ParcelonClient& client, const std::string& email) {
  auto capabilities = co_await capability_set(client);
  if (!capabilities) co_return Failed(std::move(capabilities.error()));
  if (!capabilities->contains(std::string(kRegisterGrant))) {
    co_return Failed(SignInFailure{SignInFailure::RegisterUnavailable{}});
  }
  std::string verifier = parcelon_client::pkce::new_code_verifier();
  WipedOnExit wipe_verifier(verifier);
  auto registered = co_await parcelon_client::password_sign_in::post_json_with_csrf(
      client, http::Method::Post, "/api/v1/auth/register", {}, registration_body(client, email, verifier), nullptr);
  if (!registered) co_return Failed(std::move(registered.error()));
  const std::uint16_t status = registered->status;
  if (!registered->body) {
    co_return Failed(SignInFailure{SignInFailure::Unreachable{
        false, fmt::format("HTTP {}, body unreadable: {}", status, registered->body.error())}});
  }
  if (!success(status)) {
    SignInFailure refused = parcelon_client::refusal_from_answer(std::move(*registered), "");
    // The service made the account but could not issue its grant: the user signs in to it.
    if (status == 503 && lists_account_created(refused)) {
      co_return Failed(SignInFailure{SignInFailure::AccountCreatedNotSignedIn{status}});
    }
    co_return Failed(std::move(refused));
  }
  const SignInFailure not_signed_in{SignInFailure::AccountCreatedNotSignedIn{status}};
  std::optional<std::string> code;
  if (registered->body) code = registered_code(*registered->body);
  parcelon_client::wipe_answer_body(*registered);
  if (!code) co_return Failed(not_signed_in);
  auto exchanged = co_await parcelon_client::exchange_authorization_code(
      client, std::move(*code), std::string(parcelon_client::kAppCallback), verifier);
  auto* read = std::get_if<parcelon_client::TokenAnswer>(&exchanged);
  auto* granted = read ? std::get_if<answer::Granted>(read) : nullptr;
  if (!granted) co_return Failed(not_signed_in);
  if (granted->token.access_token.empty()) {
    if (granted->token.refresh_token) parcelon_client::wipe(*granted->token.refresh_token);
    co_return Failed(not_signed_in);
  }
  co_return std::move(granted->token);
}

asio::awaitable<HandlerResult> create_account_body(std::shared_ptr<AuthService> service, std::string email) {
  const std::uint64_t epoch = service->token_store().sign_in_epoch();
  auto issued = co_await register_and_redeem(service->client(), email);
  if (!issued) co_return std::unexpected(auth_failure_error(kOp, issued.error()));
  co_return co_await store_new_session(std::move(service), epoch, std::move(*issued), kOp);
}

}  // namespace

asio::awaitable<HandlerResult> create_account_handler(std::shared_ptr<AuthService> service, json::Value params) {
  SCRIVANTA_CO_TRY(auto request, dispatcher::parse_params<CreateAccountRequest>(params, kMethod));
  std::string email = trim_address(request.email);
  if (email.empty()) {
    co_return std::unexpected(
        dispatcher::rpc_error(dispatcher::kInvalidParams, fmt::format("{}: email must not be empty", kMethod)));
  }
  auto& ref = *service;
  co_return co_await await_sign_in_body(ref, create_account_body(std::move(service), std::move(email)), kWait, kOp);
}

}  // namespace scrivanta::ipc_server::parcelon
