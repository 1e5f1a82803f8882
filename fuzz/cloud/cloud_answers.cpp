// Hostile answers of the cloud: arbitrary bytes as an HTTP answer (a status, header lines, a
// body) read by every reader of the cloud client, as a token answer, the field messages of a
// refused sign-in, a settings document, an error answer, the cookies it sets, a form body and the
// redirect of a password sign-in. Whatever a reader keeps of the answer is bounded as it says:
// at most 200 characters of a body, at most 5 messages a field none of which holds the secret,
// entity tags of printable bytes only, one cookie a name, form pairs and error texts in UTF-8.
//
// Input: two bytes of status (big-endian), then header lines "Name: value" up to an empty line,
// then the body.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "scrivanta/parcelon_client/authorize.hpp"
#include "scrivanta/parcelon_client/documents.hpp"
#include "scrivanta/parcelon_client/error.hpp"
#include "scrivanta/parcelon_client/form.hpp"
#include "scrivanta/parcelon_client/requests.hpp"
#include "scrivanta/parcelon_client/sign_in_failure.hpp"
#include "scrivanta/parcelon_client/token_answer.hpp"
#include "scrivanta/protocol/utf8.hpp"

namespace pc = scrivanta::parcelon_client;
namespace http = scrivanta::platform::http;

namespace {

// The secret a sign-in sent: the answer must never echo it back in a field message.
constexpr std::string_view kSecret = "hunter2";

void utf8(std::string_view text) {
  if (scrivanta::protocol::validate_utf8(text)) std::abort();
}

void at_most_characters(std::string_view text, std::size_t count) {
  utf8(text);
  if (scrivanta::protocol::utf8_char_count(text) > count) std::abort();
}

http::Response answer_of(std::string_view input) {
  http::Response answer;
  if (input.size() >= 2) {
    answer.status = (static_cast<unsigned char>(input[0]) << 8) | static_cast<unsigned char>(input[1]);
    input.remove_prefix(2);
  }
  while (!input.empty()) {
    const auto end = input.find('\n');
    const std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    if (line.empty()) break;
    const auto colon = line.find(':');
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    answer.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  answer.body = std::string(input);
  return answer;
}

void check_error(const pc::Error& error) {
  if (const auto* http_error = error.get_if<pc::Error::Http>()) at_most_characters(http_error->body, 200);
  if (const auto* conflict = error.get_if<pc::Error::Conflict>()) at_most_characters(conflict->body, 200);
  if (error.display().empty()) std::abort();
}

void check_fields(const pc::FieldErrors& fields) {
  for (const auto& [name, messages] : fields) {
    if (messages.empty() || messages.size() > 5) std::abort();
    for (const auto& message : messages) {
      at_most_characters(message, 200);
      if (message.find(kSecret) != std::string::npos) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const http::Response answer = answer_of(input);
  const auto status = static_cast<std::uint16_t>(answer.status);

  // The token endpoint.
  const pc::TokenAnswer token = pc::read_token_answer(status, answer.body);
  if (const auto* granted = std::get_if<pc::token_answer::Granted>(&token); granted && status != 200) std::abort();

  // A refused sign-in step.
  check_fields(pc::account_field_errors(answer.body, kSecret));
  const pc::SignInFailure from_text = pc::refusal_from_text(status, answer.body);
  // The raw text's first 200 characters, kept byte for byte (an invalid byte counts as one).
  const auto* refused_text = from_text.get_if<pc::SignInFailure::RequestRefused>();
  if (!refused_text || refused_text->fields.size() != 1 || !refused_text->fields.contains("error")) std::abort();
  const std::string& kept = refused_text->fields.at("error").at(0);
  if (!answer.body.starts_with(kept) || kept.size() > 4 * 200 ||
      (kept.size() < answer.body.size() && kept.size() < 200))
    std::abort();
  pc::SignInAnswer step{.status = status, .headers = answer.headers, .body = answer.body};
  const pc::SignInFailure refusal = pc::refusal_from_answer(std::move(step), kSecret);
  if (const auto* refused = refusal.get_if<pc::SignInFailure::RequestRefused>()) check_fields(refused->fields);

  // The entity tag and the settings documents.
  if (auto etag = pc::response_etag(answer.headers)) {
    for (const char c : *etag)
      if (c != '\t' && (c < 0x20 || c > 0x7e)) std::abort();
  }
  if (auto document = pc::read_document_response(answer); document) {
    if (answer.status < 200 || answer.status > 299) std::abort();
    (void)pc::user_settings::check_schema_version(document->body);
    if (auto settings = pc::user_settings::settings_object(document->etag, std::move(document->body)); settings) {
      if (!settings->settings.is_object()) std::abort();
    } else {
      check_error(settings.error());
    }
  } else {
    check_error(document.error());
  }
  check_error(pc::error_from_response(answer));
  utf8(pc::read_body_capped(answer));

  // The cookies of a password sign-in, the form body of an answer and the redirect it names.
  pc::password_sign_in::CookieJar jar;
  pc::password_sign_in::absorb_set_cookies(jar, answer.headers);
  std::set<std::string, std::less<>> names;
  for (const auto& [name, value] : jar.cookies())
    if (name.empty() || !names.insert(name).second) std::abort();
  (void)pc::password_sign_in::cookie_header(jar);
  for (const auto& [key, value] : pc::form_decode(answer.body)) {
    utf8(key);
    utf8(value);
  }
  if (auto code = pc::password_sign_in::code_from_redirect(answer.body, "state-1"); !code && code.error().empty())
    std::abort();
  return 0;
}
