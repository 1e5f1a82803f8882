// Reading and verifying firmware bundles: one table of bundle files with the exact outcome of
// each, cross-checked against minisign (on the canonical bytes) and libsodium (on changed
// signatures), and the canonical writer every signature covers.

#include "scrivanta/update_orchestrator/bundle.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "scrivanta/platform/crypto/digest.hpp"
#include "scrivanta/protocol/base64.hpp"
#include "scrivanta/protocol/hex.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/update_orchestrator/canonical_json.hpp"
#include "signers.hpp"

namespace scrivanta::update_orchestrator::bundle {
namespace {

using testing::Signers;
using testing::to_bytes;

// Lower-case hex, the form the manifests here use unless a row changes it with upper(). A failed
// digest gives an empty string.
std::string sha256(std::string_view bytes) {
  auto sum = platform::crypto::digest(platform::crypto::DigestAlgorithm::Sha256, bytes);
  return sum ? protocol::hex_lower(*sum) : std::string();
}
std::string b64(std::string_view s) { return scrivanta::protocol::base64_encode(to_bytes(s)); }
std::string b64(const std::vector<std::uint8_t>& s) { return scrivanta::protocol::base64_encode(s); }
// Adds quotes but escapes nothing, so the text must already be valid inside a JSON string. The row
// with a line break relies on this: it passes a backslash and an n, which the JSON reader turns
// into a real line break.
std::string q(std::string_view s) { return "\"" + std::string(s) + "\""; }

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The values from which both the signed text and the manifest in the file are built. The format is
// kept as text because it is inserted unquoted, which lets a row write -1 where an unsigned number
// belongs.
struct ManifestParts {
  std::string format = "1";
  std::string version = "1.4.0";
  std::string primary_sha256;
  std::optional<std::string> motor_sha256;  // absent when none
};

// Spells out the signed bytes by hand: keys in byte order, no white space, and null for an absent
// motor digest. The signers sign this text, so a signature holds only if the code under test
// derives the very same bytes from the parsed manifest.
std::string canonical(const ManifestParts& m) {
  return "{\"format\":" + m.format + ",\"motor_sha256\":" + (m.motor_sha256 ? q(*m.motor_sha256) : "null") +
         ",\"primary_sha256\":" + q(m.primary_sha256) + ",\"version\":" + q(m.version) + "}";
}

// Differs from canonical() on purpose in member order and in leaving out an absent motor digest,
// so a verifier that used the raw manifest text would fail the valid rows. The extra text goes in
// before the closing brace and must bring its own leading comma.
std::string manifest_object(const ManifestParts& m, std::string_view extra = "") {
  std::string out =
      "{\"version\":" + q(m.version) + ",\"format\":" + m.format + ",\"primary_sha256\":" + q(m.primary_sha256);
  if (m.motor_sha256) out += ",\"motor_sha256\":" + q(*m.motor_sha256);
  out += extra;
  return out + "}";
}

// The motor member is raw JSON, not a string to be quoted: callers pass q(...) for a string,
// "null" for an explicit null, and nullopt to leave the member out.
std::string bundle_text(const std::string& manifest, const std::string& signature_b64, const std::string& primary_b64,
                        std::optional<std::string> motor_member) {
  std::string out = "{\"manifest\":" + manifest + ",\"signature_ed25519\":" + q(signature_b64) +
                    ",\"primary_image_b64\":" + q(primary_b64);
  if (motor_member) out += ",\"motor_image_b64\":" + *motor_member;
  return out + "}";
}

// Builds a ring with a single key, so a test that expects no match cannot be satisfied by some
// second entry.
signing::Keyring keyring_of(const signing::PublicKey& key) {
  auto k = signing::Keyring::from_entries({{"0.0.0", "test", key}});
  EXPECT_TRUE(k);
  return std::move(*k);
}

// The member order matters: signers is built from the path of dir, so dir has to be constructed
// before it and is destroyed after it. The primary image contains bytes that are not printable
// text, so it has to survive base64 and hashing as binary data.
class Bundle : public ::testing::Test {
 protected:
  scrivanta::testing::TempDir dir;
  Signers signers{dir.path()};
  const std::string primary = "primary image \x01\x02\xff bytes";
  const std::string motor = "motor image";
};

// Runs every row through parse_and_verify and compares the exact error text, then asks an outside
// implementation whether the signature itself holds. This catches both a wrong outcome and a
// verifier that agrees only with itself.
TEST_F(Bundle, EachFileGivesItsOutcomeAndTheSignersAgree) {
  const signing::Keyring keyring = keyring_of(signers.minisign_key());
  const signing::Keyring placeholder = keyring_of({});

  const ManifestParts with_motor{.primary_sha256 = sha256(primary), .motor_sha256 = sha256(motor)};
  const ManifestParts no_motor{.primary_sha256 = sha256(primary), .motor_sha256 = std::nullopt};
  const ManifestParts upper_primary{.primary_sha256 = upper(sha256(primary)), .motor_sha256 = std::nullopt};
  // Each variant differs from no_motor in one field and is signed in its own right below where a
  // row needs it, so the row fails for that field and not for a bad signature.
  ManifestParts format2 = no_motor;
  format2.format = "2";
  ManifestParts short_version = no_motor;
  short_version.version = "1.4";
  ManifestParts wrong_primary = no_motor;
  wrong_primary.primary_sha256 = sha256("other");

  // The second argument names the signature; the rows repeat that name in minisig so that minisign
  // can check the same signature later.
  const auto sig_motor = signers.minisign_sign(canonical(with_motor), "motor");
  const auto sig_plain = signers.minisign_sign(canonical(no_motor), "plain");
  const auto sig_upper = signers.minisign_sign(canonical(upper_primary), "upper");
  const auto sig_format2 = signers.minisign_sign(canonical(format2), "format2");
  const auto sig_short = signers.minisign_sign(canonical(short_version), "short");

  // An Ed25519 signature is R followed by S, 32 bytes each, with S in little-endian order. Adding
  // the group order to S leaves the verification equation satisfied, so only a range check on S
  // can reject the result.
  auto plus_order = sig_plain;
  {
    static constexpr std::uint8_t order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                               0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                               0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
      // Adds from the lowest byte up, with the part above eight bits going into the next byte:
      // 0xf0 + 0xed is 0x1dd, which stores 0xdd and carries 1. The sum is unsigned rather than a
      // byte so that the carry is not lost.
      const unsigned sum = plus_order[32 + i] + order[i] + carry;
      plus_order[32 + i] = static_cast<std::uint8_t>(sum);
      carry = sum >> 8;
    }
  }
  auto flipped = sig_plain;
  // Byte 40 lies in the second half, so this changes S and leaves R as it was.
  flipped[40] ^= 0x01;
  const std::string plain_b64 = b64(sig_plain);
  std::string noncanonical_b64 = plain_b64;  // 64 bytes end in "A==" / "Q==" / ...: set a spare bit
  // 64 bytes are 21 groups of three and one byte left over, which encode to 86 symbols and two
  // padding signs. The step below counts on this to find the last symbol three characters from the
  // end.
  ASSERT_EQ(noncanonical_b64.substr(noncanonical_b64.size() - 2), "==");
  {
    auto& last = noncanonical_b64[noncanonical_b64.size() - 3];
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // The last symbol carries two data bits and four spare ones, which are zero in canonical text,
    // so its index is a multiple of 16. Setting the lowest bit turns Q (16) into R (17), for
    // instance; a lenient decoder would still produce the same 64 bytes.
    last = alphabet[alphabet.find(last) | 1];
  }

