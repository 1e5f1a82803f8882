#include "scrivanta/parcelon_client/config.hpp"

#include <cstdlib>
#include <optional>

#include "scrivanta/platform/http/url.hpp"
#include "scrivanta/platform/log/log_event.hpp"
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

}  // namespace

std::expected<void, std::string> check_base_url(std::string_view url) {
  // The built-in worker base passes as it stands, as the built-in API base does.
  if (url == config::kDefaultWorkerBase) return {};
  return platform::http::check_base_url(url);
}

namespace config {

std::string default_worker_base(std::string_view api_base) {
  if (api_base == kDefaultApiBase) return std::string(kDefaultWorkerBase);
  return std::string(api_base);
}

ParcelonConfig ParcelonConfig::from_env() {
  ParcelonConfig config;
  auto api = platform::http::web_api_base();
  config.api_base = std::move(api.base);
  if (api.refused) {
    platform::log_event(platform::LogLevel::Warn, kConfigTarget,
                        "ignoring SCRIVANTA_PARCELON_API_BASE — falling back to production default",
                        {{"api_base", api.refused->value}, {"reason", api.refused->reason}});
  }
  std::optional<std::string> worker;
  if (auto given = platform::http::base_variable(kWorkerBaseVariable)) {
    if (auto accepted = platform::http::accepted_base(*given)) {
      worker = std::move(accepted->base);
    } else {
      platform::log_event(platform::LogLevel::Warn, kConfigTarget,
                          "ignoring SCRIVANTA_PARCELON_WORKER_BASE — using the default",
                          {{"worker_base", platform::http::shown_url(*given)}, {"reason", accepted.error()}});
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
