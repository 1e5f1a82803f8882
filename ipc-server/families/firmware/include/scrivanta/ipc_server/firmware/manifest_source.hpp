#pragma once
// Where a channel's signed update manifest comes from, and its checked fetch.
//
//   auto source = HttpManifestSource::create(kFirmwareServerBase);     // once, at start
//   // A failure passes up (-32603 / -32010); none is answered when nothing is published.
//   SCRIVANTA_CO_TRY(auto manifest, co_await fetch_channel_manifest(source, keyring, family, channel, clock));
//   if (!manifest) ...
//
// The fetch is bounded as a whole (20 s); the verified manifest must name the family and the
// channel that were asked for.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/platform/http/client.hpp"
#include "scrivanta/protocol/enums.hpp"
#include "scrivanta/protocol/jsonrpc.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/joined_attempt.hpp"
#include "scrivanta/update_orchestrator/download.hpp"
#include "scrivanta/update_orchestrator/manifest.hpp"
#include "scrivanta/update_orchestrator/signing.hpp"

namespace scrivanta::ipc_server::firmware {

// The firmware update server's origin, built into the service.
inline constexpr std::string_view kFirmwareServerBase = "https://updates.scrivanta.net";
inline constexpr std::chrono::seconds kManifestFetchLimit{20};
// One byte beyond the manifest reader's limit, so that a longer body is refused as too large by
// the reader instead of being cut to a size that happens to parse.
inline constexpr std::uint64_t kManifestBodyLimit = update_orchestrator::manifest::kMaxManifestBytes + 1;

// The family's folder on the update server: the JSON name, except "dorvik" for dorvik-pad.
std::string_view family_path_text(protocol::DeviceFamily family);

struct ManifestBytes {
  std::string bytes;
};
struct ManifestNotFound {
  std::string text;
};
struct ManifestFailed {
  std::string text;
};
using ManifestFetch = std::variant<ManifestBytes, ManifestNotFound, ManifestFailed>;

class ManifestSource {
 public:
  virtual ~ManifestSource() = default;
  // `family` is the family's path text, `channel` the channel's ("alpha", "beta", "release").
  virtual boost::asio::awaitable<ManifestFetch> fetch(std::string family, std::string channel) = 0;
};

struct HttpManifestSourceOptions {
  // The update domain redirects may lead to (tests name their own).
  std::string update_domain = std::string(update_orchestrator::download::kUpdateDomain);
  platform::http::ClientOptions client{};
};

// How long a failed manifest fetch answers the checks of the same manifest after it.
inline constexpr std::chrono::seconds kManifestFailureKept{5};

// GET <base>/<family>/<channel>/manifest.json with a client of its own. The body is read up to
// one byte past the manifest limit; redirects only follow the firmware redirect rule. Fetches of
// one manifest while one runs wait for that one, and those just after a failed one get its
// failure, so that however many checks come, a server that does not answer is asked once.
class HttpManifestSource final : public ManifestSource {
 public:
  static std::expected<std::shared_ptr<HttpManifestSource>, std::string> create(std::string base,
                                                                                HttpManifestSourceOptions options = {});

  // The URL of one manifest: the base without its trailing "/" characters, then the path.
  std::string url_for(std::string_view family, std::string_view channel) const;

  boost::asio::awaitable<ManifestFetch> fetch(std::string family, std::string channel) override;

 private:
  HttpManifestSource(std::string base, std::string update_domain, platform::http::Client client)
      : base_(std::move(base)), update_domain_(std::move(update_domain)), client_(std::move(client)) {}

  boost::asio::awaitable<ManifestFetch> fetch_once(std::string url) const;

  std::string base_;
  std::string update_domain_;
  platform::http::Client client_;
  std::mutex mutex_;
  // One per manifest URL asked for: three channels of a few families.
  std::map<std::string, std::shared_ptr<runtime::JoinedAttempt<ManifestFetch>>, std::less<>> attempts_;
};

using ManifestAnswer =
    std::expected<std::optional<update_orchestrator::manifest::UpdateManifest>, protocol::JsonRpcError>;

// The verified manifest of `family` on `channel`; none when nothing is published (404); -32603
// "manifest load: ..." when it cannot be had within 20 s, -32010 when it does not verify or names
// another family or channel.
boost::asio::awaitable<ManifestAnswer> fetch_channel_manifest(
    std::shared_ptr<ManifestSource> source, std::shared_ptr<const update_orchestrator::signing::Keyring> keyring,
    protocol::DeviceFamily family, protocol::UpdateChannel channel, runtime::Clock& clock = runtime::steady_clock());

}  // namespace scrivanta::ipc_server::firmware
