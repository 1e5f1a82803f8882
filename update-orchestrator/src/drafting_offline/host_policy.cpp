#include "scrivanta/update_orchestrator/drafting_offline/host_policy.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <optional>

#include "scrivanta/protocol/utf8.hpp"

namespace scrivanta::update_orchestrator::drafting_offline {

namespace urls = boost::urls;
using download::DownloadError;

const UpdateHosts& builtin_update_hosts() {
  static const UpdateHosts hosts{{"updates.scrivanta.net", "scrivanta-cdn.net"}};
  return hosts;
}

namespace {

// The host as the URL parser normalises it: lower case, an IPv6 address in brackets.
std::string host_text(const urls::url_view& url) {
  if (url.host_type() == urls::host_type::ipv6) {
    // Built in place rather than as `"[" + lowered + "]"`: GCC 12 reports a false overlap
    // (-Wrestrict) in the inlined insert of a literal before a temporary string.
    std::string out(1, '[');
    out += protocol::ascii_lower(url.encoded_host_address());
    out += ']';
    return out;
  }
  return protocol::ascii_lower(url.encoded_host());
}

bool is_ip(const urls::url_view& url) {
  const auto type = url.host_type();
  return type == urls::host_type::ipv4 || type == urls::host_type::ipv6 || type == urls::host_type::ipvfuture;
}

bool has_credentials(const urls::url_view& url) {
  return url.has_userinfo() && (!url.encoded_user().empty() || url.has_password());
}

// An absolute URL with an authority-relative path that starts with "/", and a port that fits.
std::expected<urls::url_view, std::string> parse(std::string_view text) {
  auto parsed = urls::parse_uri(text);
  if (!parsed) return std::unexpected(parsed.error().message());
  const auto path = parsed->encoded_path();
  if (parsed->has_authority() && !path.empty() && path.front() != '/')
    return std::unexpected(std::string("invalid authority"));
  if (parsed->has_port()) {
    const auto port = parsed->port();
    if (port.empty() || port.size() > 5 || std::stoul(std::string(port)) > 65535)
      return std::unexpected(std::string("invalid port number"));
  }
  return *parsed;
}

}  // namespace

bool host_inside(std::string_view host, const UpdateHosts& hosts) {
  for (const auto& domain : hosts.domains) {
    if (domain.empty()) continue;
    if (host == domain) return true;
    if (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.')
      return true;
  }
  return false;
}

std::expected<void, DownloadError> check_url_policy(bool dev_loopback, std::string_view url, const UpdateHosts& hosts) {
  if (dev_loopback) {
    if (auto parsed = parse(url);
        parsed && protocol::ascii_lower(parsed->scheme()) == "http" && parsed->has_authority()) {
      const std::string host = host_text(*parsed);
      if ((host == "127.0.0.1" || host == "[::1]") && !has_credentials(*parsed)) return {};
    }
  }
  return check_update_host_url(url, hosts);
}

std::expected<void, DownloadError> check_update_host_url(std::string_view url, const UpdateHosts& hosts) {
  auto parsed = parse(url);
  if (!parsed) return std::unexpected(DownloadError::fetch("invalid URL: " + parsed.error()));
  if (protocol::ascii_lower(parsed->scheme()) != "https")
    return std::unexpected(DownloadError::fetch("refusing non-HTTPS URL: " + loggable_url(*parsed)));
  if (!parsed->has_authority() || parsed->encoded_host().empty() || is_ip(*parsed) ||
      !host_inside(host_text(*parsed), hosts)) {
    return std::unexpected(DownloadError::fetch("refusing URL outside the update hosts: " + loggable_url(*parsed)));
  }
  if (has_credentials(*parsed)) return std::unexpected(DownloadError::fetch("refusing URL with credentials"));
  return {};
}

std::string loggable_url(const urls::url_view& url) {
  const std::string scheme = protocol::ascii_lower(url.scheme());
  std::string out = scheme + "://";
  if (url.has_authority()) out += host_text(url);
  if (url.has_port()) {
    const auto port = url.port();
    const bool default_port = (scheme == "https" && port == "443") || (scheme == "http" && port == "80");
    if (!port.empty() && !default_port) {
      // Appended in two steps, not as `":" + std::string(port)`: the same false -Wrestrict.
      out += ':';
      out += std::string(port);
    }
  }
  std::string_view path = url.encoded_path();
  if (path.empty() || path.front() != '/') {
    out += "/";
    return out;
  }
  path.remove_prefix(1);
  bool masked = false;
  while (true) {
    const auto slash = path.find('/');
    const auto piece = path.substr(0, slash);
    out += "/";
    out += masked ? std::string_view("<token>") : piece;
    if (piece == "files") masked = true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::expected<void, std::string> redirect_decision(bool dev_loopback, std::span<const std::string> requested,
                                                   std::string_view next, const UpdateHosts& hosts) {
  if (requested.size() >= 5) return std::unexpected(std::string("too many redirects"));
  if (check_url_policy(dev_loopback, next, hosts)) return {};
  return std::unexpected(std::string("redirect outside the update hosts"));
}

}  // namespace scrivanta::update_orchestrator::drafting_offline
