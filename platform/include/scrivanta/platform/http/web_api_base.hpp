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
// is ignored for the decision (and never sent). The reason names the base without it.
std::expected<void, std::string> check_base_url(std::string_view url);

// A base address from the environment variable `name`: trailing slashes and user information cut
// (user information would be sent and logged with every request). None when the variable is unset
// or not valid Unicode.
std::optional<std::string> base_variable(std::string_view name);

struct WebApiBase {
  std::string base;  // never ends with "/"
  struct Refused {
    std::string value, reason;
  };
  std::optional<Refused> refused;  // the variable's value the check refused (the default is used)
};

// The setting, read at every call: the variable's base when check_base_url accepts it, else the
// default.
WebApiBase web_api_base();

}  // namespace scrivanta::platform::http
