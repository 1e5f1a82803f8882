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

// Whether 32 bytes are the encoding of a point on the curve as RFC 8032 section 5.1.3 decodes it:
// y below the field prime, and an x that exists with the given sign (x = 0 only with sign 0).
bool ed25519_point_decodes(std::span<const std::uint8_t> encoded);
// Whether the encoded point decodes and eight times it is the neutral element (one of the eight
// points of small order).
bool ed25519_point_has_small_order(std::span<const std::uint8_t> encoded);

// The strict check, for signatures where a forgery must not pass for any message: S (the last 32
// bytes, little-endian) below the group order, R (the first 32) a point that decodes, neither R
// nor the public key of small order, and then the equation of verify_ed25519. OpenSSL checks S
// but accepts a small-order key with R the neutral element and S = 0 over any message; these
// checks close that. Fails as verify_ed25519 does; a signature refused by the added checks is
// BadSignature ("the Ed25519 signature is not in its strict form").
std::expected<void, CryptoError> verify_ed25519_strict(std::span<const std::uint8_t> public_key,
                                                       std::span<const std::uint8_t> message,
                                                       std::span<const std::uint8_t> signature);

}  // namespace scrivanta::platform::crypto
