#pragma once
// URLs as the outbound client's connecting library reads them. Every decision the client takes on
// a URL (where a credential may travel, whether a base names a host) reads this parse, and the
// client connects to the very same parse, so a check and the connection can never disagree on
// the host (as a byte scan and a parser do on "http://evil.example\@127.0.0.1/").

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "scrivanta/protocol/url_policy.hpp"

namespace scrivanta::platform::http {

struct ParsedUrl {
  std::string scheme;               // lower case
  std::string host;                 // as the library answers it: an IPv6 address in brackets
  std::optional<std::string> port;  // when the URL names one
  bool has_user_info = false;       // a user name or password before the host
};

// Parses an absolute URL with libcurl's URL API (no scheme guessed). A failure carries the
// library's description ("No host part in the URL", "Malformed input to a URL function"), or why
// the library could not be loaded.
std::expected<ParsedUrl, std::string> parse_url(std::string_view text);

// The parts of an absolute URL that name where it leads, as the library answers them (none of
// them decoded); a part the URL does not have is empty.
struct UrlParts {
  std::string scheme, host, zone_id, port, path;
};
std::expected<UrlParts, std::string> url_parts(std::string_view text);

// The loopback-or-TLS decision on the library's parse; Refused for a URL that does not parse.
protocol::CredentialRoute credential_route(std::string_view url);

// `reference` (absolute, or relative to `base`) resolved the way libcurl follows a Location.
std::expected<std::string, std::string> resolve_reference(std::string_view base, std::string_view reference);

// The text with any user information ("user:pass@") cut from its authority, so it is neither
// sent nor logged. The authority starts after the scheme's ":" and every "/" or "\" that follows
// it, as lenient parsers read "http:///user:pass@host" too. The rest of the text is kept byte for
// byte.
std::string without_user_info(std::string_view url);

// The text as it may be shown or logged: the user information of its authority cut, everything
// from the authority's start through the authority's last "@". An "@" in the path, query or
// fragment stays where it is ("https://host/users/@me"). A password may hold an unencoded "/",
// "?" or "#", which ends the authority for a parser ("https://user:pa/ss@host") though not for
// the one who wrote it: where the text before the first of them reads as a name, a ":" and what
// is no port, everything through the next "@" is cut too. Otherwise the text is kept byte for
// byte.
std::string shown_url(std::string_view url);

}  // namespace scrivanta::platform::http
