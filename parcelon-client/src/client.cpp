/*
 * Sets up the cloud client from its configuration and sends its HTTP requests. create settles the
 * base URLs first, then starts the token store and builds two HTTP clients from the same options.
 * request fills in the limits of a call and send picks the client; callers pass the same HttpUse
 * to both, as the redirect limit is set in one and the client chosen in the other.
 */
#include "scrivanta/parcelon_client/client.hpp"

#include "scrivanta/platform/http/url.hpp"
#include "scrivanta/platform/log/log_event.hpp"

namespace scrivanta::parcelon_client {

namespace {

constexpr std::string_view kTarget = "scrivanta_parcelon_client";

using platform::log_event;
using platform::LogLevel;
namespace http = platform::http;

// Gives nullopt when even a client with default options cannot be created. create stores that as
// it is, so construction goes on and the failure shows up in send.
std::optional<http::Client> build(const http::ClientOptions& options, std::string_view what) {
  auto client = http::Client::create(options);
  if (client) return std::move(*client);
  log_event(LogLevel::Warn, kTarget, std::string(what) + " builder failed — using a fallback with a time-out",
            {{"error", client.error().display()}});
  client = http::Client::create(options);
  if (client) return std::move(*client);
  log_event(LogLevel::Error, kTarget, std::string(what) + " fallback builder also failed — using a default client",
            {{"error", client.error().display()}});
  client = http::Client::create();
  if (client) return std::move(*client);
  return std::nullopt;
}

}  // namespace

std::shared_ptr<ParcelonClient> ParcelonClient::create(ParcelonConfig config,
                                                       std::unique_ptr<token_store::KeychainBackend> backend,
                                                       ClientSettings settings) {
  // The worker base is checked first because it may fall back to an api_base not yet checked. If
  // that one is refused too, the next step replaces both, so the fallback never outlives a refused
  // api_base. A worker base that passed is replaced as well then, which keeps the two on the same
  // deployment.
  if (auto worker = check_base_url(config.worker_base); !worker) {
    log_event(LogLevel::Error, kTarget, "refusing insecure Parcelon worker_base — using the api_base",
              {{"worker_base", platform::http::shown_url(config.worker_base)}, {"reason", worker.error()}});
    config.worker_base = config.api_base;
  }
  if (auto api = check_base_url(config.api_base); !api) {
    log_event(LogLevel::Error, kTarget, "refusing insecure Parcelon api_base — overriding with production default",
              {{"api_base", platform::http::shown_url(config.api_base)}, {"reason", api.error()}});
    config.api_base = std::string(config::kDefaultApiBase);
    config.worker_base = std::string(config::kDefaultWorkerBase);
  }
  runtime::Clock& clock = settings.clock ? *settings.clock : runtime::steady_clock();
  std::shared_ptr<ParcelonClient> client(new ParcelonClient(
      std::move(config), token_store::TokenStore::spawn_keychain_thread(std::move(backend), settings.keychain_start),
      clock));
  const http::ClientOptions options{.user_agent = "scrivanta-plexod", .ca_file = settings.ca_file};
  client->http_ = build(options, "the Parcelon HTTP client");
  client->proxy_http_ = build(options, "the Parcelon proxy HTTP client");
  return client;
}

std::shared_ptr<ParcelonClient> ParcelonClient::from_env(ClientSettings settings) {
  return create(ParcelonConfig::from_env(), std::make_unique<token_store::KeyringBackend>(), std::move(settings));
}

// `path` is appended to the base unchanged, so it has to bring its own leading slash.
http::Request ParcelonClient::request(http::Method method, std::string_view path, HttpUse use) const {
  http::Request request{.method = method, .url = config_.api_base + std::string(path)};
  request.credentials = http::Credentials::Carried;
  request.body_limit = kBodyCap;
  // A body over the cap arrives cut instead of failing the request, so readers must expect
  // incomplete text.
  request.truncate_at_limit = true;
  // Outside HttpUse::Api no redirect is followed.
  request.max_redirects = use == HttpUse::Api ? kMaxRedirects : 0;
  request.connect_timeout = std::chrono::seconds(10);
  request.total_timeout = std::chrono::seconds(30);
  request.stall_timeout = std::chrono::seconds(0);
  return request;
}

boost::asio::awaitable<std::expected<http::Response, http::HttpError>> ParcelonClient::send(http::Request request,
                                                                                            HttpUse use) const {
  const auto& client = use == HttpUse::Api ? http_ : proxy_http_;
  if (!client) {
    // Reported like a failed transfer, so callers need no separate case for a client that was
    // never built.
    co_return std::unexpected(http::HttpError{http::HttpError::Kind::Transfer, "no HTTP client could be built"});
  }
  co_return co_await client->fetch(std::move(request));
}

}  // namespace scrivanta::parcelon_client
