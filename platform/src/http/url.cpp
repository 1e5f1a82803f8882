/*
 * Reads URLs through libcurl's own parser and, for text meant for display, by plain scanning.
 * parse_url_handle loads the library if needed and yields an owned handle; the parsing functions
 * copy the parts they need out of it, so their results outlive it. without_user_info and shown_url
 * never touch libcurl, so they also work on text the parser refuses, such as a bad URL quoted in
 * an error message.
 */
#include "scrivanta/platform/http/url.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "curl_library.hpp"
#include "curl_url.hpp"

namespace scrivanta::platform::http {

namespace {

// Copies one component out of the handle. libcurl allocates the text, so it goes back through the
// library's own free once copied. A component the URL lacks is an error code there and nullopt
// here. With flags 0 no default port is filled in, so a URL that names no port yields none.
std::optional<std::string> part(CURLU* handle, CURLUPart which) {
  const CurlLibrary& api = loaded_curl_library();
  char* text = nullptr;
  if (api.url_get(handle, which, &text, 0) != CURLUE_OK || !text) return std::nullopt;
  std::string out(text);
  api.free(text);
  return out;
}

}  // namespace

// unique_ptr calls this only for a non-null handle, and such a handle came from the library, which
// is what loaded_curl_library() requires.
void UrlFree::operator()(CURLU* handle) const { loaded_curl_library().url_cleanup(handle); }

std::expected<UrlHandle, std::string> parse_url_handle(std::string_view text) {
  auto library = curl_library();
  if (!library) return std::unexpected(std::move(library.error()));
  const CurlLibrary& api = **library;
  UrlHandle handle(api.url());
  if (!handle) return std::unexpected(std::string("out of memory"));
  // url_set reads a C string, while a string_view need not end in a NUL. An embedded NUL would cut
  // the URL short there, so it is refused rather than parsing only the front of the text.
  const std::string owned(text);
  if (owned.size() != text.size() || owned.find('\0') != std::string::npos) {
    return std::unexpected(std::string(api.url_strerror(CURLUE_MALFORMED_INPUT)));
  }
  // Flags 0 keep the parser strict: no scheme is guessed for a text without one, and a scheme this
  // libcurl does not support is an error.
  const CURLUcode code = api.url_set(handle.get(), CURLUPART_URL, owned.c_str(), 0);
  if (code != CURLUE_OK) return std::unexpected(std::string(api.url_strerror(code)));
  return handle;
}

ParsedUrl describe(CURLU* handle) {
  ParsedUrl parsed;
  parsed.scheme = part(handle, CURLUPART_SCHEME).value_or("");
  // Callers compare the scheme with lower-case literals. Only ASCII letters are changed, whatever
  // the locale.
  for (char& c : parsed.scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  parsed.host = part(handle, CURLUPART_HOST).value_or("");
  parsed.port = part(handle, CURLUPART_PORT);
  // Either half is enough: a user without a password counts, and so does a password without a
  // user.
  parsed.has_user_info = part(handle, CURLUPART_USER).has_value() || part(handle, CURLUPART_PASSWORD).has_value();
  return parsed;
}

std::expected<ParsedUrl, std::string> parse_url(std::string_view text) {
  auto handle = parse_url_handle(text);
  if (!handle) return std::unexpected(std::move(handle.error()));
  return describe(handle->get());
}

std::expected<UrlParts, std::string> url_parts(std::string_view text) {
  auto handle = parse_url_handle(text);
  if (!handle) return std::unexpected(std::move(handle.error()));
  CURLU* url = handle->get();
  return UrlParts{.scheme = part(url, CURLUPART_SCHEME).value_or(""),
                  .host = part(url, CURLUPART_HOST).value_or(""),
                  .zone_id = part(url, CURLUPART_ZONEID).value_or(""),
                  .port = part(url, CURLUPART_PORT).value_or(""),
                  .path = part(url, CURLUPART_PATH).value_or("")};
}

// A URL that does not parse is Refused, so no caller has to handle a parse error separately.
protocol::CredentialRoute credential_route(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return protocol::CredentialRoute::Refused;
  return protocol::credential_route_of(parsed->scheme, parsed->host);
}

std::expected<std::string, std::string> resolve_reference(std::string_view base, std::string_view reference) {
  auto handle = parse_url_handle(base);
  if (!handle) return std::unexpected(std::move(handle.error()));
  const CurlLibrary& api = loaded_curl_library();
  const std::string owned(reference);
  if (owned.find('\0') != std::string::npos)
    return std::unexpected(std::string(api.url_strerror(CURLUE_MALFORMED_INPUT)));
  // Setting a URL on a handle that already holds one resolves it against that one: base path
  // "/x/y" with reference "z" becomes "/x/z", while an absolute reference replaces the base.
  if (const CURLUcode code = api.url_set(handle->get(), CURLUPART_URL, owned.c_str(), 0); code != CURLUE_OK) {
    return std::unexpected(std::string(api.url_strerror(code)));
  }
  auto text = part(handle->get(), CURLUPART_URL);
  if (!text) return std::unexpected(std::string("no URL"));
  return std::move(*text);
}

namespace {

// Where a URL's authority starts: after the scheme's ":" and every "/" or "\" that follows it.
// None for a text without a scheme.
std::optional<std::size_t> authority_start(std::string_view url) {
  const std::size_t colon = url.find(':');
  const auto scheme_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
  };
  // A scheme is a letter followed by letters, digits, "+", "-" or "."; anything else before the
  // colon means there is none. The cast matters because isalpha is undefined for negative char
  // values. A bare "host:80" passes this test with "host" as its scheme, and its authority starts
  // at 5.
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0])) ||
      !std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon), scheme_char)) {
    return std::nullopt;
  }
  std::size_t authority = colon + 1;
  while (authority < url.size() && (url[authority] == '/' || url[authority] == '\\')) ++authority;
  return authority;
}

