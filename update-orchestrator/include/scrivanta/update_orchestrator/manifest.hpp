#pragma once
// The signed update manifest the update server publishes per device family and channel: the
// channel's latest firmware version, where its bundle lies and the bundle's SHA-256.
//
//   auto manifest = manifest::UpdateManifest::parse_and_verify(body, keyring);
//   if (manifest && manifest::version_is_newer(manifest->latest_version, installed)) { ... }

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "scrivanta/protocol/enums.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/update_orchestrator/signing.hpp"

namespace scrivanta::update_orchestrator::manifest {

namespace json = protocol::json;

// Largest manifest read, in bytes.
inline constexpr std::size_t kMaxManifestBytes = 65536;

struct ManifestError {
  enum class Kind {
    Parse,            // "manifest JSON parse failed: {json}"
    Signature,        // "manifest signature verification failed: {signing}"
    Keyring,          // "manifest keyring error: {keyring}"
    SignatureBase64,  // "base64 signature decode failed"
    TooLarge,         // "manifest too large: {size} bytes (max {limit})"
  };
  Kind kind = Kind::Parse;
  json::Error json{};
  signing::SigningError signing{};
  signing::KeyringError keyring{};
  std::size_t size = 0;
  std::size_t limit = 0;

  std::string display() const;
};

struct UpdateManifest {
  protocol::DeviceFamily device_family = protocol::DeviceFamily::korrin;
  protocol::UpdateChannel channel = protocol::UpdateChannel::release;
  std::string latest_version;
  std::string bundle_url;
  std::string bundle_sha256;
  std::string signature_ed25519;
  std::optional<std::string> min_compatible_plexo_version;  // absent or null: none
  std::string release_notes;                                // absent: empty
  bool min_required = false;                                // absent: false

  // Reads the manifest file's bytes (at most kMaxManifestBytes) and verifies its signature.
  static std::expected<UpdateManifest, ManifestError> parse_and_verify(std::string_view bytes,
                                                                       const signing::Keyring& keyring);
  // The signature alone, for a manifest already read: a placeholder keyring refuses before the
  // signature text is looked at.
  std::expected<void, ManifestError> verify_signature(const signing::Keyring& keyring) const;
  // Every member but the signature, defaults filled in, by the canonical writer.
  std::string canonical_bytes() const;
};

const json::Type& json_type(json::TypeTag<UpdateManifest>);

// Whether `candidate` ranks strictly above `installed` as Semantic Versioning 2.0.0 versions,
// build metadata deciding last (none below some). False when either text is not such a version.
bool version_is_newer(std::string_view candidate, std::string_view installed);

}  // namespace scrivanta::update_orchestrator::manifest
