#pragma once
// The one shared cloud client: the checked configuration, the HTTP clients for API requests and
// for the proxy (which follows no redirect), the token store with its keychain thread, the
// refresh lock, the capability cache and the capability probe every caller joins. Created once at
// start-up and shared.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scrivanta/parcelon_client/capability_cache.hpp"
#include "scrivanta/parcelon_client/config.hpp"
#include "scrivanta/parcelon_client/error.hpp"
#include "scrivanta/parcelon_client/token_store.hpp"
#include "scrivanta/platform/http/client.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/joined_attempt.hpp"
#include "scrivanta/runtime/mutex.hpp"

namespace scrivanta::parcelon_client {

// Answer bodies are read up to this many bytes.
inline constexpr std::uint64_t kBodyCap = 1048576;
inline constexpr unsigned kMaxRedirects = 10;
// How long a failed capability probe answers the probes after it: long enough that a cloud which
// does not answer costs one wait, not one per caller; short enough that a cloud back online is
// seen at the next try.
inline constexpr std::chrono::seconds kCapabilityFailureKept{5};

// What tests (and only tests) change: the clock every wait runs on, and trust anchors for a
// loopback TLS stand-in (verification stays on).
struct ClientSettings {
  runtime::Clock* clock = nullptr;  // null: the real monotonic clock
  std::filesystem::path ca_file{};
  token_store::KeychainStart keychain_start = token_store::KeychainStart::now;
};

enum class HttpUse {
  Api,    // follows up to kMaxRedirects redirects, each judged by the loopback-or-TLS rule
  Proxy,  // follows none: a 3xx answer reaches the caller as it is
};

class ParcelonClient {
 public:
  using CapabilityProbe = runtime::JoinedAttempt<std::expected<CapabilitySet, Error>>;

  // Checks the configuration again (a refused value is logged and replaced) and starts the
  // keychain thread with `backend`. Never fails.
  static std::shared_ptr<ParcelonClient> create(ParcelonConfig config,
                                                std::unique_ptr<token_store::KeychainBackend> backend,
                                                ClientSettings settings = {});
  // The configuration from the environment and a fresh keyring backend.
  static std::shared_ptr<ParcelonClient> from_env(ClientSettings settings = {});

  const std::string& api_base() const { return config_.api_base; }
  const std::string& worker_base() const { return config_.worker_base; }
  const std::string& client_id() const { return config_.client_id; }
  const ParcelonConfig& config() const { return config_; }

  token_store::TokenStore& token_store() { return token_store_; }
  const token_store::TokenStore& token_store() const { return token_store_; }
  runtime::Clock& clock() const { return *clock_; }
  runtime::AsyncMutex& refresh_lock() { return refresh_lock_; }
  CapabilityCache& capabilities() { return capabilities_; }
  // The capability probe in flight, which every caller of capabilities::fetch_capabilities joins.
  CapabilityProbe& capability_probe() { return capability_probe_; }

  // The API base followed by `path`, with this client's limits: 30 s per request, 10 s to
  // connect, bodies cut at kBodyCap; every request counts as carrying a credential.
  platform::http::Request request(platform::http::Method method, std::string_view path, HttpUse use) const;
  // Sends on the client for `use`; an HTTP client that could not be built fails every request.
  boost::asio::awaitable<std::expected<platform::http::Response, platform::http::HttpError>> send(
      platform::http::Request request, HttpUse use) const;

 private:
  ParcelonClient(ParcelonConfig config, token_store::TokenStore store, runtime::Clock& clock)
      : config_(std::move(config)), token_store_(std::move(store)), clock_(&clock) {}

  ParcelonConfig config_;
  token_store::TokenStore token_store_;
  runtime::Clock* clock_;
  std::optional<platform::http::Client> http_;
  std::optional<platform::http::Client> proxy_http_;
  runtime::AsyncMutex refresh_lock_;
  CapabilityCache capabilities_;
  CapabilityProbe capability_probe_{*clock_, kCapabilityFailureKept};
};

}  // namespace scrivanta::parcelon_client
