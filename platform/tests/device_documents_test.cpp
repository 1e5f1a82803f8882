/*
 * Checks how the identity and layer rules documents of one device are read from and written to
 * disk, using real files in a temporary folder. Tests put exact text on disk with write_file or
 * call the writer under test, then look at the returned result, the error variant or the stored
 * bytes. A read has two levels: the outer result fails when the file cannot be read or understood,
 * and the optional inside it is empty when there is no file. Layer rules also carry a schema
 * version, which decides whether a read migrates or refuses and whether a write may replace the
 * file.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "scrivanta/platform/stores/device_identity.hpp"
#include "scrivanta/platform/stores/layer_rules_doc.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/mount_fixture.hpp"

namespace {

using namespace scrivanta::platform;
using namespace scrivanta::platform::device_storage;
using scrivanta::testing::TempDir;
using scrivanta::testing::write_file;
namespace fs = std::filesystem;
using scrivanta::testing::file_text;

// tmp must stay declared before the two paths, because members are initialised in declaration
// order and both paths are built from it. googletest makes a fresh fixture for each test, so no
// document carries over from one test to the next.
class DocTest : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path identity = tmp.path() / "devices" / "SN1" / "identity.json";
  fs::path rules = tmp.path() / "devices" / "SN1" / "layer-rules.json";
};

TEST_F(DocTest, IdentityRoundTripKeepsLastAndNumberText) {
  write_file(identity, R"({"b": 1, "a": true, "b": "text", "n": 1.50, "o": {"z": 1, "y": [1, 2]}})");
  auto doc = read_identity(identity);
  ASSERT_TRUE(doc) << doc.error().display();
  ASSERT_TRUE(doc->has_value());
  // Five members are written but b appears twice, so four remain, and b holds the later "text"
  // rather than 1.
  EXPECT_EQ((*doc)->size(), 4u);
  ASSERT_TRUE(write_identity(identity, **doc));
  // Keys come out sorted at both levels, so y moves ahead of z. 1.50 keeps its trailing zero,
  // which would be lost if the number passed through a double.
  EXPECT_EQ(
      file_text(identity),
      "{\n  \"a\": true,\n  \"b\": \"text\",\n  \"n\": 1.50,\n  \"o\": {\n    \"y\": [\n      1,\n      2\n    ],\n"
      "    \"z\": 1\n  }\n}");
  // write_file had already created this file, so the check covers the mode after a replacement.
  // The mask drops the file type bits that st_mode also holds.
  struct stat st {};
  ASSERT_EQ(::stat(identity.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DocTest, LayerRulesAreWrittenPrivately) {
  // The umask belongs to the whole process. Clearing it means the system strips no permission
  // bits, so 0600 has to come from the writer itself. It is put back before the first ASSERT,
  // which would leave the function on failure.
  const mode_t saved = ::umask(0);
  auto wrote = write_layer_rules(rules, LayerRulesDocument{});
  ::umask(saved);
  ASSERT_TRUE(wrote) << wrote.error().display();
  struct stat st {};
  ASSERT_EQ(::stat(rules.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DocTest, IdentityReadOutcomes) {
  auto none = read_identity(identity);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // An empty file counts as malformed, unlike a missing one. [1] and "x" are valid JSON but not
  // objects; the last two have trailing text and a missing closing brace.
  for (const char* bad : {"[1]", "\"x\"", "", "{} x", "{"}) {
    write_file(identity, bad);
    auto r = read_identity(identity);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(std::holds_alternative<MigrationError::Malformed>(r.error().variant())) << bad;
    EXPECT_TRUE(r.error().display().starts_with("file at " + identity.string() + " is malformed JSON: ")) << bad;
  }
  // The byte 0xff never occurs in UTF-8, and here it is reported as Io instead of Malformed.
  write_file(identity, "{\"a\": \"\xff\"}");
  auto r = read_identity(identity);
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<MigrationError::Io>(r.error().variant()));
}

TEST_F(DocTest, EmptyIdentityIsTwoCharacters) {
  ASSERT_TRUE(write_identity(identity, {}));  // the device folder is made first
  EXPECT_EQ(file_text(identity), "{}");
}

TEST_F(DocTest, LayerRulesReadTable) {
  // Structs may arrive as objects or as positional arrays: in the second row [["exact", "a"], 255]
  // is a rule with its selector first and its target layer second. Unknown members such as extra
  // and x are ignored, and value may come before kind. 255 is accepted as a layer and 256 is not.
  struct Case {
    std::string text;
    std::string want;  // "" = reads; else the display text must end with it
  } cases[] = {
      {R"({"schema_version": 1, "data": {"rules": [], "groups": []}})", ""},
      {R"({"schema_version": 1, "data": [[[["exact", "a"], 255]], []], "extra": 1})", ""},
      {R"({"schema_version": 1, "data": {"rules": [{"selector": {"value": "w", "kind": "group"}, "target_layer": 2, "x": 0}], "groups": [["w", ["a", "b"]]]}})",
       ""},
      {R"({"schema_version": "1", "data": {}})", "is malformed JSON: missing or non-integer `schema_version`"},
      {R"({"schema_version": 1.0, "data": {}})", "is malformed JSON: missing or non-integer `schema_version`"},
      {R"({"schema_version": -1, "data": {}})", "is malformed JSON: missing or non-integer `schema_version`"},
      {R"({"data": {}})", "is malformed JSON: missing or non-integer `schema_version`"},
      {R"([1])", "is malformed JSON: missing or non-integer `schema_version`"},
      {R"({"schema_version": 2, "data": null})",
       "reports schema_version 2, but this build only understands up to 1; refusing to load (a newer Plexo wrote it "
       "\xE2\x80\x94 restart this Plexo or upgrade)"},
      {R"({"schema_version": 0, "data": {}})", "; cannot reach v1"},
      {R"({"schema_version": 1})", "did not parse as the current schema: missing field `data`"},
      {R"({"schema_version": 1, "data": {"rules": []}})",
       "did not parse as the current schema: missing field `groups`"},
      {R"({"schema_version": 1, "data": [[]]})",
       "invalid length 1, expected struct LayerRulesDocument with 2 elements"},
      {R"({"schema_version": 1, "data": [[], [], []]})", "invalid length 3, expected fewer elements in array"},
      {R"({"schema_version": 1, "data": {"rules": [{"selector": {"kind": "app", "value": "a"}, "target_layer": 1}], "groups": []}})",
       "unknown variant `app`, expected `exact` or `group`"},
      {R"({"schema_version": 1, "data": {"rules": [{"selector": "exact", "target_layer": 1}], "groups": []}})",
       "invalid type: string \"exact\", expected adjacently tagged enum AppSelector"},
      {R"({"schema_version": 1, "data": {"rules": [{"selector": {"kind": "exact", "value": "a"}, "target_layer": 256}], "groups": []}})",
       "invalid number"},
      {R"({"schema_version": 1, "data": {"rules": [[{"kind": "exact", "value": "a"}]], "groups": []}})",
       "invalid length 1, expected struct LayerRule with 2 elements"},
      {R"({"schema_version": 1, "data": {"rules": [], "groups": [{"name": "w"}]}})", "missing field `members`"},
      {R"({"schema_version": 1, "data": {"rules": [], "groups": [{"name": 3, "members": []}]}})",
       "invalid type: number, expected a string"},
      {R"({"schema_version": 1, "data": {} } x)", "is malformed JSON: "},
  };
  // The version is judged before data: version 2 with null data reports the version, not the data.
  for (const auto& c : cases) {
    write_file(rules, c.text);
    // The empty step list leaves version 0 with no route to 1.
    auto r = read_layer_rules(rules, {});
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.text << " -> " << r.error().display();
      EXPECT_TRUE(r->has_value());
    } else {
      ASSERT_FALSE(r) << c.text;
      auto text = r.error().display();
      // The wanted text may stand anywhere in the message. The last row leaves the parser's own
      // detail open.
      EXPECT_NE(text.find(c.want), std::string::npos) << c.text << " -> " << text;
      EXPECT_NE(text.find(rules.string()), std::string::npos) << text;
    }
  }
}

TEST_F(DocTest, LayerRulesVersionErrorsCarryTheirNumbers) {
  write_file(rules, R"({"schema_version": 0, "data": {}})");
  auto r = read_layer_rules(rules, {});
  ASSERT_FALSE(r);
  // get_if gives null for another variant, so the ASSERT has to come before the fields are read.
  auto* mm = std::get_if<MigrationError::MissingMigration>(&r.error().variant());
  ASSERT_TRUE(mm);
  EXPECT_EQ(mm->from, 0u);
  EXPECT_EQ(mm->current, 1u);
  // A registered step runs on `data` and the result is read as version 1.
  namespace json = scrivanta::protocol::json;
  // The step ignores its input and returns both lists. The file's data is {}, which would fail for
  // its missing fields, so a successful read shows that the step's result was used.
  MigrationList steps{[](json::Value) {
    return json::Value::object({{"rules", json::Value::array({})}, {"groups", json::Value::array({})}});
  }};
  auto migrated = read_layer_rules(rules, steps);
  ASSERT_TRUE(migrated) << migrated.error().display();
  EXPECT_EQ((*migrated)->schema_version, 1u);
}

TEST_F(DocTest, UnreadableLayerRulesIsAnErrorNotNoDocument) {
  EXPECT_FALSE(read_layer_rules(rules, {})->has_value());  // missing: no document
  write_file(rules, R"({"schema_version": 1, "data": {"rules": [], "groups": []}})");
  // Root is not held back by permission bits, so the closed folder would still be readable and
  // this part is skipped.
  if (::geteuid() != 0) {
    fs::permissions(rules.parent_path(), fs::perms::none);
    auto r = read_layer_rules(rules, {});
    // Access is restored before the ASSERT, whose early return would otherwise leave the folder
    // closed.
    fs::permissions(rules.parent_path(), fs::perms::owner_all);
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::holds_alternative<MigrationError::Io>(r.error().variant()));
  }
  // A file in place of the device folder: the metadata cannot be read, and that is an error.
  fs::path odd = tmp.path() / "plain-file";
  write_file(odd, "x");
  // Looking up a name below a plain file fails with ENOTDIR rather than ENOENT, so it must not be
  // taken for a missing document.
  auto r = read_layer_rules(odd / "layer-rules.json", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<MigrationError::Io>(r.error().variant()));
}

TEST_F(DocTest, LayerRulesWriteLayout) {
  ASSERT_TRUE(write_layer_rules(rules, {}));
  // Members keep a fixed order here, unlike the sorted identity file: sorting would put data
  // before schema_version and groups before rules.
  EXPECT_EQ(file_text(rules),
            "{\n  \"schema_version\": 1,\n  \"data\": {\n    \"rules\": [],\n    \"groups\": []\n  }\n}");
  LayerRulesDocument doc{{{AppSelector::group("writing"), 3}}, {{"writing", {"org.gnome.TextEditor"}}}};
  ASSERT_TRUE(write_layer_rules(rules, doc));
  EXPECT_EQ(
      file_text(rules),
      "{\n  \"schema_version\": 1,\n  \"data\": {\n    \"rules\": [\n      {\n        \"selector\": {\n"
      "          \"kind\": \"group\",\n          \"value\": \"writing\"\n        },\n        \"target_layer\": 3\n"
      "      }\n    ],\n    \"groups\": [\n      {\n        \"name\": \"writing\",\n        \"members\": [\n"
      "          \"org.gnome.TextEditor\"\n        ]\n      }\n    ]\n  }\n}");
  auto back = read_layer_rules(rules, {});
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)->data, doc);
  for (const auto& e : fs::directory_iterator(rules.parent_path()))
    EXPECT_EQ(e.path().filename(), "layer-rules.json");  // no temporary left behind
}

TEST_F(DocTest, LayerRulesNeverSavedOverANewerBuildsFile) {
  const std::string newer = R"({"schema_version": 2, "data": {"rules": [], "groups": [], "added_later": true}})";
  write_file(rules, newer);
  // The writer has to look at the version on disk before replacing it. Overwriting would lose
  // added_later, which this build does not know.
  auto refused = write_layer_rules(rules, {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::holds_alternative<MigrationError::NewerThanSupported>(refused.error().variant()));
  EXPECT_EQ(file_text(rules), newer);
  // A version beyond 32 bits is refused as well, never cut down to a smaller one.
  const std::string huge = R"({"schema_version": 4294967297, "data": null})";
  // 4294967297 is 2^32 + 1, so keeping only 32 bits would give 1, the current version, and the
  // write would go through.
  write_file(rules, huge);
  EXPECT_FALSE(write_layer_rules(rules, {}));
  EXPECT_EQ(file_text(rules), huge);
}

}  // namespace
