#include "scrivanta/parcelon_client/error.hpp"

#include "scrivanta/parcelon_client/sign_in_failure.hpp"
#include "scrivanta/protocol/utf8.hpp"

namespace scrivanta::parcelon_client {

namespace {

// The length of the UTF-8 sequence starting at `at`, or 1 for a byte that starts none.
std::size_t sequence_length(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 1;
  if (lead >= 0xF0 && lead <= 0xF4)
    length = 4;
  else if (lead >= 0xE0)
    length = 3;
  else if (lead >= 0xC2 && lead <= 0xDF)
    length = 2;
  if (length == 1 || at + length > text.size()) return 1;
  for (std::size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 1;
  }
  return length;
}

bool is_url_start(std::string_view text, std::size_t at) {
  for (std::string_view scheme : {"http://", "https://", "ws://", "wss://"}) {
    if (text.substr(at, scheme.size()) == scheme) return true;
  }
  return false;
}

std::string without_urls(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    if (is_url_start(text, at)) {
      while (at < text.size() && text[at] != ' ' && text[at] != '\t' && text[at] != '\n') ++at;
      // "<what>: <url>" loses the separator with the URL.
      while (!out.empty() && (out.back() == ' ' || out.back() == ':')) out.pop_back();
      continue;
    }
    out += text[at++];
  }
  return out;
}

std::string fields_text(const FieldErrors& fields) {
  std::string out = "{";
  for (const auto& [name, messages] : fields) {
    if (out.size() > 1) out += ", ";
    out += name + ": [";
    for (std::size_t i = 0; i < messages.size(); ++i) out += (i ? ", \"" : "\"") + messages[i] + "\"";
    out += "]";
  }
  return out + "}";
}

}  // namespace

std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t taken = 0; taken < count && at < text.size(); ++taken) at += sequence_length(text, at);
  return std::string(text.substr(0, at));
}

std::string lossy_utf8(std::string_view bytes) {
  if (!protocol::validate_utf8(bytes)) return std::string(bytes);
  std::string out;
  while (!bytes.empty()) {
    if (auto decoded = protocol::decode_utf8_char(bytes)) {
      out.append(bytes.substr(0, decoded->second));
      bytes.remove_prefix(decoded->second);
    } else {
      protocol::append_utf8(out, U'\uFFFD');
      bytes.remove_prefix(1);
    }
  }
  return out;
}

namespace sign_in_failure {
std::string RequestRefused::diagnostic() const {
  return "RequestRefused(" + std::to_string(status) + ", " + fields_text(fields) + ")";
}
std::string Unreachable::diagnostic() const {
  return std::string("Unreachable(") + (timed_out ? "timed out" : "not timed out") + ", " + text + ")";
}
}  // namespace sign_in_failure

SignInFailure unreachable_from_http_error(const platform::http::HttpError& error) {
  return SignInFailure{
      SignInFailure::Unreachable{error.kind == platform::http::HttpError::Kind::Timeout, without_urls(error.text)}};
}

SignInFailure unreachable_from_encode_error(std::string_view error) {
  return SignInFailure{SignInFailure::Unreachable{false, "encode request: " + std::string(error)}};
}

}  // namespace scrivanta::parcelon_client
