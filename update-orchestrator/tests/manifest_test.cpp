// Update manifests: one table of manifest files with the exact outcome of each, cross-checked
// against minisign on the canonical bytes, and the version ranking the firmware methods use.

#include "scrivanta/update_orchestrator/manifest.hpp"

#include <gtest/gtest.h>

#include "scrivanta/protocol/base64.hpp"
#include "scrivanta/testing/files.hpp"
#include "signers.hpp"

namespace scrivanta::update_orchestrator::manifest {
namespace {

using testing::Signers;

// The canonical bytes of a manifest, written out by hand in their fixed key order.
std::string canonical(std::string_view family, std::string_view channel, std::string_view version, std::string_view url,
                      std::string_view sha, std::string_view min_plexo, std::string_view min_required,
                      std::string_view notes) {
  // The keys stand in alphabetical order, and the signature has no key because it is made over
  // these very bytes. min_plexo and min_required go in without added quotes, so callers pass
  // finished JSON tokens such as null, true or a version already in quotes. The other arguments
  // are quoted here but not escaped, so they must hold no quote or backslash.
  return "{\"bundle_sha256\":\"" + std::string(sha) + "\",\"bundle_url\":\"" + std::string(url) + "\",\"channel\":\"" +
         std::string(channel) + "\",\"device_family\":\"" + std::string(family) + "\",\"latest_version\":\"" +
         std::string(version) + "\",\"min_compatible_plexo_version\":" + std::string(min_plexo) +
         ",\"min_required\":" + std::string(min_required) + ",\"release_notes\":\"" + std::string(notes) + "\"}";
}

// Both constants go into the signed bytes and into the manifest files, which keeps the two in
// step. The path names korrin even for the dorvik-pad rows: the family is not matched against it.
const std::string kUrl = "https://updates.example/korrin/release/korrin-1.4.0.fwbundle";
const std::string kSha = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

signing::Keyring keyring_of(const signing::PublicKey& key) {
  auto k = signing::Keyring::from_entries({{"0.0.0", "test", key}});
  EXPECT_TRUE(k);
  return std::move(*k);
}

TEST(Manifest, EachFileGivesItsOutcomeAndMinisignAgrees) {
  scrivanta::testing::TempDir dir;
  Signers signers(dir.path());
  const auto keyring = keyring_of(signers.minisign_key());
  const auto placeholder = keyring_of({});

  // This one departs from the default in each optional member, while the next spells out null,
  // false and an empty string. Canonical bytes name the optional members even when the file leaves
  // them out.
  const std::string full = canonical("dorvik-pad", "beta", "1.4.0", kUrl, kSha, "\"1.2.0\"", "true", "Fixes.");
  const std::string defaults = canonical("korrin", "release", "1.4.0", kUrl, kSha, "null", "false", "");
  // Properly signed although 1.4 is not a full version, so that its row is refused for the version
  // and not for a bad signature.
  const std::string short_version = canonical("korrin", "release", "1.4", kUrl, kSha, "null", "false", "");
  const std::string sig_full = scrivanta::protocol::base64_encode(signers.minisign_sign(full, "full"));
  const std::string sig_defaults = scrivanta::protocol::base64_encode(signers.minisign_sign(defaults, "defaults"));
  const std::string sig_short = scrivanta::protocol::base64_encode(signers.minisign_sign(short_version, "short"));

  // Writes the members in another order than the canonical one, signature first, so a row passes
  // only if the verifier rebuilds the canonical bytes instead of checking the text as it stands.
  // extra goes in just before the closing brace and must begin with a comma.
  auto file = [&](std::string_view family, std::string_view channel, std::string_view version, std::string_view sig,
                  std::string_view extra) {
    return "{\"signature_ed25519\":\"" + std::string(sig) + "\",\"latest_version\":\"" + std::string(version) +
           "\",\"channel\":\"" + std::string(channel) + "\",\"device_family\":\"" + std::string(family) +
           "\",\"bundle_url\":\"" + kUrl + "\",\"bundle_sha256\":\"" + kSha + "\"" + std::string(extra) + "}";
  };
  // min_required has to stay last: the row with a changed flag cuts the final four characters,
  // true, and appends false.
  const std::string full_extra =
      ",\"min_compatible_plexo_version\":\"1.2.0\",\"release_notes\":\"Fixes.\",\"min_required\":true";

  struct Row {
    std::string name{};
    std::string text{};
    std::string expected{};  // "" = valid
    // Set for rows whose expected text stops early, before a column number that depends on the
    // length of the text or before the list of family names.
    bool prefix_only = false;
    // Null selects the keyring with the minisign key. Otherwise it points at a local of this test,
    // which outlives the rows.
    const signing::Keyring* keys = nullptr;
    std::string minisig{};  // when set: minisign -V on the canonical bytes must agree
  };
  // The rows also pin the order of the checks. Bad base64 gives the placeholder error under the
  // placeholder ring, so that check comes before decoding; the 63-byte signature decodes and then
  // fails on its length. In the tampered rows the altered value is itself legal, such as channel
  // alpha, so parsing succeeds and the signature check refuses it. The array form holds nine
  // values in a fixed order, neither the canonical one nor that of file.
  const std::vector<Row> rows = {
      {"every member", file("dorvik-pad", "beta", "1.4.0", sig_full, full_extra), "", false, &keyring, "full"},
      {"defaults left out", file("korrin", "release", "1.4.0", sig_defaults, ""), "", false, &keyring, "defaults"},
      {"defaults written out",
       file("korrin", "release", "1.4.0", sig_defaults,
            ",\"release_notes\":\"\",\"min_required\":false,\"min_compatible_plexo_version\":null"),
       "", false, &keyring, "defaults"},
      {"an unknown member and white space",
       "\n " + file("korrin", "release", "1.4.0", sig_defaults, ",\"extra\":[1,{\"a\":null}]") + "\r\n\t ", "", false,
       &keyring, "defaults"},
      {"the array form",
       "[\"korrin\",\"release\",\"1.4.0\",\"" + kUrl + "\",\"" + kSha + "\",\"" + sig_defaults + "\",null,\"\",false]",
       "", false, &keyring, "defaults"},
      {"changed release notes",
       file("dorvik-pad", "beta", "1.4.0", sig_full,
            ",\"min_compatible_plexo_version\":\"1.2.0\",\"release_notes\":\"Fixes!\",\"min_required\":true"),
       "manifest signature verification failed: no trusted key matches signature", false, &keyring, "full"},
      {"a changed flag",
       file("dorvik-pad", "beta", "1.4.0", sig_full, full_extra.substr(0, full_extra.size() - 4) + "false"),
       "manifest signature verification failed: no trusted key matches signature", false, &keyring, "full"},
      {"another channel", file("dorvik-pad", "alpha", "1.4.0", sig_full, full_extra),
       "manifest signature verification failed: no trusted key matches signature", false, &keyring, "full"},
      {"release notes added", file("korrin", "release", "1.4.0", sig_defaults, ",\"release_notes\":\"x\""),
       "manifest signature verification failed: no trusted key matches signature", false, &keyring, "defaults"},
      {"an unknown channel", file("korrin", "stable", "1.4.0", sig_defaults, ""),
       "manifest JSON parse failed: unknown variant `stable`, expected one of `alpha`, `beta`, `release` at line 1 "
       "column ",
       true},
      {"an unknown family", file("dorvik", "release", "1.4.0", sig_defaults, ""),
       "manifest JSON parse failed: unknown variant `dorvik`, expected one of ", true},
      {"a repeated member", file("korrin", "release", "1.4.0", sig_defaults, ",\"channel\":\"beta\""),
       "manifest JSON parse failed: duplicate field `channel` at line 1 column ", true},
      {"a missing member", "{\"device_family\":\"korrin\",\"channel\":\"beta\"}",
       "manifest JSON parse failed: missing field `latest_version` at line 1 column ", true},
      {"a short array", "[\"korrin\",\"beta\"]",
       "manifest JSON parse failed: invalid length 2, expected struct UpdateManifest with 9 elements at line 1 column ",
       true},
      {"a flag that is a string", file("korrin", "release", "1.4.0", sig_defaults, ",\"min_required\":\"yes\""),
       "manifest JSON parse failed: invalid type: string \"yes\", expected a boolean at line 1 column ", true},
      {"not an object", "7",
       "manifest JSON parse failed: invalid type: integer `7`, expected struct UpdateManifest at line 1 column 1"},
      {"text after the value", file("korrin", "release", "1.4.0", sig_defaults, "") + "}",
       "manifest JSON parse failed: trailing characters at line 1 column ", true},
      {"a signature that is not base64", file("korrin", "release", "1.4.0", "not base64!", ""),
       "base64 signature decode failed", false, &keyring},
      {"the same under a placeholder keyring", file("korrin", "release", "1.4.0", "not base64!", ""),
       "manifest signature verification failed: no trusted signing key is provisioned (placeholder keyring)", false,
       &placeholder},
      {"a 64-byte signature over version 1.4", file("korrin", "release", "1.4", sig_short, ""),
       "manifest signature verification failed: invalid version string: 1.4", false, &keyring},
      {"a 63-byte signature",
       file("korrin", "release", "1.4.0", scrivanta::protocol::base64_encode(std::vector<std::uint8_t>(63, 7)), ""),
       "manifest signature verification failed: signature length invalid: expected 64 bytes, got 63", false, &keyring},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto result = UpdateManifest::parse_and_verify(row.text, row.keys ? *row.keys : keyring);
    if (row.expected.empty()) {
      ASSERT_TRUE(result) << result.error().display();
    } else {
      ASSERT_FALSE(result);
      if (row.prefix_only) {
        EXPECT_TRUE(result.error().display().starts_with(row.expected)) << result.error().display();
      } else {
        EXPECT_EQ(result.error().display(), row.expected);
      }
    }
    if (!row.minisig.empty()) {
      // Parsing again without verification yields canonical bytes for refused manifests too. With
      // "Fixes!" in place of "Fixes." they differ from the signed ones in one byte, so minisign
      // must refuse them just as parse_and_verify did.
      const auto parsed = protocol::json::from_text<UpdateManifest>(row.text);
      ASSERT_TRUE(parsed);
      EXPECT_EQ(signers.minisign_verifies(parsed->canonical_bytes(), row.minisig), result.has_value());
    }
  }

  // The table shows that this file is accepted but not where its values land, so the members are
  // read back here.
  const auto read =
      UpdateManifest::parse_and_verify(file("dorvik-pad", "beta", "1.4.0", sig_full, full_extra), keyring);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->device_family, protocol::DeviceFamily::dorvik_pad);
  EXPECT_EQ(read->channel, protocol::UpdateChannel::beta);
  EXPECT_EQ(read->min_compatible_plexo_version, "1.2.0");
  EXPECT_EQ(read->release_notes, "Fixes.");
  EXPECT_TRUE(read->min_required);
  // Ties the code's own serialisation to the hand-written text, byte for byte.
  EXPECT_EQ(read->canonical_bytes(), full);
}

TEST(Manifest, TheSizeLimitComesBeforeParsing) {
  const auto keyring = keyring_of({});
  // 65536 blanks are exactly the limit: they pass the size check and then fail as JSON because
  // they hold no value.
  std::string text(kMaxManifestBytes, ' ');
  const auto at_limit = UpdateManifest::parse_and_verify(text, keyring);
  ASSERT_FALSE(at_limit);
  EXPECT_EQ(at_limit.error().kind, ManifestError::Kind::Parse);
  // One more byte makes 65537. The text is still not valid JSON, so getting the size message shows
  // that the length is checked first.
  text.push_back('{');
  const auto over = UpdateManifest::parse_and_verify(text, keyring);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(), "manifest too large: 65537 bytes (max 65536)");
}

