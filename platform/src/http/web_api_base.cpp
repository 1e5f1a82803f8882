#include "scrivanta/platform/http/web_api_base.hpp"

#include <cstdlib>

#include "scrivanta/platform/http/url.hpp"
#include "scrivanta/protocol/url_policy.hpp"
#include "scrivanta/protocol/utf8.hpp"

namespace scrivanta::platform::http {

std::expected<void, std::string> check_base_url(std::string_view url) {
  // The built-in base is https:// with a host, so it passes as it stands: a program that never
  // goes online then never loads the HTTP library just to read it back.
  if (url == kDefaultWebApiBase) return {};
  const std::string shown = without_user_info(url);
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return std::unexpected("api_base must be http(s):// (got " + shown + ")");
  }
  auto parsed = parse_url(url);
  if (!parsed || parsed->host.empty()) return std::unexpected("api_base has no host (got " + shown + ")");
  const std::string host = protocol::ascii_lower(parsed->host);
  if (parsed->scheme == "https") return {};
  if (protocol::credential_route_of(parsed->scheme, host) == protocol::CredentialRoute::Loopback) return {};
  return std::unexpected("refusing cleartext http:// to non-loopback host " + host +
                         " — bearer tokens would be exfiltrated");
}

std::optional<std::string> base_variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  std::string text(value);
  if (protocol::validate_utf8(text)) return std::nullopt;  // not valid Unicode: as if unset
  while (!text.empty() && text.back() == '/') text.pop_back();
  return without_user_info(text);
}

WebApiBase web_api_base() {
  WebApiBase setting{.base = std::string(kDefaultWebApiBase), .refused = std::nullopt};
  if (auto given = base_variable(kWebApiBaseVariable)) {
    if (auto checked = check_base_url(*given)) {
      setting.base = std::move(*given);
    } else {
      setting.refused = WebApiBase::Refused{std::move(*given), checked.error()};
    }
  }
  return setting;
}

}  // namespace scrivanta::platform::http
