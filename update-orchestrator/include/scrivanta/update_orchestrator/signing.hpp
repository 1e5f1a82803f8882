#pragma once
// The firmware signing keyring: the public keys the service trusts for firmware bundles and update
// manifests, each from a firmware version on, and the one place such a signature is verified.
//
//   auto keyring = signing::Keyring::firmware_release();   // once, at start
//   auto ok = keyring->verify("1.4.0", canonical_bytes, signature);
//
// A keyring is immutable once built and may be read from any number of threads at once.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace scrivanta::update_orchestrator::signing {

// MAJOR.MINOR.PATCH of a version text, compared numerically in that order.
struct VersionTriple {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend auto operator<=>(const VersionTriple&, const VersionTriple&) = default;
};

// The part before the first "-" or "+" must be exactly three "."-separated runs of ASCII digits,
// each within 64 bits (leading zeros allowed). The error is the text itself, unchanged.
std::expected<VersionTriple, std::string> parse_version_triple(std::string_view text);

inline constexpr std::size_t kPublicKeySize = 32;
using PublicKey = std::array<std::uint8_t, kPublicKeySize>;

struct KeyringEntry {
  std::string since;  // first firmware version this key signs
  std::string label;  // the key's name in error texts
  PublicKey public_key{};
};

struct KeyringError {
  enum class Kind { InvalidPubkey, Empty };
  Kind kind = Kind::Empty;
  std::string label;   // InvalidPubkey: the entry's label
  std::string source;  // InvalidPubkey: why the key does not decode

  // "invalid pubkey for {label}: {source}" / "keyring is empty"
  std::string display() const;
  friend bool operator==(const KeyringError&, const KeyringError&) = default;
};

struct SigningError {
  enum class Kind {
    SignatureLength,  // "signature length invalid: expected 64 bytes, got {length}"
    NoTrustedKey,     // "no trusted key matches signature"
    InvalidVersion,   // "invalid version string: {version}"
    Placeholder,      // "no trusted signing key is provisioned (placeholder keyring)"
  };
  Kind kind = Kind::NoTrustedKey;
  std::size_t length = 0;
  std::string version;

  std::string display() const;
  friend bool operator==(const SigningError&, const SigningError&) = default;
};

class Keyring {
 public:
  // Fails with Empty for no entries, and with InvalidPubkey for the first entry whose key does not
  // decode as a curve point (an all-zero key decodes: it marks a placeholder).
  static std::expected<Keyring, KeyringError> from_entries(std::vector<KeyringEntry> entries);
  // The built-in keyring: one entry, since "0.0.0", label "firmware-release-v1", with the key the
  // build was configured with (all zero unless the maker's key was given).
  static std::expected<Keyring, KeyringError> firmware_release();

  const std::vector<KeyringEntry>& entries() const { return entries_; }
  // No entry with a non-zero key: such a keyring accepts nothing.
  bool is_placeholder() const;

  // Verifies `signature` over `message` for an artifact of `version` (the bundle manifest's
  // version, the update manifest's latest_version): the first eligible entry whose key verifies
  // it under the strict Ed25519 rules ends the walk with success.
  std::expected<void, SigningError> verify(std::string_view version, std::span<const std::uint8_t> message,
                                           std::span<const std::uint8_t> signature) const;
  std::expected<void, SigningError> verify(std::string_view version, std::string_view message,
                                           std::span<const std::uint8_t> signature) const;

 private:
  explicit Keyring(std::vector<KeyringEntry> entries) : entries_(std::move(entries)) {}
  std::vector<KeyringEntry> entries_;
};

}  // namespace scrivanta::update_orchestrator::signing
