#pragma once

// The one policy for the URLs and application targets that launcher actions carry, and the one
// decision on where a credential may travel. Keymap validation applies the launch rules when a
// keymap is accepted; the launcher consults them again before it starts anything.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/authority_view.hpp>

namespace scrivanta::protocol {

// The URL's scheme in ASCII lower case: after skipping leading ASCII white space and control
// characters, the text before the first ":", when it is an ASCII letter followed by letters,
// digits, "+", "-" or "."; none otherwise.
std::optional<std::string> url_scheme(std::string_view url);

// "javascript", "vbscript", "data": never launched, even when confirmed.
bool is_unsafe_scheme(std::string_view url);
// "http", "https", "mailto", "nordelle", "scrivanta-plexo": opened without confirmation.
bool is_trusted_scheme(std::string_view url);
// "file", "chrome", "ssh", "smb": a keymap binding them must carry its own confirmation.
bool scheme_needs_confirmation(std::string_view url);

// A URL that can be handed to a launcher as one argument: no ASCII control character anywhere
// (tab included, so "java\tscript:" cannot pass for a text without a scheme) and no leading "-"
// that a program would take for an option.
bool is_well_formed_launch_url(std::string_view url);

enum class UrlLaunchVerdict {
  Open,               // open it
  NeverLaunchable,    // unsafe scheme
  NeedsConfirmation,  // untrusted scheme (or none) and the binding did not confirm it
  Malformed,          // control characters or a leading "-"
};

// What the launcher does with a launcher-url action: never an unsafe scheme, never a malformed
// URL; a trusted scheme opens; anything else only with the binding's confirmation.
UrlLaunchVerdict launch_url_verdict(std::string_view url, bool confirmed_unsafe_scheme);

// A target a keymap may hold for a launcher-app action: not empty and not starting with "-".
bool is_acceptable_launch_target(std::string_view target);
// A desktop id as the launcher passes it on: [A-Za-z0-9._-]+, not starting with "-".
bool is_desktop_id(std::string_view target);

// True when the URL parses (see parse_url) and its host is the IPv4 address 127.0.0.1, the IPv6
// address ::1 or the name localhost in any letter case. Decided on the parsed host, so
// "127.0.0.1.example.com", "127.0.0.1@example.com" and a host in the query or path are not
// loopback; neither are other spellings a resolver might still take for this machine (127.1,
// 0x7f.0.0.1, ::ffff:127.0.0.1, "localhost.", a percent-encoded name).
bool has_loopback_host(std::string_view url);
// The same decision on an authority already taken apart (the "host[:port]" of a Host header, say).
bool has_loopback_host(const boost::urls::authority_view& authority);

// How a credential (a discovery token, a bearer token, a report key) would travel to a URL.
enum class CredentialRoute {
  Tls,       // https or wss: any host
  Loopback,  // http or ws to a loopback host (has_loopback_host)
  Refused,   // plain text to another host, another scheme, or a URL that does not parse
};

// The one loopback-or-TLS decision every sender of a credential takes on the parsed URL.
CredentialRoute credential_route(std::string_view url);
inline bool may_carry_credentials(std::string_view url) { return credential_route(url) != CredentialRoute::Refused; }

// The same decision on a URL another parser has already taken apart, for a sender whose
// connecting library parses the URL itself: the decision must read that library's own parse,
// so the host judged is the host connected to. `host` is the parsed host as text (an IPv6
// address in brackets or not); loopback is the name localhost in any letter case, ::1, and any
// dotted-decimal IPv4 address of 127.0.0.0/8 (four decimal parts of 0 to 255).
bool is_loopback_host_text(std::string_view host);
CredentialRoute credential_route_of(std::string_view scheme, std::string_view host);

// The origin of an http(s) address in the one spelling every reader of it agrees on: a web page's
// URL parser, the HTTP client's and the URI grammar. The parts come from a parser that has taken
// the address apart; what another reader could spell or place differently is read the way a
// web page reads it, or refused:
// - the scheme in lower case, only http and https;
// - an IPv4 address in any form a web page accepts (1 to 4 parts, each decimal, octal with a
//   leading "0" or hexadecimal with "0x": 0x7f.0.0.1, 2130706433, 0177.1) in dotted decimal; a
//   name whose last label is a number but that is no such address is refused;
// - an IPv6 address in brackets, compressed the way a web page serialises it (::ffff:7f00:1, not
//   ::ffff:127.0.0.1); a zone ("%25eth0") is refused: a web page has no way to name one;
// - a name in ASCII lower case of letters, digits, "-", ".", "_" and "~"; anything else (other
//   characters, a name that is not ASCII) is refused, and so is a name with an "xn--" label that
//   a web page cannot decode (is_page_readable_name), with a refusal of its own: such a name is
//   ASCII, but no valid international name;
// - the port without leading zeros, left out when it is the scheme's default, refused above 65535.
struct WebOriginParts {
  std::string_view scheme;
  std::string_view host;     // an IPv6 address in brackets
  std::string_view zone_id;  // empty when the parser found none
  std::string_view port;     // empty when the address names none
};
struct WebOrigin {
  std::string scheme;  // "http" or "https"
  std::string host;    // dotted decimal, "[v6]" or a lower-case name
  std::string port;    // empty for the scheme's default port
  std::string text() const { return scheme + "://" + host + (port.empty() ? "" : ":" + port); }
};
enum class WebOriginRefusal { Scheme, NoHost, ZoneId, Host, InternationalName, Port };
std::expected<WebOrigin, WebOriginRefusal> web_origin(const WebOriginParts& parts);

}  // namespace scrivanta::protocol
