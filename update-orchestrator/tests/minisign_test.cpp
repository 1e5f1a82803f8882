/*
 * Has the minisign program sign a generated file, then checks that the project's own parsing and
 * verification reach the same verdict as minisign -V. The fixture gives each of its tests two
 * fresh key pairs, a release file and a copy with one byte changed. Signature texts are split into
 * lines, edited and joined again, and the same text goes to both checkers. Refusals in the table
 * must also name the expected reason. The last test works on fixed text and does not run minisign.
 */
#include "scrivanta/update_orchestrator/minisign.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sstream>

#include "minisign_signer.hpp"
#include "scrivanta/protocol/base64.hpp"
#include "scrivanta/testing/files.hpp"

namespace {

namespace fs = std::filesystem;
namespace minisign = scrivanta::update_orchestrator::minisign;
using scrivanta::protocol::base64_decode;
using scrivanta::protocol::base64_encode;
using scrivanta::testing::file_text;
using scrivanta::testing::TempDir;
using scrivanta::testing::write_file;
using scrivanta::update_orchestrator::minisign_signer::KeyPair;
using ::testing::HasSubstr;

// A newline at the end adds no empty line, and empty text gives no lines at all, so check before
// indexing the result.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// The signature file with one byte of a base64 line changed (an XOR on the decoded bytes).
std::string flip_byte(const std::string& text, std::size_t line, std::size_t offset) {
  auto lines = split_lines(text);
  auto bytes = base64_decode(lines.at(line)).value();
  // The XOR changes the byte whatever its value, and encoding it again keeps valid base64 of the
  // same length. The edit thus gets past the decoding and length checks.
  bytes.at(offset) ^= 0x01;
  lines[line] = base64_encode(bytes);
  return join_lines(lines);
}

std::string replace_line(const std::string& text, std::size_t line, const std::string& with) {
  auto lines = split_lines(text);
  lines.at(line) = with;
  return join_lines(lines);
}

// The key id of one signature put into another, leaving its signature bytes alone.
std::string with_key_id_of(const std::string& text, const std::string& other) {
  auto lines = split_lines(text);
  auto bytes = base64_decode(lines.at(1)).value();
  const auto other_bytes = base64_decode(split_lines(other).at(1)).value();
  // A decoded signature line is 2 bytes of algorithm, 8 of key id and 64 of signature, 74 in all;
  // bytes 2 to 9 are the id.
  std::copy_n(other_bytes.begin() + 2, 8, bytes.begin() + 2);
  lines[1] = base64_encode(bytes);
  return join_lines(lines);
}

class MinisignAgreement : public ::testing::Test {
 protected:
  // Has to be declared first: members are built in order of declaration, and the key pairs and
  // paths below use it. It is also destroyed last.
  TempDir dir;
  KeyPair trusted{dir.path(), "trusted"};
  KeyPair other{dir.path(), "other"};
  fs::path release = dir.path() / "release.AppImage";
  fs::path tampered = dir.path() / "tampered.AppImage";