// The text with what lies from `start` through the last "@" before `end` cut.
std::string cut_through_last_at(std::string_view url, std::size_t start, std::size_t end) {
  // The last "@" counts because a password may hold an unescaped one: in "u:a@b@h" all of "u:a@b@"
  // goes. An `end` of npos searches the whole text, and an "@" before `start` leaves the text as
  // it is.
  const std::size_t at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  std::string out(url.substr(0, start));
  out += url.substr(at + 1);
  return out;
}

}  // namespace

std::string without_user_info(std::string_view url) {
  const auto start = authority_start(url);
  if (!start) return std::string(url);
  return cut_through_last_at(url, *start, url.find_first_of("/?#", *start));
}

// Goes further than without_user_info, which looks for "@" in the authority alone. After the
// scheme, "user:pa/ss@host" has the authority "user:pa"; "pa" is no port, so the cut runs through
// the "@" and leaves "host". "h:80/a@b" has a numeric port and stays whole.
std::string shown_url(std::string_view url) {
  const auto start = authority_start(url);
  if (!start) return std::string(url);
  const std::size_t end = url.find_first_of("/?#", *start);
  const std::string_view authority = url.substr(*start, end == std::string_view::npos ? end : end - *start);
  if (end == std::string_view::npos || authority.find('@') != std::string_view::npos) {
    return cut_through_last_at(url, *start, end);
  }
  // No "@" before the first "/", "?" or "#": an "@" after them is part of the path, query or
  // fragment, unless what came before reads as a name and a password ("user:pa/ss@host"), not as
  // a host and a port.
  const std::size_t colon = authority.find(':');
  // A bracketed IPv6 address has colons of its own, so the port test below would misread it.
  if (authority.starts_with('[') || colon == std::string_view::npos) return std::string(url);
  const std::string_view port = authority.substr(colon + 1);
  // all_of is true for an empty range, so "h:/a@b", with a colon but no port digits, also counts
  // as host and port.
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::string(url);
  const std::size_t at = url.find('@', end);
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, *start));
  out += url.substr(at + 1);
  return out;
}

}  // namespace scrivanta::platform::http
