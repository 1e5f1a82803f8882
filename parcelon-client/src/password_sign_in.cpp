#include "scrivanta/parcelon_client/password_sign_in.hpp"

#include <algorithm>

#include "scrivanta/parcelon_client/authorize.hpp"
#include "scrivanta/parcelon_client/requests.hpp"
#include "scrivanta/parcelon_client/wipe.hpp"
#include "scrivanta/platform/http/url.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/protocol/utf8.hpp"

namespace scrivanta::parcelon_client::password_sign_in {

namespace {

constexpr std::string_view kTarget = "scrivanta_parcelon_client::password_sign_in";
namespace http = platform::http;
using Result = std::expected<TokenResponse, SignInFailure>;
using Answer = std::expected<SignInAnswer, SignInFailure>;

bool in_range(std::uint16_t status, std::uint16_t low, std::uint16_t high) { return status >= low && status <= high; }

std::unexpected<SignInFailure> failure(SignInFailure f) { return std::unexpected(std::move(f)); }

SignInFailure no_session_token(std::uint16_t status) { return SignInFailure{SignInFailure::NoSessionToken{status}}; }

bool visible(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

std::optional<std::string_view> first_header(const std::vector<http::Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (protocol::ascii_equal_ignoring_case(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::string json_object(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  protocol::json::TextWriter w;
  w.begin_object();
  for (const auto& [key, value] : members) {
    w.key(key);
    w.string(value);
  }
  w.end_object();
  return w.take();
}

void wipe_token(TokenResponse& token) {
  wipe(token.access_token);
  if (token.refresh_token) wipe(*token.refresh_token);
}

// Step two: the authorization request, answered by a redirect whose Location names the
// request to approve. Sent without the cookie session.
boost::asio::awaitable<std::expected<std::string, SignInFailure>> authorization_request(ParcelonClient& client,
                                                                                        const std::string& state,
                                                                                        const std::string& verifier) {
  FormPairs pairs = authorize_query(client.config(), kAppCallback, state, verifier);
  auto answer = co_await post_json_with_csrf(client, http::Method::Get, "/api/v1/auth/authorize", std::move(pairs),
                                             std::nullopt, nullptr);
  if (!answer) co_return failure(std::move(answer.error()));
  const std::uint16_t status = answer->status;
  if (!in_range(status, 300, 399)) co_return failure(refusal_from_answer(std::move(*answer), ""));
  wipe_answer_body(*answer);
  const auto location = first_header(answer->headers, "location");
  if (!location || !visible(*location)) co_return failure(no_session_token(status));
  auto resolved = http::resolve_reference(client.api_base() + "/api/v1/auth/authorize", *location);
  if (!resolved) co_return failure(no_session_token(status));
  WipedOnExit wipe_resolved(*resolved);
  std::string_view query = *resolved;
  const auto question = query.find('?');
  query = question == std::string_view::npos ? std::string_view() : query.substr(question + 1);
  query = query.substr(0, query.find('#'));
  std::optional<std::string> request, error;
  FormPairs found = form_decode(query);
  for (auto& [name, value] : found) {
    if (name == "request" && !value.empty()) {
      if (request) wipe(*request);
      request = value;
    } else if (name == "error") {
      error = value;
    }
  }
  wipe(found);
  if (request) co_return std::move(*request);
  if (error) co_return failure(refusal_from_text(status, *error));
  co_return failure(no_session_token(status));
}

// Steps three and four: the lookup with the cookie session, then the approval, which answers
// the redirect carrying the code. The code is returned only when the redirect is this grant's.
boost::asio::awaitable<std::expected<std::string, SignInFailure>> approve(ParcelonClient& client, CookieJar& jar,
                                                                          std::string& request,
                                                                          const std::string& state) {
  FormPairs lookup_query;
  lookup_query.emplace_back("request", request);
  auto looked = co_await post_json_with_csrf(client, http::Method::Get, "/api/v1/auth/authorize/lookup",
                                             std::move(lookup_query), std::nullopt, &jar);
  if (!looked) co_return failure(std::move(looked.error()));
  if (!in_range(looked->status, 200, 299)) co_return failure(refusal_from_answer(std::move(*looked), ""));
  absorb_set_cookies(jar, looked->headers);
  wipe_answer_body(*looked);

  std::string body = json_object({{"request", request}});
  FormPairs no_query;
  auto approved = co_await post_json_with_csrf(client, http::Method::Post, "/api/v1/auth/authorize/approve",
                                               std::move(no_query), std::move(body), &jar);
  if (!approved) co_return failure(std::move(approved.error()));
  const std::uint16_t status = approved->status;
  if (!in_range(status, 200, 299)) co_return failure(refusal_from_answer(std::move(*approved), ""));
  if (!approved->body) {
    co_return failure(
        SignInFailure{SignInFailure::Unreachable{false, "reading the answer: " + approved->body.error()}});
  }
  auto parsed = protocol::json::parse(*approved->body);
  wipe_answer_body(*approved);
  std::optional<std::string> found;
  if (parsed && parsed->is_object()) {
    if (const auto* to = parsed->as_object()->find("redirect_to"); to && to->is_string()) found = *to->as_string();
    for (auto& member : *parsed->as_object()) {
      if (std::string* s = member.value.as_string()) wipe(*s);
    }
  }
  if (!found) co_return failure(no_session_token(status));
  std::string redirect = std::move(*found);
  WipedOnExit wipe_redirect(redirect);
  auto code = code_from_redirect(redirect, state);
  if (!code) {
    platform::log_event(platform::LogLevel::Warn, kTarget,
                        "password sign-in: the approval answered a redirect for another grant (" +
                            std::string(code.error()) + ") — not redeemed");
    co_return failure(no_session_token(status));
  }
  co_return std::move(*code);
}

// Step five: the code exchange, classified by status and token answer.
boost::asio::awaitable<Result> redeem(ParcelonClient& client, std::string& code, const std::string& verifier) {
  std::string body = authorization_code_body("authorization_code", code, kAppCallback, client.client_id(), verifier);
  wipe(code);
  FormPairs no_query;
  auto answer = co_await post_json_with_csrf(client, http::Method::Post, "/api/v1/auth/token", std::move(no_query),
                                             std::move(body), nullptr);
  if (!answer) co_return failure(std::move(answer.error()));
  if (!answer->body) {
    co_return failure(SignInFailure{SignInFailure::Unreachable{false, "reading the answer: " + answer->body.error()}});
  }
  const std::uint16_t status = answer->status;
  TokenAnswer read = read_token_answer(status, *answer->body);
  wipe_answer_body(*answer);
  const bool two_hundred = in_range(status, 200, 299);
  if (auto* granted = std::get_if<token_answer::Granted>(&read)) {
    if (two_hundred && !granted->token.access_token.empty()) co_return std::move(granted->token);
    wipe_token(granted->token);
    co_return failure(no_session_token(status));
  }
  if (two_hundred) co_return failure(no_session_token(status));
  std::string error;
  if (std::holds_alternative<token_answer::Pending>(read)) error = "authorization_pending";
  if (std::holds_alternative<token_answer::SlowDown>(read)) error = "slow_down";
  if (std::holds_alternative<token_answer::Denied>(read)) error = "access_denied";
  if (std::holds_alternative<token_answer::Expired>(read)) error = "expired_token";
  if (auto* e = std::get_if<token_answer::Error>(&read)) error = e->text;
  co_return failure(refusal_from_text(status, error));
}

// Steps one to five, in order; the first failure ends the sign-in.
boost::asio::awaitable<Result> protocol_steps(ParcelonClient& client, const std::string& email, std::string& password,
                                              const std::string& state, const std::string& verifier) {
  std::string body = json_object({{"email", email}, {"password", password}});
  FormPairs no_query;
  auto signed_in = co_await post_json_with_csrf(client, http::Method::Post, "/api/auth/sign-in/email",
                                                std::move(no_query), std::move(body), nullptr);
  if (!signed_in) co_return failure(std::move(signed_in.error()));
  const std::uint16_t status = signed_in->status;
  if (status == 400 || status == 401) {
    wipe_answer_body(*signed_in);
    co_return failure(SignInFailure{SignInFailure::CredentialsRefused{status}});
  }
  if (!in_range(status, 200, 299)) co_return failure(refusal_from_answer(std::move(*signed_in), password));
  CookieJar jar;
  absorb_set_cookies(jar, signed_in->headers);
  wipe_answer_body(*signed_in);
  if (jar.empty()) co_return failure(no_session_token(status));

  auto request = co_await authorization_request(client, state, verifier);
  if (!request) co_return failure(std::move(request.error()));
  WipedOnExit wipe_request(*request);
  auto code = co_await approve(client, jar, *request, state);
  if (!code) co_return failure(std::move(code.error()));
  WipedOnExit wipe_code(*code);
  co_return co_await redeem(client, *code, verifier);
}

}  // namespace

namespace {

http::Request csrf_request(const ParcelonClient& client, http::Method method, const std::string& path, FormPairs& query,
                           std::optional<std::string>& body, const CookieJar* cookies) {
  http::Request request = client.request(method, path, HttpUse::Proxy);
  if (!query.empty()) {
    request.url += '?';
    request.url += form_encode(query);
    wipe(query);
  }
  request.headers.push_back({"accept", "application/json"});
  if (body) {
    request.headers.push_back({"content-type", "application/json"});
    request.body = *body;
    wipe(*body);
  }
  if (cookies) {
    std::string header = cookie_header(*cookies);
    request.headers.push_back({"cookie", header});
    wipe(header);
    if (method != http::Method::Get) {
      if (auto csrf = cookies->find("csrftoken")) request.headers.push_back({"X-CSRFToken", std::string(*csrf)});
    }
  }
  return request;
}

SignInAnswer answer_of(http::Response& response) {
  SignInAnswer out{static_cast<std::uint16_t>(response.status), std::move(response.headers),
                   read_body_capped(response)};
  wipe(response.body);
  return out;
}

}  // namespace

boost::asio::awaitable<std::expected<SignInAnswer, SignInFailure>> post_json_with_csrf(
    ParcelonClient& client, http::Method method, std::string path, FormPairs query, std::optional<std::string> body,
    const CookieJar* cookies) {
  http::Request request = csrf_request(client, method, path, query, body, cookies);
  auto answer = co_await client.send(std::move(request), HttpUse::Proxy);
  if (!answer) co_return std::unexpected(unreachable_from_http_error(answer.error()));
  co_return answer_of(*answer);
}

boost::asio::awaitable<std::expected<TokenResponse, SignInFailure>> sign_in_with_password(
    ParcelonClient& client, std::chrono::milliseconds budget, std::string email, std::string password) {
  WipedOnExit wipe_password(password);
  const auto deadline = client.clock().now() + budget;
  std::string state = pkce::new_state();
  std::string verifier = pkce::new_code_verifier();
  WipedOnExit wipe_state(state);
  WipedOnExit wipe_verifier(verifier);
  auto outcome =
      co_await runtime::timeout_at(client.clock(), deadline, protocol_steps(client, email, password, state, verifier));
  if (!outcome) co_return std::unexpected(SignInFailure{SignInFailure::Unreachable{true, std::string(kTimedOut)}});
  co_return std::move(*outcome);
}

}  // namespace scrivanta::parcelon_client::password_sign_in
