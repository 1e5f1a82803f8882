#include "scrivanta/ipc_server/firmware/manifest_source.hpp"

#include <fmt/format.h>

#include "scrivanta/ipc_server/rpc_errors.hpp"
#include "scrivanta/protocol/diagnostic.hpp"
#include "scrivanta/runtime/task.hpp"

namespace scrivanta::ipc_server::firmware {

namespace asio = boost::asio;
namespace http = platform::http;
using update_orchestrator::manifest::UpdateManifest;

inline constexpr std::int32_t kRefusedByCaller = -32010;
inline constexpr unsigned kManifestRedirects =
    static_cast<unsigned>(update_orchestrator::download::kMaxRequestedInChain);

std::string_view family_path_text(protocol::DeviceFamily family) {
  if (family == protocol::DeviceFamily::dorvik_pad) return "dorvik";
  return protocol::name_of(family);
}

std::expected<std::shared_ptr<HttpManifestSource>, std::string> HttpManifestSource::create(
    std::string base, HttpManifestSourceOptions options) {
  auto client = http::Client::create(std::move(options.client));
  if (!client) return std::unexpected(client.error().display());
  return std::shared_ptr<HttpManifestSource>(
      new HttpManifestSource(std::move(base), std::move(options.update_domain), std::move(*client)));
}

std::string HttpManifestSource::url_for(std::string_view family, std::string_view channel) const {
  std::string_view base = base_;
  while (base.ends_with('/')) base.remove_suffix(1);
  return fmt::format("{}/{}/{}/manifest.json", base, family, channel);
}

asio::awaitable<ManifestFetch> HttpManifestSource::fetch(std::string family, std::string channel) {
  std::string url = url_for(family, channel);
  std::shared_ptr<runtime::JoinedAttempt<ManifestFetch>> attempt;
  {
    std::lock_guard lock(mutex_);
    auto& entry = attempts_[url];
    if (!entry)
      entry = std::make_shared<runtime::JoinedAttempt<ManifestFetch>>(runtime::steady_clock(), kManifestFailureKept);
    attempt = entry;
  }
  // Named, and moved in: GCC 12 destroys a temporary inside a co_await expression twice.
  auto start = [this, url = std::move(url)] { return fetch_once(url); };
  auto failed = [](const ManifestFetch& fetched) { return std::holds_alternative<ManifestFailed>(fetched); };
  co_return co_await attempt->run(std::move(start), std::move(failed));
}

asio::awaitable<ManifestFetch> HttpManifestSource::fetch_once(std::string url) const {
  http::Request request;
  request.method = http::Method::Get;
  request.url = url;
  // The whole fetch is bounded by its caller; the client's own limits stay as a backstop.
  request.body_limit = kManifestBodyLimit;
  request.truncate_at_limit = true;
  request.max_redirects = kManifestRedirects;
  request.redirect_hook = [domain = update_domain_](std::span<const std::string> requested,
                                                    std::string_view target) -> std::expected<void, std::string> {
    return update_orchestrator::download::redirect_policy(requested, target, domain);
  };
  auto response = co_await client_.fetch(std::move(request));
  if (!response) co_return ManifestFailed{fmt::format("GET {}: {}", url, response.error().display())};
  if (response->status == 404) co_return ManifestNotFound{fmt::format("GET {}: 404", url)};
  if (response->status < 200 || response->status > 299) {
    co_return ManifestFailed{fmt::format("GET {}: HTTP status {}", url, response->status)};
  }
  co_return ManifestBytes{std::move(response->body)};
}

asio::awaitable<ManifestAnswer> fetch_channel_manifest(
    std::shared_ptr<ManifestSource> source, std::shared_ptr<const update_orchestrator::signing::Keyring> keyring,
    protocol::DeviceFamily family, protocol::UpdateChannel channel, runtime::Clock& clock) {
  using dispatcher::kInternalError;
  using dispatcher::rpc_error;
  std::string family_text(family_path_text(family));
  std::string channel_text(protocol::name_of(channel));
  auto pending = source->fetch(std::move(family_text), std::move(channel_text));
  auto fetched = co_await runtime::timeout(clock, kManifestFetchLimit, std::move(pending));
  if (!fetched) co_return std::unexpected(rpc_error(kInternalError, "manifest load: no answer within 20s"));
  if (auto* failed = std::get_if<ManifestFailed>(&*fetched)) {
    co_return std::unexpected(rpc_error(kInternalError, "manifest load: " + failed->text));
  }
  if (std::holds_alternative<ManifestNotFound>(*fetched)) co_return std::nullopt;
  const std::string& bytes = std::get<ManifestBytes>(*fetched).bytes;
  auto manifest = UpdateManifest::parse_and_verify(bytes, *keyring);
  if (!manifest)
    co_return std::unexpected(rpc_error(kRefusedByCaller, "manifest verify: " + manifest.error().display()));
  if (manifest->device_family != family) {
    co_return std::unexpected(rpc_error(
        kRefusedByCaller, fmt::format("manifest device_family {} does not match requested {}",
                                      protocol::diag::name(manifest->device_family), protocol::diag::name(family))));
  }
  if (manifest->channel != channel) {
    co_return std::unexpected(rpc_error(
        kRefusedByCaller, fmt::format("manifest channel {} does not match requested {}",
                                      protocol::diag::name(manifest->channel), protocol::diag::name(channel))));
  }
  co_return std::move(*manifest);
}

}  // namespace scrivanta::ipc_server::firmware
