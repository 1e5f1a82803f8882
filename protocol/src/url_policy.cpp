#include "scrivanta/protocol/url_policy.hpp"

#include "scrivanta/protocol/utf8.hpp"

#include <algorithm>
#include <array>

#include "scrivanta/protocol/url_parse.hpp"

namespace scrivanta::protocol {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_control(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7F;
}

bool scheme_in(std::string_view url, std::initializer_list<std::string_view> schemes) {
  const auto scheme = url_scheme(url);
  if (!scheme) return false;
  return std::find(schemes.begin(), schemes.end(), *scheme) != schemes.end();
}

}  // namespace

std::optional<std::string> url_scheme(std::string_view url) {
  // Browsers skip these before the scheme, so a policy that did not would be fooled by them.
  std::size_t start = 0;
  while (start < url.size() && (url[start] == ' ' || is_ascii_control(url[start]))) ++start;
  url.remove_prefix(start);
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const auto candidate = url.substr(0, colon);
  if (!is_ascii_letter(candidate[0])) return std::nullopt;
  for (char c : candidate.substr(1)) {
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  std::string scheme(candidate);
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return scheme;
}

bool is_unsafe_scheme(std::string_view url) { return scheme_in(url, {"javascript", "vbscript", "data"}); }

bool is_trusted_scheme(std::string_view url) {
  return scheme_in(url, {"http", "https", "mailto", "nordelle", "scrivanta-plexo"});
}

bool scheme_needs_confirmation(std::string_view url) { return scheme_in(url, {"file", "chrome", "ssh", "smb"}); }

bool is_well_formed_launch_url(std::string_view url) {
  if (!url.empty() && url.front() == '-') return false;
  return std::none_of(url.begin(), url.end(), is_ascii_control);
}

UrlLaunchVerdict launch_url_verdict(std::string_view url, bool confirmed_unsafe_scheme) {
  if (is_unsafe_scheme(url)) return UrlLaunchVerdict::NeverLaunchable;
  if (!is_well_formed_launch_url(url)) return UrlLaunchVerdict::Malformed;
  if (is_trusted_scheme(url) || confirmed_unsafe_scheme) return UrlLaunchVerdict::Open;
  return UrlLaunchVerdict::NeedsConfirmation;
}

bool is_acceptable_launch_target(std::string_view target) { return !target.empty() && target.front() != '-'; }

bool is_desktop_id(std::string_view target) {
  if (!is_acceptable_launch_target(target)) return false;
  return std::all_of(target.begin(), target.end(), [](char c) {
    return is_ascii_letter(c) || is_ascii_digit(c) || c == '.' || c == '_' || c == '-';
  });
}

bool has_loopback_host(std::string_view url) {
  const auto parsed = parse_url(url);
  return parsed && has_loopback_host(parsed->authority());
}

bool has_loopback_host(const boost::urls::authority_view& authority) {
  switch (authority.host_type()) {
    case boost::urls::host_type::ipv4: return authority.host_ipv4_address() == boost::urls::ipv4_address::loopback();
    case boost::urls::host_type::ipv6: return authority.host_ipv6_address() == boost::urls::ipv6_address::loopback();
    case boost::urls::host_type::name: {
      // The encoded form: a name that needs decoding first is not one a plain reader agrees on.
      const std::string_view name = authority.encoded_host();
      static constexpr std::string_view kLocalhost = "localhost";
      if (name.size() != kLocalhost.size()) return false;
      for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kLocalhost[i]) return false;
      }
      return true;
    }
    default: return false;
  }
}

CredentialRoute credential_route(std::string_view url) {
  const auto parsed = parse_url(url);
  if (!parsed || !parsed->has_authority()) return CredentialRoute::Refused;
  using boost::urls::scheme;
  const scheme id = parsed->scheme_id();  // known schemes in any letter case
  if (id == scheme::https || id == scheme::wss) {
    return parsed->encoded_host().empty() ? CredentialRoute::Refused : CredentialRoute::Tls;
  }
  if ((id == scheme::http || id == scheme::ws) && has_loopback_host(url)) return CredentialRoute::Loopback;
  return CredentialRoute::Refused;
}

namespace {

bool is_loopback_ipv4_text(std::string_view host) {
  int parts = 0;
  int first = -1;
  std::size_t at = 0;
  while (true) {
    std::size_t digits = 0;
    int value = 0;
    while (at < host.size() && is_ascii_digit(host[at]) && digits < 4) {
      value = value * 10 + (host[at] - '0');
      ++at;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    if (first < 0) first = value;
    ++parts;
    if (at == host.size()) break;
    if (host[at] != '.' || parts == 4) return false;
    ++at;
  }
  return parts == 4 && first == 127;
}

}  // namespace

bool is_loopback_host_text(std::string_view host) {
  if (host == "::1" || host == "[::1]") return true;
  if (ascii_equal_ignoring_case(host, "localhost")) return true;
  return is_loopback_ipv4_text(host);
}

CredentialRoute credential_route_of(std::string_view scheme, std::string_view host) {
  if (host.empty()) return CredentialRoute::Refused;
  if (ascii_equal_ignoring_case(scheme, "https") || ascii_equal_ignoring_case(scheme, "wss"))
    return CredentialRoute::Tls;
  if ((ascii_equal_ignoring_case(scheme, "http") || ascii_equal_ignoring_case(scheme, "ws")) &&
      is_loopback_host_text(host)) {
    return CredentialRoute::Loopback;
  }
  return CredentialRoute::Refused;
}

}  // namespace scrivanta::protocol