  void SetUp() override {
    std::string bytes;
    // Since 131 is odd, each run of 256 bytes holds every byte value once, zero and newline
    // included. The file starts 7, 138, 13.
    for (int i = 0; i < 5000; ++i) bytes += static_cast<char>((i * 131 + 7) % 256);
    write_file(release, bytes);
    std::string changed = bytes;
    // Keeps the length and changes one bit: byte 2500 is 83 and becomes 115.
    changed[2500] ^= 0x20;
    write_file(tampered, changed);
  }
};

// Every row is judged by our verifier and by `minisign -V` on the same files; both must give the
// row's verdict.
TEST_F(MinisignAgreement, OurVerifierAndMinisignAgreeOnEveryRow) {
  const std::string prehashed = trusted.sign(release, "timestamp:1700000000\tfile:release.AppImage");
  // Later signatures get paths of their own, since by default sign writes to
  // release.AppImage.minisig. The legacy form signs the file's bytes, the prehashed one their
  // BLAKE2b hash.
  const std::string legacy = trusted.sign(release, "legacy form", KeyPair::Form::Legacy, dir.path() / "legacy.minisig");
  const std::string by_other =
      other.sign(release, "signed by another key", KeyPair::Form::Prehashed, dir.path() / "other.minisig");

  struct Row {
    const char* name;
    std::string signature;
    fs::path file;
    bool accepted;
    const char* our_error_part;  // for refused rows
  };
  const Row rows[] = {
      {"prehashed", prehashed, release, true, ""},
      {"legacy", legacy, release, true, ""},
      {"untrusted comment changed", replace_line(prehashed, 0, "untrusted comment: anything at all"), release, true,
       ""},
      {"prehashed, tampered file", prehashed, tampered, false, "does not match the file"},
      {"legacy, tampered file", legacy, tampered, false, "does not match the file"},
      {"tampered trusted comment", replace_line(prehashed, 2, "trusted comment: timestamp:1800000000"), release, false,
       "trusted comment"},
      {"legacy, tampered trusted comment", replace_line(legacy, 2, "trusted comment: legacy form!"), release, false,
       "trusted comment"},
      {"other key id", by_other, release, false, "not with the trusted key"},
      {"other key's signature under the trusted key id", with_key_id_of(by_other, prehashed), release, false,
       "does not match the file"},
      {"signature byte changed", flip_byte(prehashed, 1, 40), release, false, "does not match the file"},
      {"global signature byte changed", flip_byte(prehashed, 3, 5), release, false, "trusted comment"},
      {"algorithm changed to legacy", flip_byte(prehashed, 1, 1) /* 'D' ^ 1 is 'E', not 'd' */, release, false,
       "algorithm"},
      {"malformed: truncated signature line", replace_line(prehashed, 1, split_lines(prehashed)[1].substr(0, 40)),
       release, false, "bytes, not 74"},
      {"malformed: no trusted comment", join_lines({split_lines(prehashed)[0], split_lines(prehashed)[1]}), release,
       false, "fewer than four lines"},
      {"malformed: empty", "", release, false, "fewer than four lines"},
      {"malformed: not base64", replace_line(prehashed, 3, "!!!!"), release, false, "base64"},
  };
  for (const auto& row : rows) {
    const fs::path sig_file = dir.path() / "row.minisig";
    write_file(sig_file, row.signature);
    const bool theirs = trusted.minisign_accepts(row.file, sig_file);

    auto key = minisign::PublicKey::from_file_text(trusted.public_text());
    ASSERT_TRUE(key) << key.error();
    std::optional<std::string> our_error;
    // Parsing and verifying count as one verdict: if parsing fails, verify is not called and the
    // parser's reason is kept. An our_error without a value means accepted.
    if (auto sig = minisign::Signature::parse(row.signature); !sig) {
      our_error = sig.error();
    } else if (auto ok = minisign::verify(*key, file_text(row.file), *sig); !ok) {
      our_error = ok.error();
    }
    const bool ours = !our_error.has_value();
    EXPECT_EQ(theirs, row.accepted) << row.name << " (minisign)";
    EXPECT_EQ(ours, row.accepted) << row.name << " (ours: " << our_error.value_or("accepted") << ")";
    if (!row.accepted && our_error) {
      EXPECT_THAT(*our_error, HasSubstr(row.our_error_part)) << row.name;
    }
  }
}

TEST_F(MinisignAgreement, KeyIdIsPrintedAsMinisignPrintsIt) {
  auto key = minisign::PublicKey::from_file_text(trusted.public_text());
  ASSERT_TRUE(key) << key.error();
  // minisign names the key id in the untrusted comment of the key file it writes.
  EXPECT_THAT(split_lines(trusted.public_text())[0], ::testing::EndsWith(" " + minisign::key_id_text(key->key_id)));
  // And in what -V prints for a signature from another key.
  const fs::path sig_file = dir.path() / "other-key.minisig";
  other.sign(release, "c", KeyPair::Form::Prehashed, sig_file);
  auto other_key = minisign::PublicKey::from_file_text(other.public_text());
  ASSERT_TRUE(other_key);
  // Runs minisign directly because minisign_accepts passes -q and drops the output, which is
  // needed here.
  const auto checked = scrivanta::update_orchestrator::minisign_signer::run_minisign(
      dir.path(), {"-V", "-p", trusted.public_file().string(), "-m", release.string(), "-x", sig_file.string()});
  EXPECT_NE(checked.exit_code, 0);
  EXPECT_THAT(checked.out + checked.err, HasSubstr(" is " + minisign::key_id_text(other_key->key_id) + "\n"));
  // Leading zeros are left out, as minisign does.
  EXPECT_EQ(minisign::key_id_text({0x01, 0, 0, 0, 0, 0, 0, 0}), "1");
  EXPECT_EQ(minisign::key_id_text({0, 0, 0, 0, 0, 0, 0, 0}), "0");
  // The id is stored lowest byte first, so the last byte, A0, is printed first and 0F last.
  EXPECT_EQ(minisign::key_id_text({0x0F, 0, 0, 0, 0, 0, 0, 0xA0}), "A00000000000000F");
}

TEST_F(MinisignAgreement, ConfiguredKeyAndManifestSignatureForms) {
  // This form is the whole key file in base64, comment line included, while from_base64_line takes
  // the second line alone. Both must give the same key and id.
  auto from_config = minisign::PublicKey::from_base64_file(trusted.public_base64_file());
  ASSERT_TRUE(from_config) << from_config.error();
  EXPECT_EQ(trusted.public_base64_file().size() % 4, 0u);
  auto from_line = minisign::PublicKey::from_base64_line(split_lines(trusted.public_text())[1]);
  ASSERT_TRUE(from_line);
  EXPECT_EQ(from_config->key, from_line->key);
  EXPECT_EQ(from_config->key_id, from_line->key_id);

  const std::string sig_text = trusted.sign(release, "manifest form");
  const std::string encoded =
      base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(sig_text.data()), sig_text.size()));
  // The same parser has to take the signature file both wrapped in base64 and as plain text.
  for (const std::string& form : {encoded, sig_text}) {
    auto sig = minisign::Signature::parse_manifest_form(form);
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(sig->trusted_comment, "manifest form");
    EXPECT_TRUE(minisign::verify(*from_config, file_text(release), *sig));
  }
}

