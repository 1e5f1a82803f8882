#pragma once
// The fixed bodies and the readers of the sign-in calls: the authorization-code body, token
// endpoint answers, per-field messages of account answers and the refusals built from them, the
// cookie jar of one password sign-in, and the entity tag of a settings answer.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "scrivanta/parcelon_client/sign_in_failure.hpp"
#include "scrivanta/platform/http/client.hpp"
#include "scrivanta/protocol/json/type.hpp"

namespace scrivanta::parcelon_client {

struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_in;  // seconds
  friend bool operator==(const TokenResponse&, const TokenResponse&) = default;
};

const protocol::json::Type& json_type(protocol::json::TypeTag<TokenResponse>);

namespace token_answer {
struct Granted {
  TokenResponse token;
  friend bool operator==(const Granted&, const Granted&) = default;
};
struct Pending {
  friend bool operator==(const Pending&, const Pending&) = default;
};
struct SlowDown {
  friend bool operator==(const SlowDown&, const SlowDown&) = default;
};
struct Denied {
  friend bool operator==(const Denied&, const Denied&) = default;
};
struct Expired {
  friend bool operator==(const Expired&, const Expired&) = default;
};
struct Error {
  std::string text;
  friend bool operator==(const Error&, const Error&) = default;
};
}  // namespace token_answer

using TokenAnswer = std::variant<token_answer::Granted, token_answer::Pending, token_answer::SlowDown,
                                 token_answer::Denied, token_answer::Expired, token_answer::Error>;

// {"grant_type":…,"code":…,"redirect_uri":…,"client_id":…,"code_verifier":…}, compact.
std::string authorization_code_body(std::string_view grant_type, std::string_view code, std::string_view redirect_uri,
                                    std::string_view client_id, std::string_view code_verifier);

// Status 200 is read as a token answer, every other status as an OAuth error answer.
TokenAnswer read_token_answer(std::uint16_t status, std::string_view body);

// The messages of the members email, username, password, non_field_errors, error, code, message
// and detail; a message containing a non-empty `secret` is dropped.
FieldErrors account_field_errors(std::string_view body, std::string_view secret);

// One answer of a sign-in step: its body read through the cap, or the text of a failed read.
struct SignInAnswer {
  std::uint16_t status = 0;
  std::vector<platform::http::Header> headers;
  std::expected<std::string, std::string> body;
};

// Overwrites a read body with zeros and leaves it empty; a failed read is left as it is.
void wipe_answer_body(SignInAnswer& answer);

// RequestRefused with the answer's status and the field messages of its body (wiped after).
SignInFailure refusal_from_answer(SignInAnswer answer, std::string_view secret);
// RequestRefused with one field `error` holding the first 200 characters of `text`.
SignInFailure refusal_from_text(std::uint16_t status, std::string_view text);

// The first ETag header's value when every byte is a tab or 0x20 to 0x7E.
std::optional<std::string> response_etag(const std::vector<platform::http::Header>& headers);

namespace password_sign_in {

// The cookies of one sign-in, in order, no two with the same name; values wiped when dropped.
class CookieJar {
 public:
  CookieJar() = default;
  CookieJar(const CookieJar&) = delete;
  CookieJar& operator=(const CookieJar&) = delete;
  CookieJar(CookieJar&&) = default;
  CookieJar& operator=(CookieJar&&) = default;
  ~CookieJar();

  const std::vector<std::pair<std::string, std::string>>& cookies() const { return cookies_; }
  bool empty() const { return cookies_.empty(); }
  std::optional<std::string_view> find(std::string_view name) const;

  void remove(std::string_view name);
  void append(std::string name, std::string value);

 private:
  std::vector<std::pair<std::string, std::string>> cookies_;
};

void absorb_set_cookies(CookieJar& jar, const std::vector<platform::http::Header>& headers);
// "name=value" pairs joined by "; " in jar order; empty for an empty jar.
std::string cookie_header(const CookieJar& jar);

}  // namespace password_sign_in

}  // namespace scrivanta::parcelon_client
