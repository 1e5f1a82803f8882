#pragma once
// The updater facility of the desktop application: an updater built from its manifest addresses
// and an acceptance rule for the release version checks the manifest, downloads the release file
// it names (streamed, with each chunk's length and the announced length told to a callback, and a
// size cap that ends the transfer before memory fills), checks the file's minisign signature
// against the configured public key, and installs the verified bytes over the running AppImage.
//
//   auto updater = updater::Updater::build(config, {manifest_address});
//   auto found = updater->check();                      // a release, none, or an error text
//   auto bytes = updater->download(**found, on_chunk);  // verified bytes, or an error text
//   auto done = updater->install(**found, *bytes);      // checks the signature once more
//
// Manifest: {"version", "notes"?, "pub_date"?, and "url" with "signature" either at the top or per
// platform under "platforms" ("linux-<arch>-appimage", else "linux-<arch>")}; the signature is the
// minisign signature file in base64. Only https addresses are fetched, redirects included.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scrivanta/protocol/json/value.hpp"
#include "scrivanta/protocol/semver.hpp"
#include "scrivanta/update_orchestrator/minisign.hpp"

namespace scrivanta::plexo_ui::updater {

inline constexpr std::uint64_t kDefaultMaxReleaseBytes = 768ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxManifestBytes = 1024 * 1024;

struct UpdaterConfig {
  update_orchestrator::minisign::PublicKey public_key;
  std::string current_version;
  std::uint64_t max_release_bytes = kDefaultMaxReleaseBytes;
  // The platform key of this build in a manifest's "platforms".
  std::string platform = "linux-x86_64";
  std::string user_agent = "scrivanta-plexo";
  // Trust anchors instead of the system store, and fixed host answers (tests).
  std::filesystem::path ca_file;
  std::vector<std::string> resolve;
  // Where the installation lives; empty: the running AppImage (APPIMAGE).
  std::filesystem::path install_target;
};

// Given a release's version (parsed, and as text), whether to take it. Empty: newer than the
// running version.
using AcceptRule = std::function<bool(const protocol::SemVersion& version, std::string_view text)>;

struct FoundUpdate {
  std::string version;  // the text form of the release's version
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string download_url;
  std::string signature;           // as the manifest carries it
  protocol::json::Value manifest;  // whole, as received

  // Only the literal true of the manifest's top-level "critical" marks a release critical.
  bool critical() const;
};

// Each received chunk's length and the response's Content-Length (none when absent or unreadable).
using ChunkCallback = std::function<void(std::size_t chunk, std::optional<std::uint64_t> content_length)>;

// Reads a manifest's release for `platform`; the error says what is missing or wrong.
std::expected<FoundUpdate, std::string> parse_manifest(std::string_view text, std::string_view platform);

// The transfer steps on their own, for an update found earlier (the updater that found it may be
// gone): download with the signature check, the signature check alone, and the install.
std::expected<std::string, std::string> download_release(const UpdaterConfig& config, const FoundUpdate& update,
                                                         const ChunkCallback& on_chunk);
std::expected<void, std::string> verify_release(const UpdaterConfig& config, const FoundUpdate& update,
                                                std::string_view bytes);
std::expected<void, std::string> install_release(const UpdaterConfig& config, const FoundUpdate& update,
                                                 std::string_view bytes);

class Updater {
 public:
  // Fails when there is no endpoint, an endpoint is not an absolute https address, or the HTTP
  // client cannot start.
  static std::expected<Updater, std::string> build(UpdaterConfig config, std::vector<std::string> endpoints,
                                                   AcceptRule accept = {});

  // The first endpoint that answers decides: 204 is no update, another status than 200 an error.
  std::expected<std::optional<FoundUpdate>, std::string> check() const;
  // The release file's bytes once their signature verified.
  std::expected<std::string, std::string> download(const FoundUpdate& update, const ChunkCallback& on_chunk) const {
    return download_release(config_, update, on_chunk);
  }
  // Checks the signature again and replaces the installation with `bytes`.
  std::expected<void, std::string> install(const FoundUpdate& update, std::string_view bytes) const {
    return install_release(config_, update, bytes);
  }

  const UpdaterConfig& config() const { return config_; }

 private:
  Updater(UpdaterConfig config, std::vector<std::string> endpoints, AcceptRule accept)
      : config_(std::move(config)), endpoints_(std::move(endpoints)), accept_(std::move(accept)) {}
  UpdaterConfig config_;
  std::vector<std::string> endpoints_;
  AcceptRule accept_;
};

// The AppImage this process runs from: the APPIMAGE variable, an absolute path of a regular file.
std::expected<std::filesystem::path, std::string> running_appimage();

// Writes `bytes` to a new file beside `target` with the target's mode, flushes it and renames it
// over the target; the target is untouched when any step fails.
std::expected<void, std::string> replace_file_keeping_mode(const std::filesystem::path& target, std::string_view bytes);

}  // namespace scrivanta::plexo_ui::updater
