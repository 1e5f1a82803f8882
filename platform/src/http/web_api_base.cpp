#include "scrivanta/platform/http/web_api_base.hpp"

#include <cstdlib>

#include "scrivanta/platform/http/url.hpp"
#include "scrivanta/protocol/url_policy.hpp"
#include "scrivanta/protocol/utf8.hpp"

namespace scrivanta::platform::http {

std::expected<AcceptedBase, std::string> accepted_base(std::string_view url) {
  // The built-in base is https:// with a host, so it passes as it stands: a program that never
  // goes online then never loads the HTTP library just to read it back.
  if (url == kDefaultWebApiBase) return AcceptedBase{.base = std::string(url), .origin = std::string(url)};
  const std::string shown = shown_url(url);
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return std::unexpected("api_base must be http(s):// (got " + shown + ")");
  }
  auto parts = url_parts(url);
  if (!parts || parts->host.empty()) return std::unexpected("api_base has no host (got " + shown + ")");
  auto origin = protocol::web_origin(
      {.scheme = parts->scheme, .host = parts->host, .zone_id = parts->zone_id, .port = parts->port});
  if (!origin) {
    // The scheme and the host's presence are settled above.
    switch (origin.error()) {
      case protocol::WebOriginRefusal::ZoneId:
        return std::unexpected("api_base names an IPv6 zone, which the pages cannot reach (got " + shown + ")");
      case protocol::WebOriginRefusal::Port: return std::unexpected("api_base has an invalid port (got " + shown + ")");
      case protocol::WebOriginRefusal::InternationalName:
        return std::unexpected("api_base host is not a valid international name (got " + shown + ")");
      default:
        return std::unexpected("api_base host is neither an IP address nor an ASCII host name (got " + shown + ")");
    }
  }
  if (origin->scheme == "http" &&
      protocol::credential_route_of(origin->scheme, origin->host) != protocol::CredentialRoute::Loopback) {
    return std::unexpected("refusing cleartext http:// to non-loopback host " + origin->host +
                           " — bearer tokens would be exfiltrated");
  }
  // Every request appends its path to the base: after a query or a fragment that path would be
  // part of them, and every request would go to the base's own path.
  if (url.find_first_of("?#") != std::string_view::npos) {
    return std::unexpected("api_base must not have a query or a fragment (got " + shown + ")");
  }
  AcceptedBase accepted{.base = origin->text(), .origin = origin->text()};
  std::string_view path = parts->path;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  accepted.base += path;
  return accepted;
}

std::expected<void, std::string> check_base_url(std::string_view url) {
  auto accepted = accepted_base(url);
  if (!accepted) return std::unexpected(std::move(accepted.error()));
  return {};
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
  WebApiBase setting{
      .base = std::string(kDefaultWebApiBase), .origin = std::string(kDefaultWebApiBase), .refused = std::nullopt};
  if (auto given = base_variable(kWebApiBaseVariable)) {
    if (auto accepted = accepted_base(*given)) {
      setting.base = std::move(accepted->base);
      setting.origin = std::move(accepted->origin);
    } else {
      setting.refused = WebApiBase::Refused{shown_url(*given), accepted.error()};
    }
  }
  return setting;
}

}  // namespace scrivanta::platform::http
