#include "scrivanta/platform/crypto/ed25519.hpp"

#include <openssl/evp.h>

#include <memory>

#include "openssl_error.hpp"

namespace scrivanta::platform::crypto {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

std::expected<void, CryptoError> verify_ed25519(std::span<const std::uint8_t> public_key,
                                                std::span<const std::uint8_t> message,
                                                std::span<const std::uint8_t> signature) {
  using Kind = CryptoError::Kind;
  if (public_key.size() != kEd25519PublicKeySize) {
    return std::unexpected(CryptoError{Kind::MalformedKey, "the Ed25519 public key is not 32 bytes"});
  }
  if (signature.size() != kEd25519SignatureSize) {
    return std::unexpected(CryptoError{Kind::MalformedSignature, "the Ed25519 signature is not 64 bytes"});
  }
  std::unique_ptr<EVP_PKEY, KeyFree> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) {
    auto error = detail::library_error("the Ed25519 public key is refused");
    error.kind = Kind::MalformedKey;
    return std::unexpected(std::move(error));
  }
  std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
  // Ed25519 hashes internally: no digest is named, and the message goes in one piece.
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return std::unexpected(detail::library_error("cannot start the Ed25519 verification"));
  }
  const int verdict =
      EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(), message.size());
  if (verdict == 1) return {};
  // A signature that does not verify and one OpenSSL cannot even decode are the same to a caller:
  // the document is not the signer's.
  ERR_clear_error();
  return std::unexpected(CryptoError{Kind::BadSignature, "the Ed25519 signature does not match the message"});
}

}  // namespace scrivanta::platform::crypto
