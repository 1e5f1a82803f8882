#pragma once
// The cloud client's configuration: the API base, the worker base and the OAuth client id, taken
// from the environment with safe fallbacks, and the checks that keep bearer tokens off cleartext
// connections to other machines and keep outside values out of API paths.

#include <expected>
#include <string>
#include <string_view>

#include "scrivanta/parcelon_client/error.hpp"
#include "scrivanta/platform/http/web_api_base.hpp"

namespace scrivanta::parcelon_client {

namespace config {

// The API base is the web API setting the desktop application reads as well.
inline constexpr std::string_view kDefaultApiBase = platform::http::kDefaultWebApiBase;
inline constexpr std::string_view kDefaultWorkerBase = "https://workers.parcelon.app";
inline constexpr std::string_view kDefaultClientId = "scrivanta-plexo";

inline constexpr std::string_view kApiBaseVariable = platform::http::kWebApiBaseVariable;
inline constexpr std::string_view kWorkerBaseVariable = "SCRIVANTA_PARCELON_WORKER_BASE";
inline constexpr std::string_view kClientIdVariable = "SCRIVANTA_PARCELON_CLIENT_ID";

struct ParcelonConfig {
  std::string api_base;     // never ends with "/"
  std::string worker_base;  // never ends with "/"
  std::string client_id;

  // Reads the three variables once; never fails (refused values are logged and replaced).
  static ParcelonConfig from_env();
  friend bool operator==(const ParcelonConfig&, const ParcelonConfig&) = default;
};

// The worker base when none is configured: the default worker base for the default API base,
// otherwise the API base itself.
std::string default_worker_base(std::string_view api_base);

}  // namespace config

using config::ParcelonConfig;

// The web API setting's check (platform::http::check_base_url), for the worker base as well:
// https to any host, plain http only to loopback.
std::expected<void, std::string> check_base_url(std::string_view url);

// A value placed into an API path: 1 to 128 ASCII letters, digits, "-" or "_"; else Decode
// "invalid {what} for API path: {value} (expected an alphanumeric/-/_ token)".
std::expected<void, Error> check_path_token(std::string_view value, std::string_view what);

}  // namespace scrivanta::parcelon_client
