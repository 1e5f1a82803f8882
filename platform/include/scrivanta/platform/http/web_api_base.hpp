#pragma once
// The cloud web API's base address: one setting, read by the service's cloud client and by the
// desktop application (which hands its origin to the front-end and admits it in the pages' HTTP
// scope), so the service's requests and the front-end's own direct requests meet the same server.
//
//   auto setting = web_api_base();          // the variable's base, or the default
//   if (setting.refused) log the refused value and reason; use setting.base either way

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace scrivanta::platform::http {

inline constexpr std::string_view kDefaultWebApiBase = "https://api.parcelon.app";
inline constexpr std::string_view kWebApiBaseVariable = "SCRIVANTA_PARCELON_API_BASE";

// Accepts an http(s) base whose host, as the HTTP client parses it, may carry a bearer token:
// https to any host, plain http only to loopback (127.0.0.0/8, ::1, localhost). User information
// is ignored for the decision (and never sent). The reason names the base without anything that
// may be user information (shown_url). A base with a query or a fragment is refused.
std::expected<void, std::string> check_base_url(std::string_view url);

// A base check_base_url accepts, in the one spelling both programs and their pages use: the
// origin as protocol::web_origin writes it (so 0x7f.0.0.1, 2130706433 and a port with leading
// zeros name 127.0.0.1 and the port alike for every reader), then the path without trailing
// slashes. User information is dropped: it would be sent and
// logged with every request, and the pages could not carry it. A host the pages cannot spell the
// same way (an IPv6 zone, a name that is not ASCII) is refused.
struct AcceptedBase {
  std::string base;    // never ends with "/"
  std::string origin;  // scheme://host[:port] of the base
};
std::expected<AcceptedBase, std::string> accepted_base(std::string_view url);

// A base address from the environment variable `name`: trailing slashes and user information cut
// (user information would be sent and logged with every request). None when the variable is unset
// or not valid Unicode.
std::optional<std::string> base_variable(std::string_view name);

struct WebApiBase {
  std::string base;    // never ends with "/"
  std::string origin;  // the base's origin: what the pages are given and the shell's scope admits
  struct Refused {
    std::string value, reason;
  };
  std::optional<Refused> refused;  // the variable's value the check refused, as shown_url shows it
                                   // (the default is used)
};

// The setting, read at every call: the variable's base as accepted_base writes it when it is
// accepted, else the default.
WebApiBase web_api_base();

}  // namespace scrivanta::platform::http