TEST(MinisignParsing, MalformedKeysAndSignaturesAreRefusedWithTheirReason) {
  const std::string good_line = "RWSs3WTHZ6QPYr0HUWTppTGD92oz1DdQhWtCyYIBwEw36F0h5wh0xiqb";
  // The unedited line must parse, or the refusals below would prove nothing about their edits.
  ASSERT_TRUE(minisign::PublicKey::from_base64_line(good_line));
  EXPECT_EQ(minisign::key_id_text(minisign::PublicKey::from_base64_line(good_line)->key_id), "620FA467C764DDAC");
  // In the short row 52 characters still decode, to 39 bytes, so the length check answers and not
  // the base64 one. The row of X bytes has the right length of 42 and fails on its algorithm.
  const struct {
    const char* name;
    std::string text;
    const char* part;
  } keys[] = {
      {"short", good_line.substr(0, 52), "bytes, not 42"},
      {"not base64", "RWS*" + good_line.substr(4), "base64"},
      {"no comment line", good_line, "untrusted comment"},
      {"other algorithm", base64_encode(std::vector<std::uint8_t>(42, 'X')), "not an Ed25519 key"},
  };
  for (const auto& k : keys) {
    // The parser is picked by the row's name, so renaming that row would send its text to the line
    // parser, which accepts it. The string_view makes == compare characters rather than pointers.
    auto parsed = std::string_view(k.name) == "no comment line" ? minisign::PublicKey::from_file_text(k.text + "\n")
                                                                : minisign::PublicKey::from_base64_line(k.text);
    ASSERT_FALSE(parsed) << k.name;
    EXPECT_THAT(parsed.error(), HasSubstr(k.part)) << k.name;
  }
  // A third line after the key is refused, while the next check shows that CRLF line ends are
  // accepted.
  EXPECT_FALSE(minisign::PublicKey::from_file_text("untrusted comment: x\n" + good_line + "\nmore\n"));
  EXPECT_TRUE(minisign::PublicKey::from_file_text("untrusted comment: x\r\n" + good_line + "\r\n"));
  EXPECT_FALSE(minisign::PublicKey::from_base64_file("not base64 at all"));
  EXPECT_FALSE(minisign::Signature::parse(std::string(70000, 'a')));
  EXPECT_FALSE(minisign::Signature::parse_manifest_form("%%%%"));
}

}  // namespace
