/*
 * Computes a keyed 64-bit SipHash-1-3 over a byte string or a single 64-bit word. The two keys
 * seed four state words, eight-byte blocks are mixed in one after another, and finish folds the
 * state into the result. Since finish alters the state, each hash builds a new one.
 */
#include "scrivanta/platform/crypto/siphash.hpp"

#include <bit>

namespace scrivanta::platform::crypto {
namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  SipState(std::uint64_t k0, std::uint64_t k1)
      : v0(0x736f6d6570736575ULL ^ k0),
        v1(0x646f72616e646f6dULL ^ k1),
        v2(0x6c7967656e657261ULL ^ k0),
        v3(0x7465646279746573ULL ^ k1) {}

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  // One compression round per block (the "1" of 1-3).
  void block(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }

  // Three finalisation rounds (the "3").
  std::uint64_t finish() {
    v2 ^= 0xFF;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  SipState s(k0, k1);
  const std::size_t full = data.size() / 8 * 8;
  for (std::size_t i = 0; i < full; i += 8) {
    std::uint64_t m = 0;
    // Assembles the block little-endian byte by byte, so the hash does not depend on the host's
    // byte order or on alignment. The unsigned char step keeps a negative char from spreading its
    // sign over the higher bytes.
    for (int j = 0; j < 8; ++j) m |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[i + j])) << (8 * j);
    s.block(m);
  }
  // The last block carries the length's low byte on top and the remaining bytes below it.
  std::uint64_t last = static_cast<std::uint64_t>(data.size() & 0xFF) << 56;
  for (std::size_t j = 0; j < data.size() - full; ++j) {
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[full + j])) << (8 * j);
  }
  s.block(last);
  return s.finish();
}

// Gives the same hash as the string overload over the word's eight little-endian bytes: one full
// block, then a last block with length 8 on top and nothing below it.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::uint64_t message) {
  SipState s(k0, k1);
  s.block(message);
  s.block(std::uint64_t{8} << 56);
  return s.finish();
}

}  // namespace scrivanta::platform::crypto
