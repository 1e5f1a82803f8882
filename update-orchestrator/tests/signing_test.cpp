// The firmware signing keyring: version triples, building keyrings, and strict verification
// against RFC 8032 vectors and signatures made by minisign and OpenSSL.

#include "scrivanta/update_orchestrator/signing.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "scrivanta/protocol/hex.hpp"
#include "scrivanta/testing/files.hpp"
#include "signers.hpp"

namespace scrivanta::update_orchestrator::signing {
namespace {

// Checks version parsing, keyring building and Ed25519 verification, first on fixed hex vectors
// and then on signatures made during the run by external programs. Hex text becomes byte vectors
// and keys, these go into keyring entries, and the built keyring judges a version, a message and a
// signature. The helpers report a bad fixture as a test failure of its own, so it isn't mistaken
// for a wrong verdict. A signature is 64 bytes, R in the first half and S in the second, and
// several tests splice or alter one half.
std::vector<std::uint8_t> bytes(std::string_view hex) {
  auto decoded = protocol::hex_decode(hex);
  EXPECT_TRUE(decoded) << hex;
  return decoded.value_or(std::vector<std::uint8_t>{});
}

// The array starts as zeros, so hex that is too short leaves a zero tail; the size check has
// already failed the test by then.
PublicKey key(std::string_view hex) {
  PublicKey k{};
  const auto b = bytes(hex);
  EXPECT_EQ(b.size(), 32u);
  // EXPECT_EQ doesn't stop the function, so the count is capped at both the input's length and 32
  // to keep the copy in bounds.
  std::copy_n(b.begin(), std::min<std::size_t>(b.size(), 32), k.begin());
  return k;
}

// RFC 8032 section 7.1, tests 1 to 3.
const std::string kKey1 = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// This one signs the empty message, kSig2 the single byte 72 and kSig3 the two bytes af 82. The
// first 64 hex digits are R and the last 64 are S.
const std::string kSig1 =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
    "655141438e7a100b";
const std::string kKey2 = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
const std::string kSig2 =
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
    "b00d291612bb0c00";
const std::string kKey3 = "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025";
const std::string kSig3 =
    "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28d"
    "c027beceea1ec40a";
// Test 1's signature with the group order added to S.
const std::string kSig1PlusOrder =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901554c8c7872aa064e049dbb3013fbf29380d25bf5f0595bbe24"
    "655141438e7a101b";
// The little-endian encoding of y = 1, the curve's neutral element.
const std::string kIdentity = "0100000000000000000000000000000000000000000000000000000000000000";
const std::string kZero = "0000000000000000000000000000000000000000000000000000000000000000";
// The encoding of y = 2, for which no curve point exists, so decoding the key has to fail.
const std::string kNotAPoint = "0200000000000000000000000000000000000000000000000000000000000000";

// For entries that are expected to build: the result is dereferenced whether or not the check
// passed. Tests of refused entries call from_entries themselves.
Keyring make(std::vector<KeyringEntry> entries) {
  auto keyring = Keyring::from_entries(std::move(entries));
  EXPECT_TRUE(keyring) << keyring.error().display();
  return std::move(*keyring);
}

TEST(VersionTriple, ReadsOnlyThreeNumericPiecesBeforeTheSuffix) {
  struct Case {
    std::string text;
    std::optional<VersionTriple> expected;
  };
  // The suffix begins at the first - or +, so "1.2.3-beta+x-y" still reads as 1.2.3, while
  // "-1.2.3" and "+1.2.3" have nothing in front of it. Leading zeros are accepted. A piece of
  // 18446744073709551616 is one past 64 bits and is refused, not wrapped.
  const Case cases[] = {
      {"1.2.3", VersionTriple{1, 2, 3}},
      {"1.2.3-rc.1", VersionTriple{1, 2, 3}},
      {"1.2.3+build.7", VersionTriple{1, 2, 3}},
      {"1.2.3-beta+x-y", VersionTriple{1, 2, 3}},
      {"01.002.3", VersionTriple{1, 2, 3}},
      {"18446744073709551615.0.0", VersionTriple{UINT64_MAX, 0, 0}},
      {"18446744073709551616.0.0", std::nullopt},
      {"", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"v1.2.3", std::nullopt},
      {"1..3", std::nullopt},
      {"1.2.", std::nullopt},
      {"+1.2.3", std::nullopt},
      {"1.2.x", std::nullopt},
      {"1.2. 3", std::nullopt},
      {"-1.2.3", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto read = parse_version_triple(c.text);
    if (c.expected) {
      ASSERT_TRUE(read);
      EXPECT_EQ(*read, *c.expected);
    } else {
      ASSERT_FALSE(read);
      // The error is the input text itself, which lets verify quote it in "invalid version string:
      // 1.2".
      EXPECT_EQ(read.error(), c.text);
    }
  }
  // Pieces compare as numbers from the left: 2 is below 10 here, although as text "1.10.0" would
  // sort before "1.2.3".
  EXPECT_LT(*parse_version_triple("1.2.3"), *parse_version_triple("1.10.0"));
  EXPECT_LT(*parse_version_triple("1.9.9"), *parse_version_triple("2.0.0"));
}

TEST(Keyring, BuildingRefusesNoEntriesAndKeysThatAreNoPoint) {
  const auto empty = Keyring::from_entries({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "keyring is empty");

  // The first entry is valid, so the label "second" shows that the error names the entry at fault
  // and not just the start of the list.
  const auto bad = Keyring::from_entries({{"0.0.0", "first", key(kKey1)}, {"1.0.0", "second", key(kNotAPoint)}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, KeyringError::Kind::InvalidPubkey);
  EXPECT_EQ(bad.error().label, "second");
  // Just the prefix is pinned; the reason that follows it may vary.
  EXPECT_TRUE(bad.error().display().starts_with("invalid pubkey for second: ")) << bad.error().display();

  // The all-zero key decodes (a point of order 4): it builds, as a placeholder.
  const auto placeholder = Keyring::from_entries({{"0.0.0", "zero", key(kZero)}});
  ASSERT_TRUE(placeholder);
  EXPECT_TRUE(placeholder->is_placeholder());
  // One real key ends the placeholder state, even with the zero key still listed first.
  EXPECT_FALSE(make({{"0.0.0", "zero", key(kZero)}, {"0.0.0", "real", key(kKey1)}}).is_placeholder());
}

TEST(Keyring, TheDefaultBuildCarriesAPlaceholderThatAcceptsNothing) {
  const auto builtin = Keyring::firmware_release();
  ASSERT_TRUE(builtin) << builtin.error().display();
  ASSERT_EQ(builtin->entries().size(), 1u);
  EXPECT_EQ(builtin->entries()[0].since, "0.0.0");
  EXPECT_EQ(builtin->entries()[0].label, "firmware-release-v1");
  // The refusal is checked while the built-in keyring is a placeholder. A build that carries a
  // real key skips this part, but its single entry must keep the same since and label.
  if (builtin->is_placeholder()) {
    const auto verdict = builtin->verify("1.0.0", "", bytes(kSig1));
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error().display(), "no trusted signing key is provisioned (placeholder keyring)");
  }
}

TEST(Keyring, VerifiesUnderTheEntryRulesWithTheirTexts) {
  // The table below stores pointers to these keyrings, so they have to stay in scope until the
  // loop has finished.
  const Keyring one = make({{"0.0.0", "rfc1", key(kKey1)}});
  const Keyring two = make({{"0.0.0", "rfc1", key(kKey1)}, {"1.0.0", "rfc3", key(kKey3)}});
  const Keyring later = make({{"2.0.0", "rfc1", key(kKey1)}});
  const Keyring placeholder = make({{"0.0.0", "zero", key(kZero)}});
  const Keyring bad_since = make({{"2.0", "rfc1", key(kKey1)}});
  const Keyring small_order = make({{"0.0.0", "identity", key(kIdentity)}});
  // These 64 hex digits are 32 zero bytes for S. With the neutral element as both key and R, S·B =
  // R + h·A becomes 0 = 0 + h·0, which holds for any message, so only the small-order rule can
  // refuse that row.
  const std::string zero_s(64, '0');
  struct Case {
    std::string name;
    const Keyring* keyring;
    std::string version, message_hex, signature_hex;
    std::optional<std::string> failure;
  };
  // An entry counts from its since onward: 1.0.0 reaches the second key and 0.9.9 doesn't. The
  // placeholder answer comes before the length check, as its 10-byte row shows. Adding the group
  // order to S leaves the curve equation true, so that row passes unless S is required to be below
  // the order.
  const Case cases[] = {
      {"RFC 8032 test 1", &one, "1.0.0", "", kSig1, std::nullopt},
      {"a suffixed version", &one, "1.2.3-beta", "", kSig1, std::nullopt},
      {"leading zeros", &one, "01.002.3", "", kSig1, std::nullopt},
      {"the second entry's key", &two, "1.0.0", "af82", kSig3, std::nullopt},
      {"the second entry before its since", &two, "0.9.9", "af82", kSig3, "no trusted key matches signature"},
      {"an entry not yet valid", &later, "1.9.9", "", kSig1, "no trusted key matches signature"},
      {"another signer", &one, "1.0.0", "72", kSig2, "no trusted key matches signature"},
      {"a placeholder, even for 10 bytes", &placeholder, "1.0.0", "", kSig1.substr(0, 20),
       "no trusted signing key is provisioned (placeholder keyring)"},
      {"a placeholder, with a valid signature", &placeholder, "1.0.0", "", kSig1,
       "no trusted signing key is provisioned (placeholder keyring)"},
      {"65 bytes", &one, "1.0.0", "", kSig1 + "00", "signature length invalid: expected 64 bytes, got 65"},
      {"63 bytes", &one, "1.0.0", "", kSig1.substr(2), "signature length invalid: expected 64 bytes, got 63"},
      {"empty", &one, "1.0.0", "", "", "signature length invalid: expected 64 bytes, got 0"},
      {"all zero", &one, "1.0.0", "", std::string(128, '0'), "no trusted key matches signature"},
      {"version 1.2", &one, "1.2", "", kSig1, "invalid version string: 1.2"},
      {"version 1.2.3.4", &one, "1.2.3.4", "", kSig1, "invalid version string: 1.2.3.4"},
      {"version v1.2.3", &one, "v1.2.3", "", kSig1, "invalid version string: v1.2.3"},
      {"an entry's since that is no version", &bad_since, "1.0.0", "", kSig1, "invalid version string: 2.0"},
      {"S plus the group order", &one, "1.0.0", "", kSig1PlusOrder, "no trusted key matches signature"},
      {"a small-order key, R the neutral element, S = 0", &small_order, "1.0.0", "00", kIdentity + zero_s,
       "no trusted key matches signature"},
      {"an R of small order", &one, "1.0.0", "", kZero + kSig1.substr(64), "no trusted key matches signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto verdict = c.keyring->verify(c.version, bytes(c.message_hex), bytes(c.signature_hex));
    if (!c.failure) {
      EXPECT_TRUE(verdict) << verdict.error().display();
    } else {
      ASSERT_FALSE(verdict);
      EXPECT_EQ(verdict.error().display(), *c.failure);
    }
  }
}

TEST(Keyring, EveryFlippedBitFails) {
  const Keyring keyring = make({{"0.0.0", "rfc3", key(kKey3)}});
  const auto message = bytes("af82");
  const auto signature = bytes(kSig3);
  // The untouched pair must verify first, otherwise the failures below would prove nothing about
  // the flips.
  ASSERT_TRUE(keyring.verify("1.0.0", message, signature));
  for (std::size_t bit = 0; bit < signature.size() * 8; ++bit) {
    auto changed = signature;
    // The quotient picks the byte and the remainder the bit within it: bit 37 is byte 4 with mask
    // 1 << 5, or 0x20. The loop covers all 512 bits of the signature.
    changed[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    const auto verdict = keyring.verify("1.0.0", message, changed);
    ASSERT_FALSE(verdict) << "signature bit " << bit;
    // A flip can push S above the group order, as bit 511 does, and must still give the same error
    // kind as a plain mismatch.
    EXPECT_EQ(verdict.error().kind, SigningError::Kind::NoTrustedKey);
  }
  for (std::size_t bit = 0; bit < message.size() * 8; ++bit) {
    auto changed = message;
    changed[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    const auto verdict = keyring.verify("1.0.0", changed, signature);
    ASSERT_FALSE(verdict) << "message bit " << bit;
    EXPECT_EQ(verdict.error().kind, SigningError::Kind::NoTrustedKey);
  }
}

TEST(Keyring, AcceptsWhatIndependentSignersMakeAndAgreesWithLibsodium) {
  // The folder has to outlive the signers, which write and read their key, message and signature
  // files in it.
  scrivanta::testing::TempDir dir;
  testing::Signers signers(dir.path());
  // Both entries are valid from 0.0.0 and a signature doesn't say who made it, so the OpenSSL one
  // passes only if verify goes on past the first key.
  const Keyring keyring =
      make({{"0.0.0", "minisign", signers.minisign_key()}, {"0.0.0", "openssl", signers.openssl_key()}});
  const std::string message = R"({"format":1,"motor_sha256":null,"primary_sha256":"ab","version":"1.0.0"})";
  const auto by_minisign = signers.minisign_sign(message);
  const auto by_openssl = signers.openssl_sign(message);
  ASSERT_EQ(by_minisign.size(), 64u);
  ASSERT_EQ(by_openssl.size(), 64u);
  EXPECT_TRUE(keyring.verify("1.0.0", message, by_minisign));
  EXPECT_TRUE(keyring.verify("1.0.0", message, by_openssl));
  // Reads the signature file that minisign_sign left under the default name, so it must come after
  // that call.
  EXPECT_TRUE(signers.minisign_verifies(message));

  // Changed signatures: our verdict and libsodium's strict one agree on each.
  auto plus_order = by_openssl;
  {  // S + the group order, little-endian addition
    static constexpr std::uint8_t order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                               0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                               0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    unsigned carry = 0;
    // Adds byte by byte from the low end, S starting at offset 32. A sum is at most 255 + 255 + 1
    // = 511, so the carry is 0 or 1: 0x20 + 0xed = 0x10d stores 0x0d and carries 1. S is below the
    // order, so the total fits in 32 bytes and no carry is left over.
    for (std::size_t i = 0; i < 32; ++i) {
      const unsigned sum = plus_order[32 + i] + order[i] + carry;
      plus_order[32 + i] = static_cast<std::uint8_t>(sum);
      carry = sum >> 8;
    }
  }
  auto flipped = by_minisign;
  // Byte 5 lies in the first half, so this changes R and leaves S as it was.
  flipped[5] ^= 0x10;
  struct Row {
    std::string name;
    signing::PublicKey key;
    std::string message;
    std::vector<std::uint8_t> signature;
  };
  const std::vector<Row> rows = {
      {"minisign's", signers.minisign_key(), message, by_minisign},
      {"openssl's", signers.openssl_key(), message, by_openssl},
      {"S plus the order", signers.openssl_key(), message, plus_order},
      {"a flipped bit in R", signers.minisign_key(), message, flipped},
      {"another message", signers.minisign_key(), message + " ", by_minisign},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // libsodium judges against one key, so the keyring gets just that key too; with both keys in
    // it the two verdicts would answer different questions.
    const Keyring single = make({{"0.0.0", "k", row.key}});
    // The rows state no expected verdict, only agreement. The Python helper also returns false
    // when its import fails, and the two genuine rows would then show up as disagreements.
    EXPECT_EQ(single.verify("1.0.0", row.message, row.signature).has_value(),
              signers.sodium_verifies(row.key, row.message, row.signature));
  }
}

}  // namespace
}  // namespace scrivanta::update_orchestrator::signing
