#include "scrivanta/parcelon_client/config.hpp"

#include <cstdlib>
#include <optional>

#include "scrivanta/platform/http/url.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/protocol/url_policy.hpp"
#include "scrivanta/protocol/utf8.hpp"

namespace scrivanta::parcelon_client {

namespace {

constexpr std::string_view kConfigTarget = "scrivanta_parcelon_client::config";

std::optional<std::string> variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  std::string text(value);
  if (protocol::validate_utf8(text)) return std::nullopt;  // not valid Unicode: as if unset
  return text;
}

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

std::expected<void, std::string> check_base_url(std::string_view url) {
  // The built-in bases are https:// with a host, so they pass as they stand: a service that never
  // goes online then never loads the HTTP library just to read them back.
  if (url == config::kDefaultApiBase || url == config::kDefaultWorkerBase) return {};
  const std::string shown = platform::http::without_user_info(url);
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return std::unexpected("api_base must be http(s):// (got " + shown + ")");
  }
  auto parsed = platform::http::parse_url(url);
  if (!parsed || parsed->host.empty()) return std::unexpected("api_base has no host (got " + shown + ")");
  const std::string host = protocol::ascii_lower(parsed->host);
  if (parsed->scheme == "https") return {};
  if (protocol::credential_route_of(parsed->scheme, host) == protocol::CredentialRoute::Loopback) return {};
  return std::unexpected("refusing cleartext http:// to non-loopback host " + host +
                         " — bearer tokens would be exfiltrated");
}

namespace config {

std::string default_worker_base(std::string_view api_base) {
  if (api_base == kDefaultApiBase) return std::string(kDefaultWorkerBase);
  return std::string(api_base);
}

ParcelonConfig ParcelonConfig::from_env() {
  ParcelonConfig config;
  config.api_base = std::string(kDefaultApiBase);
  if (auto given = variable(kApiBaseVariable)) {
    // User information is never kept: it would be sent and logged with every request.
    std::string base = platform::http::without_user_info(without_trailing_slashes(std::move(*given)));
    if (auto checked = check_base_url(base)) {
      config.api_base = std::move(base);
    } else {
      platform::log_event(platform::LogLevel::Warn, kConfigTarget,
                          "ignoring SCRIVANTA_PARCELON_API_BASE — falling back to production default",
                          {{"api_base", base}, {"reason", checked.error()}});
    }
  }
  std::optional<std::string> worker;
  if (auto given = variable(kWorkerBaseVariable)) {
    std::string base = platform::http::without_user_info(without_trailing_slashes(std::move(*given)));
    if (auto checked = check_base_url(base)) {
      worker = std::move(base);
    } else {
      platform::log_event(platform::LogLevel::Warn, kConfigTarget,
                          "ignoring SCRIVANTA_PARCELON_WORKER_BASE — using the default",
                          {{"worker_base", base}, {"reason", checked.error()}});
    }
  }
  config.worker_base = worker ? std::move(*worker) : default_worker_base(config.api_base);
  config.client_id = variable(kClientIdVariable).value_or(std::string(kDefaultClientId));
  return config;
}

}  // namespace config

std::expected<void, Error> check_path_token(std::string_view value, std::string_view what) {
  bool fine = !value.empty() && value.size() <= 128;
  for (char c : value) {
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) fine = false;
  }
  if (fine) return {};
  return std::unexpected(Error{Error::Decode{"invalid " + std::string(what) + " for API path: " + std::string(value) +
                                             " (expected an alphanumeric/-/_ token)"}});
}

}  // namespace scrivanta::parcelon_client
