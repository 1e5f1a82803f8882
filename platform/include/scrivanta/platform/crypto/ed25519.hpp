#pragma once
// Ed25519 signature verification (RFC 8032, pure Ed25519) over OpenSSL's EVP interface, for
// signed release manifests and other documents whose signer's public key the build carries.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "scrivanta/platform/crypto/crypto_error.hpp"

namespace scrivanta::platform::crypto {

inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

// Nothing when `signature` is the signer's signature of `message`. Otherwise MalformedKey ("the
// Ed25519 public key is not 32 bytes" or one OpenSSL refuses), MalformedSignature ("the Ed25519
// signature is not 64 bytes"), BadSignature ("the Ed25519 signature does not match the message")
// or Library.
std::expected<void, CryptoError> verify_ed25519(std::span<const std::uint8_t> public_key,
                                                std::span<const std::uint8_t> message,
                                                std::span<const std::uint8_t> signature);

}  // namespace scrivanta::platform::crypto