  // Reused by several rows that change only what surrounds it: text after the value, or the
  // keyring.
  const std::string good_plain = bundle_text(manifest_object(no_motor), plain_b64, b64(primary), std::nullopt);
  // Skipping a member keeps no call stack, so even deep nesting there costs only its bytes.
  std::string nested(100000, '[');
  // The brackets balance, so the text is well-formed and a skipped member may hold it in a valid
  // bundle. Read as a manifest, the first bracket opens the array form and the second stands where
  // the format number belongs, hence "sequence, expected u32".
  nested += std::string(100000, ']');

  // Selects who gives the second opinion. Minisign needs a signature file it made itself, so the
  // altered signatures go to libsodium as raw bytes; None is for rows without an outside check.
  enum class Check { None, Minisign, Sodium };
  // The defaults let a row stop after its expected text. prefix_only is for messages that end in a
  // column number, which would shift with any change to the file's length. A null keys pointer
  // leaves the choice of keyring to the loop.
  struct Row {
    std::string name{};
    std::string file{};
    std::string expected{};  // "" = valid
    bool prefix_only = false;
    const signing::Keyring* keys = nullptr;
    Check check = Check::None;
    std::string minisig{};                  // Minisign: the signature file of this row's signature
    std::vector<std::uint8_t> signature{};  // Sodium: the signature in the file
  };
  // The digest rows show that letter case is ignored when an image is compared but not under the
  // signature. A motor image the manifest does not declare is not even decoded, so "%%% not
  // base64" passes there. Columns count from 1: in " x" after the value, the space is at size + 1
  // and the x at size + 2.
  std::vector<Row> rows = {
      {"with a motor image", bundle_text(manifest_object(with_motor), b64(sig_motor), b64(primary), q(b64(motor))), "",
       false, &keyring, Check::Minisign, "motor"},
      {"without a motor image", good_plain, "", false, &keyring, Check::Minisign, "plain"},
      {"an uncovered motor text that is not base64",
       bundle_text(manifest_object(no_motor), plain_b64, b64(primary), q("%%% not base64")), "", false, &keyring,
       Check::Minisign, "plain"},
      {"an uncovered valid motor image", bundle_text(manifest_object(no_motor), plain_b64, b64(primary), q(b64(motor))),
       "", false, &keyring, Check::Minisign, "plain"},
      {"a declared motor image given as null",
       bundle_text(manifest_object(with_motor), b64(sig_motor), b64(primary), "null"),
       "manifest declares a motor image but none is present", false, &keyring, Check::Minisign, "motor"},
      {"a declared motor image left out",
       bundle_text(manifest_object(with_motor), b64(sig_motor), b64(primary), std::nullopt),
       "manifest declares a motor image but none is present", false, &keyring, Check::Minisign, "motor"},
      {"an upper-case digest signed as such",
       bundle_text(manifest_object(upper_primary), b64(sig_upper), b64(primary), std::nullopt), "", false, &keyring,
       Check::Minisign, "upper"},
      {"the digest's letter case changed after signing",
       bundle_text(manifest_object(upper_primary), plain_b64, b64(primary), std::nullopt),
       "bundle signature invalid: no trusted key matches signature", false, &keyring, Check::Minisign, "plain"},
      {"members reordered and indented",
       "{\n  \"primary_image_b64\": " + q(b64(primary)) + ",\n  \"manifest\": {\n    \"primary_sha256\": " +
           q(no_motor.primary_sha256) + ",\n    \"motor_sha256\": null,\n    \"version\": \"1.4.0\",\n" +
           "    \"format\": 1\n  },\n  \"signature_ed25519\": " + q(plain_b64) + "\n}\n",
       "", false, &keyring, Check::Minisign, "plain"},
      {"an extra manifest member, not covered",
       bundle_text(manifest_object(no_motor, ",\"notes\":{\"a\":[1,2]}"), plain_b64, b64(primary), std::nullopt), "",
       false, &keyring, Check::Minisign, "plain"},
      {"the array form", "[" + manifest_object(no_motor) + "," + q(plain_b64) + "," + q(b64(primary)) + ",null]", "",
       false, &keyring, Check::Minisign, "plain"},
      {"an array manifest",
       bundle_text("[1,\"1.4.0\"," + q(no_motor.primary_sha256) + ",null]", plain_b64, b64(primary), std::nullopt), "",
       false, &keyring, Check::Minisign, "plain"},
      {"white space after the value", good_plain + " \t\r\n", "", false, &keyring, Check::Minisign, "plain"},
      {"text after the value", good_plain + " x",
       "bundle parse: trailing characters at line 1 column " + std::to_string(good_plain.size() + 2)},
      {"a repeated member",
       bundle_text(manifest_object(no_motor, ",\"version\":\"1.4.0\""), plain_b64, b64(primary), std::nullopt),
       "bundle parse: duplicate field `version` at line 1 column ", true},
      {"a missing member",
       "{\"manifest\":" + manifest_object(no_motor) + ",\"signature_ed25519\":" + q(plain_b64) + "}",
       "bundle parse: missing field `primary_image_b64` at line 1 column ", true},
      {"a missing manifest member",
       bundle_text("{\"format\":1,\"version\":\"1.4.0\"}", plain_b64, b64(primary), std::nullopt),
       "bundle parse: missing field `primary_sha256` at line 1 column ", true},
      {"a short array", "[" + manifest_object(no_motor) + "," + q(plain_b64) + "]",
       "bundle parse: invalid length 2, expected struct FwBundle with 4 elements at line 1 column ", true},
      {"a manifest that is a string", bundle_text("\"x\"", plain_b64, b64(primary), std::nullopt),
       "bundle parse: invalid type: string \"x\", expected struct FwBundleManifest at line 1 column ", true},
      {"a negative format",
       bundle_text(
           manifest_object({.format = "-1", .version = "1.4.0", .primary_sha256 = "x", .motor_sha256 = std::nullopt}),
           plain_b64, b64(primary), std::nullopt),
       "bundle parse: invalid value: integer `-1`, expected u32 at line 1 column ", true},
      {"deep nesting in a skipped member",
       bundle_text(manifest_object(no_motor, ",\"deep\":" + nested), plain_b64, b64(primary), std::nullopt), "", false,
       &keyring, Check::Minisign, "plain"},
      {"deep nesting where a record is read", bundle_text(nested, plain_b64, b64(primary), std::nullopt),
       "bundle parse: invalid type: sequence, expected u32 at line 1 column ", true},
      {"not JSON", "<bundle>", "bundle parse: expected value at line 1 column 1"},
      {"empty", "", "bundle parse: EOF while parsing a value at line 1 column 0"},
      {"format 2", bundle_text(manifest_object(format2), b64(sig_format2), b64(primary), std::nullopt),
       "unsupported bundle format 2 (expected 1)"},
      {"a signature without its padding",
       bundle_text(manifest_object(no_motor), plain_b64.substr(0, plain_b64.size() - 2), b64(primary), std::nullopt),
       "signature base64 decode failed"},
      {"a signature with spare bits set",
       bundle_text(manifest_object(no_motor), noncanonical_b64, b64(primary), std::nullopt),
       "signature base64 decode failed"},
      {"a signature with a line break",
       bundle_text(manifest_object(no_motor), plain_b64.substr(0, 40) + "\\n" + plain_b64.substr(40), b64(primary),
                   std::nullopt),
       "signature base64 decode failed"},
      {"a 63-byte signature",
       bundle_text(manifest_object(no_motor), b64(std::vector<std::uint8_t>(sig_plain.begin(), sig_plain.end() - 1)),
                   b64(primary), std::nullopt),
       "bundle signature invalid: signature length invalid: expected 64 bytes, got 63"},
      {"a 65-byte signature",
       bundle_text(manifest_object(no_motor), b64([&] {
                     // Works on a copy, as sig_plain is used by other rows. 64 and 65 bytes both
                     // encode to 88 characters, so the wrong length shows only after decoding.
                     auto s = sig_plain;
                     s.push_back(0);
                     return s;
                   }()),
                   b64(primary), std::nullopt),
       "bundle signature invalid: signature length invalid: expected 64 bytes, got 65"},
      {"an empty signature", bundle_text(manifest_object(no_motor), "", b64(primary), std::nullopt),
       "bundle signature invalid: signature length invalid: expected 64 bytes, got 0"},
      {"an all-zero signature",
       bundle_text(manifest_object(no_motor), b64(std::vector<std::uint8_t>(64, 0)), b64(primary), std::nullopt),
       "bundle signature invalid: no trusted key matches signature", false, &keyring, Check::Sodium, "",
       std::vector<std::uint8_t>(64, 0)},
      {"S plus the group order", bundle_text(manifest_object(no_motor), b64(plus_order), b64(primary), std::nullopt),
       "bundle signature invalid: no trusted key matches signature", false, &keyring, Check::Sodium, "", plus_order},
      {"a flipped signature bit", bundle_text(manifest_object(no_motor), b64(flipped), b64(primary), std::nullopt),
       "bundle signature invalid: no trusted key matches signature", false, &keyring, Check::Sodium, "", flipped},
      {"another signer's key", good_plain, "bundle signature invalid: no trusted key matches signature", false,
       nullptr},
      {"a placeholder keyring", good_plain,
       "bundle signature invalid: no trusted signing key is provisioned (placeholder keyring)", false, &placeholder},
      {"a version that is no triple",
       bundle_text(manifest_object(short_version), b64(sig_short), b64(primary), std::nullopt),
       "bundle signature invalid: invalid version string: 1.4", false, &keyring},
      {"a primary image that is not base64", bundle_text(manifest_object(no_motor), plain_b64, "#AAA", std::nullopt),
       "image base64 decode: invalid symbol 35 at offset 0", false, &keyring, Check::Minisign, "plain"},
      {"another primary image", bundle_text(manifest_object(no_motor), plain_b64, b64("tampered"), std::nullopt),
       "primary image hash mismatch (bundle tampered)", false, &keyring, Check::Minisign, "plain"},
      {"another motor image",
       bundle_text(manifest_object(with_motor), b64(sig_motor), b64(primary), q(b64("tampered"))),
       "motor image hash mismatch (bundle tampered)", false, &keyring, Check::Minisign, "motor"},
      {"a motor image that is not base64",
       bundle_text(manifest_object(with_motor), b64(sig_motor), b64(primary), q("AAA")),
       "image base64 decode: invalid input length", false, &keyring, Check::Minisign, "motor"},
  };
  // The other signer's key, for the row in which a correct signature meets a ring that does not
  // contain its key.
  const signing::Keyring other = keyring_of(signers.openssl_key());
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The row for another signer's key is recognised by its name, because its keyring is created
    // after the table. Renaming that row without changing this line would give it the matching
    // keyring, and its bundle would verify.
    const signing::Keyring& keys = row.keys ? *row.keys : (row.name == "another signer's key" ? other : keyring);
    const auto result = FwBundle::parse_and_verify(row.file, keys);
    if (row.expected.empty()) {
      ASSERT_TRUE(result) << result.error().display();
    } else {
      // ASSERT rather than EXPECT, because the lines below read the error, which exists only on
      // failure. It also ends the whole test, so the rows after a failing one do not run.
      ASSERT_FALSE(result);
      if (row.prefix_only) {
        EXPECT_TRUE(result.error().display().starts_with(row.expected)) << result.error().display();
      } else {
        EXPECT_EQ(result.error().display(), row.expected);
      }
    }
    // Errors about images come after the signature has been accepted, so they count as a signature
    // that holds. With another primary image the result is a hash mismatch, for example, yet
    // minisign must still accept the signature.
    const bool signature_holds = result || (result.error().kind != FwBundleError::Kind::Signature &&
                                            result.error().kind != FwBundleError::Kind::SignatureBase64);
    if (row.check == Check::Minisign) {
      // A failed verification returns no bundle, so the file is parsed again without verification
      // to get at the manifest. This is why a row with an outside check must at least parse.
      const auto parsed = protocol::json::from_text<FwBundle>(row.file);
      ASSERT_TRUE(parsed);
      EXPECT_EQ(signers.minisign_verifies(parsed->manifest.canonical_bytes(), row.minisig), signature_holds);
    } else if (row.check == Check::Sodium) {
      const auto parsed = protocol::json::from_text<FwBundle>(row.file);
      ASSERT_TRUE(parsed);
      // The altered signatures all stem from the minisign key or replace its signature, so that
      // key is the one to check them against. Agreement here means that both sides reject them.
      EXPECT_EQ(signers.sodium_verifies(signers.minisign_key(), parsed->manifest.canonical_bytes(), row.signature),
                signature_holds);
    }
  }
}

