/*
 * Keeps a list of trusted Ed25519 keys and checks signatures against those that apply to a given
 * version. A keyring is built through a factory that refuses an empty list and keys that are not
 * curve points. Verification then reads the artifact's version, passes over entries that start
 * later, and accepts the first key that matches. The version parser here keeps three numbers and
 * ignores suffixes, which makes it looser than the SemVer parser used to rank manifests.
 */
#include "scrivanta/update_orchestrator/signing.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "scrivanta/platform/crypto/ed25519.hpp"
#include "scrivanta/protocol/hex.hpp"

namespace scrivanta::update_orchestrator::signing {

namespace crypto = platform::crypto;

std::expected<VersionTriple, std::string> parse_version_triple(std::string_view text) {
  // The error value is the complete original text, not the piece that failed.
  const auto fail = [&] { return std::unexpected(std::string(text)); };
  // Cuts at whichever suffix mark comes first: "1.4.0-rc.2+b7" becomes "1.4.0". With neither mark
  // both searches return npos and the whole text stays. What follows the mark is not checked.
  std::string_view core = text.substr(0, std::min(text.find('-'), text.find('+')));
  std::uint64_t pieces[3] = {};
  std::size_t count = 0;
  while (true) {
    const auto dot = core.find('.');
    const auto piece = core.substr(0, dot);
    // The count test stops a fourth piece before it could be written past the end of the array.
    // The other test refuses "1..2" and an empty text.
    if (count == 3 || piece.empty()) return fail();
    std::uint64_t value = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return fail();
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // Refuses a digit that would take the value past 64 bits, before the multiplication happens.
      // Leading zeros are accepted, so "01.2.3" reads as 1.2.3.
      if (value > (UINT64_MAX - digit) / 10) return fail();
      value = value * 10 + digit;
    }
    pieces[count++] = value;
    if (dot == std::string_view::npos) break;
    core.remove_prefix(dot + 1);
  }
  if (count != 3) return fail();
  return VersionTriple{pieces[0], pieces[1], pieces[2]};
}

std::string KeyringError::display() const {
  // An empty keyring has no entry to name, so label and source are used just for the invalid key
  // case.
  if (kind == Kind::Empty) return "keyring is empty";
  return fmt::format("invalid pubkey for {}: {}", label, source);
}

std::string SigningError::display() const {
  switch (kind) {
    case Kind::SignatureLength: return fmt::format("signature length invalid: expected 64 bytes, got {}", length);
    case Kind::NoTrustedKey: return "no trusted key matches signature";
    case Kind::InvalidVersion: return fmt::format("invalid version string: {}", version);
    case Kind::Placeholder: return "no trusted signing key is provisioned (placeholder keyring)";
  }
  return "no trusted key matches signature";
}

namespace {

bool all_zero(const PublicKey& key) {
  return std::all_of(key.begin(), key.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

std::expected<Keyring, KeyringError> Keyring::from_entries(std::vector<KeyringEntry> entries) {
  if (entries.empty()) return std::unexpected(KeyringError{KeyringError::Kind::Empty, {}, {}});
  // One bad key rejects the whole list, and the error names it by its label. The since text is not
  // examined here; verify parses it on each call.
  for (const auto& entry : entries) {
    if (!crypto::ed25519_point_decodes(entry.public_key)) {
      return std::unexpected(KeyringError{KeyringError::Kind::InvalidPubkey, entry.label,
                                          "the key is not the encoding of an Ed25519 curve point"});
    }
  }
  return Keyring(std::move(entries));
}

std::expected<Keyring, KeyringError> Keyring::firmware_release() {
  // A since of 0.0.0 lets this key apply to every version that parses.
  KeyringEntry entry{"0.0.0", "firmware-release-v1", {}};
  const auto key = protocol::hex_decode(SCRIVANTA_FIRMWARE_RELEASE_KEY);
  // The length must be settled before the copy below, which writes into a fixed-size array.
  if (!key || key->size() != kPublicKeySize) {
    return std::unexpected(
        KeyringError{KeyringError::Kind::InvalidPubkey, entry.label, "the built-in key is not 32 bytes of hex"});
  }
  std::copy(key->begin(), key->end(), entry.public_key.begin());
  return from_entries({std::move(entry)});
}

bool Keyring::is_placeholder() const {
  // True only if every key is zero; one real key is enough to make the keyring usable, and verify
  // then skips the zero ones.
  return std::all_of(entries_.begin(), entries_.end(), [](const KeyringEntry& e) { return all_zero(e.public_key); });
}

std::expected<void, SigningError> Keyring::verify(std::string_view version, std::string_view message,
                                                  std::span<const std::uint8_t> signature) const {
  return verify(version,
                std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()),
                signature);
}

std::expected<void, SigningError> Keyring::verify(std::string_view version, std::span<const std::uint8_t> message,
                                                  std::span<const std::uint8_t> signature) const {
  using Kind = SigningError::Kind;
  // A placeholder answers first, whatever else is wrong, so the caller can say "not provisioned".
  if (is_placeholder()) return std::unexpected(SigningError{Kind::Placeholder, 0, {}});
  if (signature.size() != crypto::kEd25519SignatureSize) {
    return std::unexpected(SigningError{Kind::SignatureLength, signature.size(), {}});
  }
  const auto artifact = parse_version_triple(version);
  if (!artifact) return std::unexpected(SigningError{Kind::InvalidVersion, 0, std::string(version)});
  for (const auto& entry : entries_) {
    const auto since = parse_version_triple(entry.since);
    // A since value that does not parse ends the check at once, even if a later entry would have
    // matched. The error then carries the entry's text, not the artifact's version.
    if (!since) return std::unexpected(SigningError{Kind::InvalidVersion, 0, entry.since});
    // An entry with since 2.0.0 is not tried for artifact 1.9.3, but is tried for 2.0.0 itself.
    if (*artifact < *since || all_zero(entry.public_key)) continue;
    if (crypto::verify_ed25519_strict(entry.public_key, message, signature)) return {};
  }
  // Covers both outcomes: no entry applied to this version, or those that did failed to match.
  return std::unexpected(SigningError{Kind::NoTrustedKey, 0, {}});
}

}  // namespace scrivanta::update_orchestrator::signing
