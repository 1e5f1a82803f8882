/*
 * Computes SHA-256 or BLAKE2b-512 digests through OpenSSL's EVP interface, either piece by piece
 * or in one call. A hasher is started, updated as often as needed and finished once. Updates
 * return nothing: the first failure is kept in the hasher's context and comes out of finish, so
 * callers need to check only the start and the end.
 */
#include "scrivanta/platform/crypto/digest.hpp"

#include <openssl/evp.h>

#include <optional>

#include "openssl_error.hpp"

#include "scrivanta/runtime/try.hpp"

namespace scrivanta::platform::crypto {

namespace {

// The returned descriptions belong to OpenSSL and are not freed. Null, for a value outside the
// enum, makes start fail.
const EVP_MD* message_digest(DigestAlgorithm algorithm) {
  switch (algorithm) {
    case DigestAlgorithm::Sha256: return EVP_sha256();
    case DigestAlgorithm::Blake2b512: return EVP_blake2b512();
  }
  return nullptr;
}

struct ContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

// In bytes; finish compares OpenSSL's reported length with this, so a new algorithm needs its
// entry both here and in message_digest.
std::size_t digest_size(DigestAlgorithm algorithm) {
  switch (algorithm) {
    case DigestAlgorithm::Sha256: return 32;
    case DigestAlgorithm::Blake2b512: return 64;
  }
  return 0;
}

struct Hasher::Context {
  std::unique_ptr<EVP_MD_CTX, ContextFree> md;
  std::size_t size = 0;
  std::optional<CryptoError> failure;  // the first failed update, or a spent hasher
  bool finished = false;
};

Hasher::Hasher(std::unique_ptr<Context> context) : context_(std::move(context)) {}
// The move and destroy members are defined below Context because destroying its unique_ptr needs
// the complete type. A moved-from hasher holds null.
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;
Hasher::~Hasher() = default;

std::expected<Hasher, CryptoError> Hasher::start(DigestAlgorithm algorithm) {
  auto context = std::make_unique<Context>();
  context->md.reset(EVP_MD_CTX_new());
  context->size = digest_size(algorithm);
  const EVP_MD* md = message_digest(algorithm);
  // The order matters: the null tests stop the chain before OpenSSL is handed a missing context or
  // algorithm.
  if (!context->md || !md || EVP_DigestInit_ex(context->md.get(), md, nullptr) != 1) {
    return std::unexpected(detail::library_error("cannot start the digest"));
  }
  return Hasher(std::move(context));
}

void Hasher::update(std::span<const std::uint8_t> bytes) {
  // Once a failure is stored, later pieces are ignored, so finish reports the first cause and not
  // a digest with a gap.
  if (!context_ || context_->failure) return;
  if (context_->finished) {
    context_->failure = CryptoError{CryptoError::Kind::Library, "the digest was already finished"};
    return;
  }
  if (EVP_DigestUpdate(context_->md.get(), bytes.data(), bytes.size()) != 1) {
    context_->failure = detail::library_error("cannot add to the digest");
  }
}

void Hasher::update(std::string_view bytes) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<Digest, CryptoError> Hasher::finish() {
  if (!context_) return std::unexpected(CryptoError{CryptoError::Kind::Library, "the digest was moved away"});
  if (context_->failure) return std::unexpected(*context_->failure);
  if (context_->finished)
    return std::unexpected(CryptoError{CryptoError::Kind::Library, "the digest was already finished"});
  // Set before the final call, so a second finish is refused even if this one fails.
  context_->finished = true;
  // OpenSSL is not told the buffer's size, so it gets room for the largest digest; SHA-256 is then
  // cut to 32 bytes.
  Digest out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->md.get(), out.data(), &length) != 1 || length != context_->size) {
    return std::unexpected(detail::library_error("cannot finish the digest"));
  }
  out.resize(length);
  return out;
}

std::expected<Digest, CryptoError> digest(DigestAlgorithm algorithm, std::span<const std::uint8_t> bytes) {
  auto hasher = SCRIVANTA_TRY(Hasher::start(algorithm));
  // A failure here needs no check, as finish returns it.
  hasher.update(bytes);
  return hasher.finish();
}

std::expected<Digest, CryptoError> digest(DigestAlgorithm algorithm, std::string_view bytes) {
  return digest(algorithm, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace scrivanta::platform::crypto
