#include "sha256_text.hpp"

#include "scrivanta/platform/crypto/digest.hpp"
#include "scrivanta/protocol/hex.hpp"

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

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace scrivanta::update_orchestrator::detail
