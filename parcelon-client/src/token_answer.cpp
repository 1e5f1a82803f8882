/*
 * Builds the authorization code request body and reads the service's sign-in answers: tokens,
 * refusals with messages per field, etags and cookies. It does no I/O; callers pass in a status,
 * body or headers and get typed results back. read_token_answer decodes JSON by way of the
 * json_type descriptions, while refusal_from_answer collects messages through account_field_errors
 * and then wipes the body. absorb_set_cookies fills a cookie jar that cookie_header turns back
 * into request text, and the jar wipes entries when they're removed or it's destroyed.
 */
#include "scrivanta/parcelon_client/token_answer.hpp"

#include <algorithm>

#include "scrivanta/parcelon_client/error.hpp"
#include "scrivanta/parcelon_client/wipe.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/protocol/json/writer.hpp"

namespace scrivanta::parcelon_client {

namespace json = protocol::json;

namespace {

struct OAuthError {
  std::string error;
  std::optional<std::string> error_description;
};

}  // namespace

const json::Type& json_type(json::TypeTag<TokenResponse>) {
  static const json::RecordType type = json::record<TokenResponse>("TokenResponse")
                                           .field("access_token", &TokenResponse::access_token)
                                           .field("refresh_token", &TokenResponse::refresh_token)
                                           .field("expires_in", &TokenResponse::expires_in);
  return type;
}

namespace {

// Declared in OAuthError's own namespace, where argument-dependent lookup on its TypeTag can find
// it.
const json::Type& json_type(json::TypeTag<OAuthError>) {
  static const json::RecordType type = json::record<OAuthError>("OAuthError")
                                           .field("error", &OAuthError::error)
                                           .field("error_description", &OAuthError::error_description);
  return type;
}

// One control character other than tab, or one byte of 0x80 or above, fails the whole value; an
// empty value passes.
bool visible(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

bool same_name(std::string_view a, std::string_view b) {
  // Folds ASCII letters only, whatever the locale, and needs equal lengths: ETag matches etag.
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string authorization_code_body(std::string_view grant_type, std::string_view code, std::string_view redirect_uri,
                                    std::string_view client_id, std::string_view code_verifier) {
  json::TextWriter w;
  w.begin_object();
  w.key("grant_type");
  w.string(grant_type);
  w.key("code");
  w.string(code);
  w.key("redirect_uri");
  w.string(redirect_uri);
  w.key("client_id");
  w.string(client_id);
  w.key("code_verifier");
  w.string(code_verifier);
  w.end_object();
  return w.take();
}

TokenAnswer read_token_answer(std::uint16_t status, std::string_view body) {
  // Only 200 is read as a grant; other statuses, 201 included, are read as an OAuth error.
  if (status == 200) {
    auto token = json::from_text<TokenResponse>(body);
    if (token) return token_answer::Granted{std::move(*token)};
    const auto& e = token.error();
    const std::size_t line = e.has_position() ? e.line() : 1;
    const std::size_t column = e.has_position() ? e.column() : 0;
    return token_answer::Error{"malformed token response at line " + std::to_string(line) + ", column " +
                               std::to_string(column)};
  }
  auto oauth = json::from_text<OAuthError>(body);
  if (!oauth) return token_answer::Error{"unexpected token error (HTTP " + std::to_string(status) + ")"};
  // These four codes get outcomes of their own so that a caller can tell waiting from a final
  // refusal; an unknown code becomes the error text itself.
  if (oauth->error == "authorization_pending") return token_answer::Pending{};
  if (oauth->error == "slow_down") return token_answer::SlowDown{};
  if (oauth->error == "access_denied") return token_answer::Denied{};
  if (oauth->error == "expired_token") return token_answer::Expired{};
  return token_answer::Error{std::move(oauth->error)};
}

// Accepts a string or an array of strings per member and passes over other types. A body that
// isn't a JSON object gives an empty result, not an error.
FieldErrors account_field_errors(std::string_view body, std::string_view secret) {
  FieldErrors fields;
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return fields;
  const auto* object = parsed->as_object();
  for (std::string_view member :
       {"email", "username", "password", "non_field_errors", "error", "code", "message", "detail"}) {
    const json::Value* value = object->find(member);
    if (!value) continue;
    // These are views into parsed, so its strings mustn't be wiped or changed until the messages
    // have been copied.
    std::vector<std::string_view> candidates;
    if (const std::string* text = value->as_string()) {
      candidates.push_back(*text);
    } else if (const json::Array* items = value->as_array()) {
      for (const auto& item : *items) {
        if (const std::string* text = item.as_string()) candidates.push_back(*text);
      }
    }
    std::vector<std::string> messages;
    for (std::string_view candidate : candidates) {
      // Drops a message that repeats the secret. The whole text is searched before it's cut to 200
      // characters, because a secret lying across the cut would no longer be found. An empty
      // secret is excluded first, as it would be found in every message.
      if (!secret.empty() && candidate.find(secret) != std::string_view::npos) continue;
      // Counts kept messages, so dropped ones don't use up the limit: of seven with two dropped,
      // five remain.
      if (messages.size() == 5) break;
      messages.push_back(first_characters(candidate, 200));
    }
    if (!messages.empty()) fields.emplace(std::string(member), std::move(messages));
  }
  // The parsed strings may hold what the user typed.
  for (auto& member : *parsed->as_object()) {
    if (std::string* text = member.value.as_string()) wipe(*text);
  }
  return fields;
}

void wipe_answer_body(SignInAnswer& answer) {
  if (answer.body) wipe(*answer.body);
}

// The messages must be collected before the wipe, because they're read from the body.
SignInFailure refusal_from_answer(SignInAnswer answer, std::string_view secret) {
  FieldErrors fields;
  if (answer.body) fields = account_field_errors(*answer.body, secret);
  wipe_answer_body(answer);
  return SignInFailure{SignInFailure::RequestRefused{answer.status, std::move(fields)}};
}

// Files the text under error, so plain-text refusals have the same shape as JSON ones.
SignInFailure refusal_from_text(std::uint16_t status, std::string_view text) {
  return SignInFailure{SignInFailure::RequestRefused{status, {{"error", {first_characters(text, 200)}}}}};
}

std::optional<std::string> response_etag(const std::vector<platform::http::Header>& headers) {
  for (const auto& h : headers) {
    // The first etag header decides: if its value isn't visible text the result is none, and later
    // headers aren't tried.
    if (!same_name(h.name, "etag")) continue;
    if (!visible(h.value)) return std::nullopt;
    return h.value;
  }
  return std::nullopt;
}

namespace password_sign_in {

CookieJar::~CookieJar() {
  for (auto& [name, value] : cookies_) {
    wipe(name);
    wipe(value);
  }
}

// The returned view points into the jar, so it mustn't be used after the jar is changed or
// destroyed.
std::optional<std::string_view> CookieJar::find(std::string_view name) const {
  for (const auto& [n, v] : cookies_) {
    if (n == name) return std::string_view(v);
  }
  return std::nullopt;
}

void CookieJar::remove(std::string_view name) {
  // Wiped before erasing, which by itself needn't clear the memory. name mustn't view an entry's
  // own name, as the wipe would change it while later entries are still being compared.
  std::erase_if(cookies_, [&](auto& cookie) {
    if (cookie.first != name) return false;
    wipe(cookie.first);
    wipe(cookie.second);
    return true;
  });
}

void CookieJar::append(std::string name, std::string value) {
  cookies_.emplace_back(std::move(name), std::move(value));
}

void absorb_set_cookies(CookieJar& jar, const std::vector<platform::http::Header>& headers) {
  for (const auto& h : headers) {
    if (!same_name(h.name, "set-cookie") || !visible(h.value)) continue;
    std::string_view value = h.value;
    // For "sid=abc; Path=/; Max-Age=0", first_end is 7 and the first '=' is at 3, giving name sid
    // and value abc. The loop below then reads Path=/ and Max-Age=0, so nothing is appended. Only
    // the first '=' splits, so "a=b=c" gives a the value b=c.
    const std::size_t first_end = value.find(';');
    const std::string_view first = value.substr(0, first_end);
    const std::size_t eq = first.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = trim(first.substr(0, eq));
    if (name.empty()) continue;
    const std::string_view cookie_value = trim(first.substr(eq + 1));
    // Removed before the attributes are read, so a repeated cookie replaces the old one and a
    // deleted one leaves nothing behind.
    jar.remove(name);
    bool deleted = false;
    for (std::size_t at = first_end; at != std::string_view::npos && !deleted;) {
      const std::size_t next = value.find(';', at + 1);
      const std::string_view attribute =
          trim(value.substr(at + 1, next == std::string_view::npos ? next : next - at - 1));
      if (same_name(attribute, "max-age=0")) deleted = true;
      at = next;
    }
    if (!deleted) jar.append(std::string(name), std::string(cookie_value));
  }
}

// Keeps the jar's order: a=1 followed by b=2 gives "a=1; b=2". An empty jar gives an empty string.
std::string cookie_header(const CookieJar& jar) {
  std::string out;
  for (const auto& [name, value] : jar.cookies()) {
    if (!out.empty()) out += "; ";
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

}  // namespace password_sign_in

}  // namespace scrivanta::parcelon_client
