#pragma once
// The client of the Teswick release server: whether a drafting device may take an offline
// update (the offer), and grants for the package files its update needs (the archives). Every
// request is signed by the device: a fresh nonce from the server, the device's attestation of
// method, path, body digest and nonce, and three attestation headers.
//
//   auto client = TeswickClient::create({.service_version = "1.4.0"});   // once, at start
//   auto offer = co_await (*client)->offer(identity, attestor);           // from a runtime task
//
// Nothing here logs; the flows map the errors to their reasons.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/platform/http/client.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/protocol/json/value.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/host_policy.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/teswick_error.hpp"
#include "scrivanta/update_orchestrator/records.hpp"

namespace scrivanta::update_orchestrator::drafting_offline {

// What the requests say about the device being updated.
struct UpdateIdentity {
  std::string udid;
  std::string model;
  std::string firmware_version;
  std::string distribution;
  std::string arch;
  friend bool operator==(const UpdateIdentity&, const UpdateIdentity&) = default;
};

struct Attestation {
  std::vector<std::uint8_t> signature;
  std::vector<std::uint8_t> chain;
};

// Why a device did not attest: it refused (with its reason, when it gave one), or its link failed.
struct AttestFailure {
  enum class Kind { Refused, Link };
  Kind kind = Kind::Refused;
  std::optional<OfflineUpdateError> reason;
  DeviceError link;
};

using Sha256 = std::array<std::uint8_t, 32>;

// Has the device sign one request.
class Attestor {
 public:
  virtual ~Attestor() = default;
  virtual boost::asio::awaitable<std::expected<Attestation, AttestFailure>> attest(std::string method, std::string path,
                                                                                   Sha256 digest,
                                                                                   std::string nonce) = 0;
};

// The part of a flow's device that signs requests.
class AttestingDevice {
 public:
  virtual ~AttestingDevice() = default;
  virtual boost::asio::awaitable<std::expected<Attestation, AttestFailure>> attest(std::string method, std::string path,
                                                                                   Sha256 digest,
                                                                                   std::string nonce) = 0;
};

// The attestor the flows pass: the device's own attestation, unchanged.
class DeviceAttestor final : public Attestor {
 public:
  explicit DeviceAttestor(AttestingDevice& device) : device_(device) {}
  boost::asio::awaitable<std::expected<Attestation, AttestFailure>> attest(std::string method, std::string path,
                                                                           Sha256 digest, std::string nonce) override;

 private:
  AttestingDevice& device_;
};

struct Offer {
  bool upgrade_available = false;
  std::optional<std::string> firmware_version_this;
  std::optional<std::string> firmware_version_next;
  std::optional<bool> mandatory;
  std::optional<FileRef> index;
  // Any JSON value, numbers with the text they came with.
  std::optional<protocol::json::Value> release_date;
  std::optional<protocol::json::Value> release_title;
  std::optional<protocol::json::Value> release_notes;
};

struct WantedFile {
  std::string origin;
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
};

struct ArchivesGrant {
  std::vector<GrantedFile> files;
  std::optional<std::string> expires_at;
};

// How the flows reach the release server; both operations may run at once.
class ReleaseServer {
 public:
  virtual ~ReleaseServer() = default;
  virtual boost::asio::awaitable<std::expected<Offer, TeswickError>> offer(UpdateIdentity identity,
                                                                           Attestor& attestor) = 0;
  virtual boost::asio::awaitable<std::expected<ArchivesGrant, TeswickError>> archives(UpdateIdentity identity,
                                                                                      std::string target_version,
                                                                                      std::vector<WantedFile> wanted,
                                                                                      Attestor& attestor) = 0;
};

struct TeswickConfig {
  std::string service_version;
  std::optional<std::string> base_url{};    // replaces the built-in table
  std::optional<std::string> access_key{};  // "Authorization: PlexoKey {key}" when set and not empty
  bool dev_loopback = false;
  // The update domains, trust anchors and fixed host answers (tests point these at a stub).
  UpdateHosts hosts = builtin_update_hosts();
  std::filesystem::path ca_file{};
  std::vector<std::string> resolve{};
};

// The maker's package repository, under the first update domain.
inline constexpr std::string_view kRepositoryRoot = "https://apt.updates.scrivanta.net";

// The base for the device: the configured one without trailing "/", else the built-in table
// (trixie: the repository root and "/trixie"; buster with wendal-gen1 or scrivanta-gen3: the
// root); no row: UnknownFamily.
std::expected<std::string, TeswickError> server_base(const TeswickConfig& config, const UpdateIdentity& identity);

// The notes sent to the device: release_date, release_notes and release_title as one compact
// JSON object of at most 64 KiB, object values cut down to their "en" member when the whole
// does not fit; none when even that is too large.
std::optional<std::string> release_notes_payload(const Offer& offer);

inline constexpr std::uint64_t kAnswerCap = 4194304;
inline constexpr std::string_view kOfferPath = "/fota/v1/offline/offer/";
inline constexpr std::string_view kNoncePath = "/fota/v1/offline/nonce/";
inline constexpr std::string_view kArchivesPath = "/fota/v1/offline/archives/";

class TeswickClient final : public ReleaseServer {
 public:
  // Fails with BadAnswer for a base_url the policy refuses, or Unavailable ("http client: …")
  // when the HTTP client cannot be built.
  static std::expected<std::shared_ptr<TeswickClient>, TeswickError> create(TeswickConfig config);

  boost::asio::awaitable<std::expected<Offer, TeswickError>> offer(UpdateIdentity identity,
                                                                   Attestor& attestor) override;
  boost::asio::awaitable<std::expected<ArchivesGrant, TeswickError>> archives(UpdateIdentity identity,
                                                                              std::string target_version,
                                                                              std::vector<WantedFile> wanted,
                                                                              Attestor& attestor) override;

  const TeswickConfig& config() const { return config_; }
  const platform::http::Client& http() const { return http_; }

 private:
  TeswickClient(TeswickConfig config, platform::http::Client http)
      : config_(std::move(config)), http_(std::move(http)) {}
  TeswickConfig config_;
  platform::http::Client http_;
};

// The three requests; the offer and archives operations are built on them.
boost::asio::awaitable<std::expected<std::string, TeswickError>> request_nonce(const TeswickClient& client,
                                                                               std::string base, std::string udid);
boost::asio::awaitable<std::expected<Offer, TeswickError>> request_offer(const TeswickClient& client, std::string base,
                                                                         std::string path, UpdateIdentity identity,
                                                                         Attestor& attestor);
boost::asio::awaitable<std::expected<ArchivesGrant, TeswickError>> request_archives(const TeswickClient& client,
                                                                                    UpdateIdentity identity,
                                                                                    std::string target_version,
                                                                                    std::vector<WantedFile> wanted,
                                                                                    Attestor& attestor);

// Answer bodies as the requests read them (JSON reader errors as BadAnswer texts).
std::expected<Offer, TeswickError> parse_offer(std::string_view body);
std::expected<ArchivesGrant, TeswickError> parse_archives_grant(std::string_view body);

}  // namespace scrivanta::update_orchestrator::drafting_offline
