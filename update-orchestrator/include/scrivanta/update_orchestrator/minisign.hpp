#pragma once
// Verification of minisign signatures, the format the desktop application's releases are signed
// in. A public key is "Ed", an 8-byte key id and 32 key bytes, in base64 on the second line of a
// key file. A signature file has four lines: an untrusted comment, base64 of the algorithm ("Ed":
// the file itself is signed; "ED": its BLAKE2b-512 digest is), the key id and 64 signature bytes,
// the trusted comment, and base64 of the global signature over the signature bytes followed by the
// trusted comment's text, so the comment cannot be changed without the key.
//
//   auto key = minisign::PublicKey::from_base64_file(configured);   // the key file, base64
//   auto sig = minisign::Signature::parse(signature_text);
//   if (auto ok = minisign::verify(*key, file_bytes, *sig); !ok) return ok.error();
//
// Ed25519 is checked in its strict form, as minisign's own library does.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace scrivanta::update_orchestrator::minisign {

using KeyId = std::array<std::uint8_t, 8>;

// The key id as minisign prints it: the eight bytes read as a little-endian number, in upper-case
// hexadecimal without leading zeros ("620FA467C764DDAC", "1DD07B5A579E3FD").
std::string key_id_text(const KeyId& id);

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};

  // The base64 line of a key file ("RWS...", 56 characters).
  static std::expected<PublicKey, std::string> from_base64_line(std::string_view line);
  // A whole key file: an untrusted comment line, then the base64 line.
  static std::expected<PublicKey, std::string> from_file_text(std::string_view text);
  // The key file itself in base64, as the application's configuration carries it.
  static std::expected<PublicKey, std::string> from_base64_file(std::string_view text);
};

enum class Algorithm : std::uint8_t {
  Legacy,     // "Ed": the signature covers the file's bytes
  Prehashed,  // "ED": the signature covers the file's BLAKE2b-512 digest
};

struct Signature {
  Algorithm algorithm = Algorithm::Prehashed;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};

  // The four lines of a signature file (a final line break and carriage returns allowed).
  static std::expected<Signature, std::string> parse(std::string_view text);
  // A signature file in base64, as update manifests carry it; the file's text itself is taken too.
  static std::expected<Signature, std::string> parse_manifest_form(std::string_view text);
};

// Nothing when `sig` is `key`'s signature of `data` and of its trusted comment. The texts:
// "the signature was made with key <id>, not with the trusted key <id>", "the signature does not
// match the file", "the signature of the trusted comment does not match".
std::expected<void, std::string> verify(const PublicKey& key, std::span<const std::uint8_t> data, const Signature& sig);
std::expected<void, std::string> verify(const PublicKey& key, std::string_view data, const Signature& sig);

}  // namespace scrivanta::update_orchestrator::minisign
