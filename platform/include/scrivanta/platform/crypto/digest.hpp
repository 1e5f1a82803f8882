#pragma once
// Message digests over OpenSSL's EVP interface, in one piece or streamed.
//
//   auto sum = crypto::digest(DigestAlgorithm::Sha256, "abc");        // 32 bytes
//   auto hasher = crypto::Hasher::start(DigestAlgorithm::Blake2b512);
//   hasher->update(chunk);  ...  auto sum = hasher->finish();          // a download, piece by piece

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "scrivanta/platform/crypto/crypto_error.hpp"

namespace scrivanta::platform::crypto {

enum class DigestAlgorithm {
  Sha256,      // 32 bytes
  Blake2b512,  // 64 bytes
};

std::size_t digest_size(DigestAlgorithm algorithm);

using Digest = std::vector<std::uint8_t>;

class Hasher {
 public:
  static std::expected<Hasher, CryptoError> start(DigestAlgorithm algorithm);

  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  ~Hasher();

  // Adds bytes. A failure here is kept and answered by finish(), so a loop over chunks needs no
  // check of its own.
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  // The digest of everything added. The hasher is spent afterwards: a second finish() or a later
  // update() is answered with a Library error.
  std::expected<Digest, CryptoError> finish();

 private:
  struct Context;
  explicit Hasher(std::unique_ptr<Context> context);
  std::unique_ptr<Context> context_;
};

std::expected<Digest, CryptoError> digest(DigestAlgorithm algorithm, std::span<const std::uint8_t> bytes);
std::expected<Digest, CryptoError> digest(DigestAlgorithm algorithm, std::string_view bytes);

}  // namespace scrivanta::platform::crypto