// Both files contain the same motor image; they differ in whether the signed manifest carries its
// digest. The image may come out only in the first case.
TEST_F(Bundle, TheMotorImageIsHandedOutOnlyWhenTheSignatureCoversIt) {
  const signing::Keyring keyring = keyring_of(signers.openssl_key());
  const ManifestParts with_motor{.primary_sha256 = sha256(primary), .motor_sha256 = sha256(motor)};
  const ManifestParts no_motor{.primary_sha256 = sha256(primary), .motor_sha256 = std::nullopt};
  const auto covered = FwBundle::parse_and_verify(
      bundle_text(manifest_object(with_motor), b64(signers.openssl_sign(canonical(with_motor))), b64(primary),
                  q(b64(motor))),
      keyring);
  ASSERT_TRUE(covered) << covered.error().display();
  const auto image = covered->motor_image();
  // Two layers again: the outer one tells whether decoding worked, the inner one whether there is
  // a covered image. Both must hold before the double dereference below.
  ASSERT_TRUE(image && *image);
  EXPECT_EQ(**image, to_bytes(motor));
  // A decoding failure becomes an empty vector here, which differs from the image and so fails the
  // comparison.
  EXPECT_EQ(covered->primary_image().value_or(std::vector<std::uint8_t>{}), to_bytes(primary));

  const auto uncovered =
      FwBundle::parse_and_verify(bundle_text(manifest_object(no_motor), b64(signers.openssl_sign(canonical(no_motor))),
                                             b64(primary), q(b64(motor))),
                                 keyring);
  ASSERT_TRUE(uncovered) << uncovered.error().display();
  const auto none = uncovered->motor_image();
  // Leaving out the uncovered image is a success without a value, not an error, so a caller can
  // tell it apart from an image that failed to decode.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// Any bytes give an error value, never a crash; every reading error carries its position.
TEST_F(Bundle, ChangedBytesGiveErrorsWithPositions) {
  const signing::Keyring keyring = keyring_of(signers.openssl_key());
  const ManifestParts m{.primary_sha256 = sha256(primary), .motor_sha256 = sha256(motor)};
  const std::string good =
      bundle_text(manifest_object(m), b64(signers.openssl_sign(canonical(m))), b64(primary), q(b64(motor)));
  // The unchanged file has to pass first; otherwise the errors counted below would say nothing
  // about the edits.
  ASSERT_TRUE(FwBundle::parse_and_verify(good, keyring));
  // A fixed start makes each run produce the same edits, so a failure can be repeated. It must not
  // be zero, since the shifts and XORs below would then yield zero for ever.
  std::uint64_t seed = 0x2545F4914F6CDD1Dull;
  auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  int parse_errors = 0, other_errors = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string file = good;
    // One to three edits for each round, applied one after the other, so a later edit may hit text
    // that an earlier one has already changed.
    const int edits = 1 + static_cast<int>(next() % 3);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = next() % file.size();
      // Four kinds of damage: overwrite a byte with an arbitrary value, remove one to eight bytes,
      // insert a character that means something to JSON, or cut the file off. Removing past the
      // end is allowed, as erase stops at the end of the string.
      switch (next() % 4) {
        case 0: file[at] = static_cast<char>(next()); break;
        case 1: file.erase(at, 1 + next() % 8); break;
        // The literal has 11 characters, the escaped quote and backslash counting as one each, so
        // the index stays below its terminating zero.
        case 2: file.insert(at, 1, "{}[]\",:\\0e-"[next() % 11]); break;
        default: file.resize(at); break;
      }
      // Cutting at position 0 or erasing a short rest can empty the file, and the next edit would
      // then take a remainder by zero when it picks its position.
      if (file.empty()) file = "{";
    }
    const auto result = FwBundle::parse_and_verify(file, keyring);
    if (result) continue;  // an edit inside an unsigned, unread spot
    // Parse errors must say where they occurred. The remaining kinds, such as a signature or hash
    // that no longer matches, concern the whole bundle, so for them a non-empty text is enough.
    if (result.error().kind == FwBundleError::Kind::Parse) {
      ++parse_errors;
      ASSERT_TRUE(result.error().json.has_position()) << result.error().display();
      EXPECT_NE(result.error().display().find(" at line "), std::string::npos);
    } else {
      ++other_errors;
      EXPECT_FALSE(result.error().display().empty());
    }
  }
  // Both counters must have moved, or the loop would have left one of the two branches above
  // untested.
  EXPECT_GT(parse_errors, 0);
  EXPECT_GT(other_errors, 0);
}