TEST(Manifest, ErrorTextsOfTheKeyringKind) {
  // Filled in by hand, so no real ring has to fail. kind chooses the prefix, and the text of the
  // nested keyring error follows it.
  ManifestError e;
  e.kind = ManifestError::Kind::Keyring;
  e.keyring = signing::KeyringError{signing::KeyringError::Kind::Empty, {}, {}};
  EXPECT_EQ(e.display(), "manifest keyring error: keyring is empty");
}

TEST(VersionIsNewer, RanksSemanticVersionsWithBuildMetadataLast) {
  struct Case {
    std::string candidate, installed;
    bool newer;
  };
  // Numbers decide first, by value and not as text, so 1.10.0 beats 1.9.9. Then a pre-release
  // ranks below the plain version. Build metadata, which Semantic Versioning ignores for
  // precedence, breaks the remaining ties: 1.2.3+b beats 1.2.3, and b.10 beats b.2. Equal versions
  // are not newer. A malformed version on either side answers false: v1.0.0 does not beat 0.9.0,
  // nor does 1.2.3 beat 01.0.0 despite its larger numbers.
  const Case cases[] = {
      {"1.10.0", "1.9.9", true},
      {"1.9.9", "1.10.0", false},
      {"2.0.0", "1.99.99", true},
      {"1.2.3", "1.2.3-beta", true},
      {"1.2.3-beta", "1.2.3", false},
      {"1.2.3", "1.2.3", false},
      {"01.2.3", "1.0.0", false},
      {"1.2.3", "01.0.0", false},
      {"1.2.3+b", "1.2.3", true},
      {"1.2.3", "1.2.3+b", false},
      {"1.2.3+b", "1.2.3+b", false},
      {"1.2.3+b.2", "1.2.3+b.10", false},
      {"1.2.3+b.10", "1.2.3+b.2", true},
      {"1.2.3+b", "1.2.3+a.1", true},
      {"1.2.3+a.1", "1.2.3+a", true},
      {"1.2.3-beta+z", "1.2.3", false},
      {"1.0.0-alpha.1", "1.0.0-alpha", true},
      {"1.0.0-alpha.beta", "1.0.0-alpha.1", true},
      {"1.0.0-beta.11", "1.0.0-beta.2", true},
      {"1.0.0-rc.1", "1.0.0-beta.11", true},
      {"1.0.0-alpha.01", "1.0.0", false},
      {"1.0.0-", "0.9.0", false},
      {"1.0.0+", "0.9.0", false},
      {"1.0", "0.9.0", false},
      {"1.0.0.0", "0.9.0", false},
      {"v1.0.0", "0.9.0", false},
      {"1.0.0-a_b", "0.9.0", false},
      {"", "0.9.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.candidate + " over " + c.installed);
    EXPECT_EQ(version_is_newer(c.candidate, c.installed), c.newer);
  }
}

}  // namespace
}  // namespace scrivanta::update_orchestrator::manifest
