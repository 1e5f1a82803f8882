// Digests and Ed25519 verification against published test vectors.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "scrivanta/platform/crypto/digest.hpp"
#include "scrivanta/platform/crypto/ed25519.hpp"
#include "scrivanta/platform/crypto/siphash.hpp"
#include "scrivanta/protocol/hex.hpp"

namespace scrivanta::platform::crypto {
namespace {

// Decodes the hex text of a test vector. Bad hex is recorded as a failure but does not stop the
// test; the caller then goes on with an empty vector.
std::vector<std::uint8_t> bytes(std::string_view hex) {
  auto decoded = protocol::hex_decode(hex);
  EXPECT_TRUE(decoded) << hex;
  return decoded.value_or(std::vector<std::uint8_t>{});
}

// Turns a digest result into text that can be compared. An error is recorded with its message and
// gives an empty string, so the caller's comparison fails as well.
std::string hex(const std::expected<Digest, CryptoError>& sum) {
  EXPECT_TRUE(sum) << (sum ? "" : sum.error().display());
  return sum ? protocol::hex_lower(*sum) : std::string();
}

struct DigestCase {
  DigestAlgorithm algorithm;
  std::string message;
  std::string expected;
};

// FIPS 180-2 (SHA-256) and RFC 7693 appendix A (BLAKE2b-512).
const DigestCase kDigestCases[] = {
    {DigestAlgorithm::Sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {DigestAlgorithm::Sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {DigestAlgorithm::Sha256, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {DigestAlgorithm::Blake2b512, "abc",
     "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab"
     "9"
     "2386edd4009923"},
    {DigestAlgorithm::Blake2b512, "",
     "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419d25e1031afee585313896444934eb04b903a685b1448b755d"
     "5"
     "6f701afe9be2ce"},
};

TEST(Digest, KnownVectorsInOnePiece) {
  for (const auto& c : kDigestCases) {
    SCOPED_TRACE(c.message);
    const auto sum = digest(c.algorithm, c.message);
    EXPECT_EQ(hex(sum), c.expected);
    if (sum) {
      // Guarded by the if because sum holds no digest after an error; that error has already been
      // reported by hex().
      EXPECT_EQ(sum->size(), digest_size(c.algorithm));
    }
  }
}

TEST(Digest, StreamedInPiecesEqualsOnePiece) {
  for (const auto& c : kDigestCases) {
    // Pieces of 1 and 3 bytes make the hasher carry partial blocks between updates. For the
    // 56-byte message, 3-byte pieces give 19 updates, the last with 2 bytes. With 64 the whole
    // message fits in one update.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
      SCOPED_TRACE(c.message + " in pieces of " + std::to_string(piece));
      auto hasher = Hasher::start(c.algorithm);
      ASSERT_TRUE(hasher);
      for (std::size_t at = 0; at < c.message.size(); at += piece) {
        // substr cuts the last piece at the end of the message, so the length needs no separate
        // handling.
        hasher->update(std::string_view(c.message).substr(at, piece));
      }
      EXPECT_EQ(hex(hasher->finish()), c.expected);
    }
  }
}

// finish() can deliver a digest once. After that the hasher must keep answering with an error, and
// a further update() must neither revive it nor crash.
TEST(Digest, ASpentHasherAnswersAFailure) {
  auto hasher = Hasher::start(DigestAlgorithm::Sha256);
  ASSERT_TRUE(hasher);
  hasher->update("abc");
  ASSERT_TRUE(hasher->finish());
  const auto again = hasher->finish();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, CryptoError::Kind::Library);
  hasher->update("more");
  EXPECT_FALSE(hasher->finish());
}

// RFC 8032 section 7.1, tests 1 and 2.
const std::string kKey1 = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// The signature is 128 hex digits: the first 64 are R and the last 64 are S. Later tests cut at
// that boundary to swap one half.
const std::string kSig1 =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
    "655141438e7a100b";
const std::string kKey2 = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
const std::string kSig2 =
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
    "b00d291612bb0c00";

// Changes the last hex digit and keeps the length, so the result still passes the length checks
// and has to fail in the verification itself. A "0" becomes "1" and anything else becomes "0":
// kKey1 ends in "1a" and comes back ending in "10". The text must not be empty, as back() needs a
// character.
std::string flip_last(std::string hex_text) {
  hex_text.back() = hex_text.back() == '0' ? '1' : '0';
  return hex_text;
}

TEST(Ed25519, VerifiesTheSignersSignatureOnly) {
  using Kind = CryptoError::Kind;
  struct Case {
    std::string name, key, message, signature;
    // No value means the signature must verify; otherwise this is the exact kind of error
    // expected.
    std::optional<Kind> failure;
  };
  const Case cases[] = {
      {"RFC 8032 test 1", kKey1, "", kSig1, std::nullopt},
      {"RFC 8032 test 2", kKey2, "72", kSig2, std::nullopt},
      {"another message", kKey1, "72", kSig1, Kind::BadSignature},
      {"another signer", kKey2, "", kSig1, Kind::BadSignature},
      {"a changed signature", kKey1, "", flip_last(kSig1), Kind::BadSignature},
      {"a changed key", flip_last(kKey1), "", kSig1, Kind::BadSignature},
      {"a short key", kKey1.substr(2), "", kSig1, Kind::MalformedKey},
      {"no key", "", "", kSig1, Kind::MalformedKey},
      {"a short signature", kKey1, "", kSig1.substr(2), Kind::MalformedSignature},
      {"a long signature", kKey1, "", kSig1 + "00", Kind::MalformedSignature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The kinds separate wrong lengths from wrong contents. Dropping two hex digits with substr(2)
    // leaves a 31-byte key or a 63-byte signature, which is malformed; inputs of the right length
    // that do not match give BadSignature.
    const auto verdict = verify_ed25519(bytes(c.key), bytes(c.message), bytes(c.signature));
    if (!c.failure) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // successful verdict.
      EXPECT_TRUE(verdict) << verdict.error().display();
    } else {
      ASSERT_FALSE(verdict);
      EXPECT_EQ(verdict.error().kind, *c.failure) << verdict.error().display();
      EXPECT_FALSE(verdict.error().display().empty());
    }
  }
}

TEST(SipHash13, ReferenceVectors) {
  // SipHash-1-3 with the key 00..0f, as published with the reference implementation.
  const std::uint64_t k0 = 0x0706050403020100ULL;
  // The 16 key bytes are read as two little-endian words: bytes 00 to 07 give k0 and bytes 08 to
  // 0f give k1.
  const std::uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
  EXPECT_EQ(siphash13(k0, k1, ""), 0xabac0158050fc4dcULL);
}

// Holds the integer overload to the string overload. Callers may then hash a 64-bit value directly
// and still get the result of hashing its bytes.
TEST(SipHash13, AMessageWordHashesLikeItsEightLittleEndianBytes) {
  const std::uint64_t k0 = 0x0706050403020100ULL;
  const std::uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
  for (std::uint64_t message : {0x0ULL, 0x0706050403020100ULL, 0xFFFFFFFFFFFFFFFFULL, 0x8000000000000001ULL}) {
    std::string bytes;
    // Emits the low byte first: 0x0706050403020100 becomes the bytes 00, 01, up to 07. Shifting
    // the value, rather than copying its memory, gives this order on any host.
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((message >> (8 * i)) & 0xFF));
    EXPECT_EQ(siphash13(k0, k1, message), siphash13(k0, k1, bytes)) << std::hex << message;
  }
  // Lengths around a block boundary hash apart.
  EXPECT_NE(siphash13(k0, k1, std::string(7, 'a')), siphash13(k0, k1, std::string(8, 'a')));
  EXPECT_NE(siphash13(k0, k1, std::string(8, 'a')), siphash13(k0, k1, std::string(9, 'a')));
}

// RFC 8032 section 7.1, test 3.
const std::string kKey3 = "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025";
const std::string kSig3 =
    "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28d"
    "c027beceea1ec40a";
// Test 1's signature with the group order added to S: the same point equation, a second encoding.
const std::string kSig1PlusOrder =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901554c8c7872aa064e049dbb3013fbf29380d25bf5f0595bbe24"
    "655141438e7a101b";
// The neutral element (0, 1) and a point of order 4 (y = 0), both of small order.
const std::string kIdentity = "0100000000000000000000000000000000000000000000000000000000000000";
const std::string kZero = "0000000000000000000000000000000000000000000000000000000000000000";
// The base point.
const std::string kBase = "5866666666666666666666666666666666666666666666666666666666666666";
// y = 2 has no x on the curve; y = p (2^255 - 19) is not reduced.
const std::string kNotOnCurve = "0200000000000000000000000000000000000000000000000000000000000000";
const std::string kUnreduced = "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";

// Decoding and small order are separate questions. A point that does not decode is reported as not
// of small order, so a false answer from the second function does not mean the point is usable;
// ask both.
TEST(Ed25519, DecodesPointsAndFindsTheSmallOrderOnes) {
  struct Case {
    std::string name, point;
    bool decodes, small_order;
  };
  const Case cases[] = {
      {"the base point", kBase, true, false},
      {"a public key", kKey1, true, false},
      {"the neutral element", kIdentity, true, true},
      {"the point of order 4 with y = 0", kZero, true, true},
      // (0, -1), of order 2: y = p - 1.
      {"the point of order 2", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true, true},
      {"x = 0 with the sign bit set", "0100000000000000000000000000000000000000000000000000000000000080", false, false},
      {"no x for this y", kNotOnCurve, false, false},
      {"y not reduced", kUnreduced, false, false},
      {"31 bytes", kBase.substr(2), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ed25519_point_decodes(bytes(c.point)), c.decodes);
    EXPECT_EQ(ed25519_point_has_small_order(bytes(c.point)), c.small_order);
  }
}

TEST(Ed25519, TheStrictCheckRefusesWhatTheEquationAloneLetsThrough) {
  using Kind = CryptoError::Kind;
  struct Case {
    std::string name, key, message, signature;
    std::optional<Kind> failure;
  };
  // Stands for the S half of a signature: 64 hex digits, or 32 bytes. Joined to a 32-byte R it has
  // the right length and gets past the length check.
  const std::string zero_s(64, '0');
  const Case cases[] = {
      {"RFC 8032 test 1", kKey1, "", kSig1, std::nullopt},
      {"RFC 8032 test 2", kKey2, "72", kSig2, std::nullopt},
      {"RFC 8032 test 3", kKey3, "af82", kSig3, std::nullopt},
      {"S plus the group order", kKey1, "", kSig1PlusOrder, Kind::BadSignature},
      {"a small-order key with R the neutral element and S = 0", kIdentity, "68656c6c6f", kIdentity + zero_s,
       Kind::BadSignature},
      {"the same over no message", kIdentity, "", kIdentity + zero_s, Kind::BadSignature},
      {"the order-4 key", kZero, "", kIdentity + zero_s, Kind::BadSignature},
      {"an R of small order", kKey1, "", kZero + kSig1.substr(64), Kind::BadSignature},
      {"an R that does not decode", kKey1, "", kNotOnCurve + kSig1.substr(64), Kind::BadSignature},
      {"all zero", kKey1, "", std::string(128, '0'), Kind::BadSignature},
      {"a changed message", kKey3, "af83", kSig3, Kind::BadSignature},
      {"63 bytes", kKey1, "", kSig1.substr(2), Kind::MalformedSignature},
      {"65 bytes", kKey1, "", kSig1 + "00", Kind::MalformedSignature},
      {"a short key", kKey1.substr(2), "", kSig1, Kind::MalformedKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In these cases a wrong length alone gives a Malformed kind. An R that does not decode, a
    // small-order point or an S that is too large still has 64 bytes and is answered with
    // BadSignature. The three plain RFC vectors show that the stricter rules do not refuse
    // ordinary signatures.
    const auto verdict = verify_ed25519_strict(bytes(c.key), bytes(c.message), bytes(c.signature));
    if (!c.failure) {
      EXPECT_TRUE(verdict) << verdict.error().display();
    } else {
      ASSERT_FALSE(verdict);
      EXPECT_EQ(verdict.error().kind, *c.failure) << verdict.error().display();
    }
  }
}

}  // namespace
}  // namespace scrivanta::platform::crypto