TEST(BundleSize, TheLimitIsCheckedBeforeParsing) {
  // The key plays no part: one file already fails in the parser and the other on its size, both
  // ahead of any signature check.
  const auto keyring = keyring_of({});
  // Exactly the limit is read (here: white space, which fails as JSON, not on size).
  std::string file(kMaxBundleBytes, ' ');
  auto at_limit = FwBundle::parse_and_verify(file, keyring);
  ASSERT_FALSE(at_limit);
  EXPECT_EQ(at_limit.error().kind, FwBundleError::Kind::Parse);
  // One byte more than the limit: 96 * 1024 * 1024 is 100663296, and the message must name both
  // this number and the actual size. The content is still white space, so a parse error here would
  // mean that the size was looked at too late.
  file.push_back(' ');
  auto over = FwBundle::parse_and_verify(file, keyring);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(), "bundle too large: 100663297 bytes (max 100663296)");
}

// Signatures cover these exact bytes, so any change in the writer's output would invalidate
// bundles that are already signed.
TEST(CanonicalJson, WritesTheOneByteFormSignaturesCover) {
  struct Case {
    std::string name, input, canonical;
  };
  const Case cases[] = {
      {"keys in byte order, a prefix first", R"({"b":1,"a":2,"ab":3,"B":4,"é":5})",
       "{\"B\":4,\"a\":2,\"ab\":3,\"b\":1,\"\xc3\xa9\":5}"},
      {"nested, white space dropped", "{ \"z\" : [ 1 , { \"y\" : null , \"x\" : true } ] , \"a\" : false }",
       R"({"a":false,"z":[1,{"x":true,"y":null}]})"},
      {"numbers as written", R"([0,18446744073709551615,-5,1.50,2e3])", "[0,18446744073709551615,-5,1.50,2e3]"},
      {"escapes", R"(["\"\\\/\b\f\n\r\t\u0001\u001f\u007f\u00e9"])",
       "[\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\"]"},
      {"empty containers", R"({"a":{},"b":[]})", R"({"a":{},"b":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto value = protocol::json::parse(c.input);
    ASSERT_TRUE(value) << value.error().text();
    // The text already in the string must still be there afterwards, which shows that the writer
    // appends and does not start afresh.
    std::string out = "prefix:";
    manifest::write_canonical_json(*value, out);
    EXPECT_EQ(out, "prefix:" + c.canonical);
  }
  // The fields are given in the order format, version, primary digest, motor digest, while the
  // output sorts them by key. The mixed case of "AbC" has to survive, and the absent digest must
  // be written as null, since both are part of what is signed.
  const FwBundleManifest m{1, "1.0.0-rc.1", "AbC", std::nullopt};
  EXPECT_EQ(m.canonical_bytes(), R"({"format":1,"motor_sha256":null,"primary_sha256":"AbC","version":"1.0.0-rc.1"})");
  const FwBundleManifest with_motor{1, "2.0.0", "ab", "cd"};
  EXPECT_EQ(with_motor.canonical_bytes(),
            R"({"format":1,"motor_sha256":"cd","primary_sha256":"ab","version":"2.0.0"})");
}

