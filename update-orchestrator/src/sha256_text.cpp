#include "sha256_text.hpp"

#include "scrivanta/platform/crypto/digest.hpp"
#include "scrivanta/protocol/hex.hpp"
#include "scrivanta/protocol/utf8.hpp"

namespace scrivanta::update_orchestrator::detail {

namespace crypto = platform::crypto;

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  // SHA-256 fails only when OpenSSL lacks it altogether; an empty text then matches no digest.
  const auto sum = crypto::digest(crypto::DigestAlgorithm::Sha256, bytes);
  return sum ? protocol::hex_lower(*sum) : std::string();
}

std::string sha256_hex(std::string_view bytes) {
  return sha256_hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace scrivanta::update_orchestrator::detail