// Each byte sequence may have just one accepted text. Otherwise the text of a signature or an
// image could be altered without changing the decoded bytes.
TEST(Base64, DecodesOnlyTheCanonicalStandardForm) {
  // A row with a decoded value expects success and leaves the error text empty; a row with nullopt
  // expects exactly that error.
  struct Case {
    std::string text;
    std::optional<std::string> decoded;
    std::string error;
  };
  // In "Zh==" the h has index 33, whose low four bits are not zero, so it is refused as the last
  // symbol; g with index 32 is the canonical one. "Zm9=" fails likewise on its low two bits. The
  // length is checked ahead of the symbols: "Zm9v\n" has five characters and reports its length,
  // not the line break. The numbers in the messages are character codes, such as 45 for the minus
  // sign of the URL alphabet.
  const Case cases[] = {
      {"", "", ""},
      {"Zg==", "f", ""},
      {"Zm8=", "fo", ""},
      {"Zm9v", "foo", ""},
      {"Zm9vYmFy", "foobar", ""},
      {"+/+/", "\xfb\xff\xbf", ""},
      {"Zg", std::nullopt, "invalid input length"},
      {"Zm9", std::nullopt, "invalid input length"},
      {"Zh==", std::nullopt, "invalid last symbol 104 at offset 1"},
      {"Zm9=", std::nullopt, "invalid last symbol 57 at offset 2"},
      {"Zg=A", std::nullopt, "invalid padding"},
      {"Z===", std::nullopt, "invalid padding"},
      {"====", std::nullopt, "invalid padding"},
      {"Zm9v\n", std::nullopt, "invalid input length"},
      {"Zm 9", std::nullopt, "invalid symbol 32 at offset 2"},
      {"Zm-_", std::nullopt, "invalid symbol 45 at offset 2"},
      {"Zm9vZg==Zm9v", std::nullopt, "invalid padding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto decoded = scrivanta::protocol::base64_decode(c.text);
    if (c.decoded) {
      ASSERT_TRUE(decoded) << decoded.error().display();
      EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *c.decoded);
      // Encoding the result must give back the input, which ties the decoder to the one form the
      // encoder writes.
      EXPECT_EQ(scrivanta::protocol::base64_encode(*decoded), c.text);
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().display(), c.error);
    }
  }
}

}  // namespace
}  // namespace scrivanta::update_orchestrator::bundle
