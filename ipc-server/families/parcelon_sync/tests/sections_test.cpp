// The catalogue's document helpers: canonical scope documents (strict and lenient), the "plexo"
// member, the schema check, keymap and layer-rules values, and the conflict record with its id,
// which must equal CPython's bytes hash under PYTHONHASHSEED=0 (SipHash-1-3, zero keys).
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include <fmt/format.h>

#include "scrivanta/ipc_server/parcelon_sync/conflict_id.hpp"
#include "scrivanta/ipc_server/parcelon_sync/sections.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"

namespace scrivanta::ipc_server::parcelon_sync {
namespace {

// A text that doesn't parse fails the test but doesn't stop it: the caller goes on with a default
// json::Value, which is JSON null, so the first failure reported is the one to read.
json::Value parse(std::string_view text) {
  auto value = protocol::json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

// A section whose canonical form wraps the value, or refuses values that are strings.
class TableSection final : public SectionHandler {
 public:
  asio::awaitable<SnapshotResult> snapshot() const override { co_return std::optional<json::Value>(); }
  // The null "gone" is there to show that nulls put in by a handler are stripped as well as those
  // in the input. {"a": null} becomes {"v": {"a": null}, "gone": null} here, and the document
  // function leaves {"v": {}}. The string in a refusal ends up as the tail of the strict error
  // text, as in "not a s".
  CanonicalResult canonicalize(const json::Value& value) const override {
    if (value.is_string()) return std::unexpected("not a " + *value.as_string());
    return json::Value::object({{"v", value}, {"gone", json::Value()}});
  }
  std::optional<json::Value> fresh_value() const override { return std::nullopt; }
  asio::awaitable<ApplyAnswer> apply(json::Value, std::optional<json::Value>) const override {
    co_return ApplyOutcome::Adopted;
  }
};

// Both sections share one handler, so a difference between their results comes from the document
// function. The titles matter to the tests: the strict refusal quotes one in lower case, and the
// conflict record uses one as a label.
SectionList table_sections() {
  auto handler = std::make_shared<const TableSection>();
  return {{"keymap", "Keymap & macros", handler}, {"focus_profiles", "Focus profiles", handler}};
}

TEST(CanonicalDocument, StrictAndLenientForms) {
  const struct {
    std::string_view name;
    std::string_view document;
    Leniency leniency;
    std::string_view expected;  // a document, or the error text
  } cases[] = {
      {"each section canonicalised, nulls stripped", R"({"keymap": 1, "focus_profiles": {"a": null}, "x": null})",
       Leniency::strict, R"({"focus_profiles":{"v":{}},"keymap":{"v":1}})"},
      {"schema_version and unknown members unchanged", R"({"schema_version": 1, "other": [null]})", Leniency::strict,
       R"({"other":[null],"schema_version":1})"},
      {"strict refusal names the lower-case title", R"({"keymap": "s"})", Leniency::strict,
       "the account's keymap & macros can't be read here: not a s"},
      {"lenient drops the member", R"({"keymap": "s", "focus_profiles": 2})", Leniency::lenient,
       R"({"focus_profiles":{"v":2}})"},
      {"not an object passes", R"([1, null])", Leniency::strict, R"([1,null])"},
  };
  // One table holds both outcomes, told apart by the start of the expected text. JSON documents
  // here open with a brace or bracket, so they can't be mistaken for an error. A new refusal case
  // must begin with "the account", or it is checked as a document.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto canonical = canonicalize_document(parse(c.document), table_sections(), c.leniency);
    if (c.expected.starts_with("the account")) {
      // Asking for error() is only valid when there is no value, so this has to be an ASSERT. It
      // leaves the whole test, and the cases after it don't run.
      ASSERT_FALSE(canonical);
      EXPECT_EQ(canonical.error(), c.expected);
    } else {
      ASSERT_TRUE(canonical) << canonical.error();
      // Comparing texts also pins the member order: the first case gives keymap before
      // focus_profiles and expects them sorted by name.
      EXPECT_EQ(protocol::json::to_text(*canonical), c.expected);
    }
  }
  // With no sections listed, the string that table_sections() would refuse passes unchanged even
  // in strict mode, while the null member is still stripped.
  auto no_sections = canonicalize_document(parse(R"({"keymap": "s", "n": null})"), {}, Leniency::strict);
  ASSERT_TRUE(no_sections);
  EXPECT_EQ(protocol::json::to_text(*no_sections), R"({"keymap":"s"})");
}

TEST(CanonicalDocument, PlexoMemberAndSchemaCheck) {
  // A missing member and a document that isn't an object both read as an empty object, so callers
  // get an object without checking first.
  EXPECT_EQ(plexo_section_of(parse(R"({"other": 1})")), json::Value::empty_object());
  EXPECT_EQ(plexo_section_of(parse("[]")), json::Value::empty_object());
  EXPECT_EQ(plexo_section_of(parse(R"({"plexo": {"telemetry": 1}})")), parse(R"({"telemetry": 1})"));
  // An empty answer means the document is accepted; a filled one is the refusal text. A document
  // with no schema_version passes just as version 1 does.
  EXPECT_FALSE(check_server_schema(parse("{}")));
  EXPECT_FALSE(check_server_schema(parse(R"({"schema_version": 1})")));
  auto refused = check_server_schema(parse(R"({"schema_version": 2})"));
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->starts_with("server settings: ")) << *refused;
}

TEST(KeymapValue, ReadsChecksAndWritesBack) {
  const json::Value factory = *keymap_to_value(protocol::Keymap::factory_default("korrin:S1"));
  auto read = keymap_from_value(factory);
  ASSERT_TRUE(read) << read.error();
  // The round trip is compared as JSON values, so a member lost in reading or in writing shows up
  // here.
  EXPECT_EQ(*keymap_to_value(*read), factory);

  json::Value newer = factory;
  // Only the version differs from a value that has just been read without error, so the refusal
  // can have no other cause.
  newer.set("schema_version", 2);
  auto refused = keymap_from_value(newer);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "keymap: written by a newer Plexo (schema 2); update Plexo");

  auto not_a_keymap = keymap_from_value(json::Value("text"));
  ASSERT_FALSE(not_a_keymap);
  EXPECT_TRUE(not_a_keymap.error().starts_with("keymap: ")) << not_a_keymap.error();
}

TEST(LayerRulesValue, UndefinedGroupsAreRefusedByName) {
  // The groups list is empty, so both names are undefined. They are expected in rule order,
  // Writers before Readers, which alphabetical sorting would reverse.
  auto refused = layer_rules_from_value(nullptr, parse(R"({"rules": [
      {"selector": {"kind": "group", "value": "Writers"}, "target_layer": 1},
      {"selector": {"kind": "group", "value": "Readers"}, "target_layer": 2}], "groups": []})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "layer rules: rules name undefined groups: Writers, Readers");

  // An exact selector refers to no group, so an empty groups list is no obstacle.
  auto fine = layer_rules_from_value(nullptr, parse(R"({"rules": [
      {"selector": {"kind": "exact", "value": "org.gnome.gedit"}, "target_layer": 1}], "groups": []})"));
  ASSERT_TRUE(fine) << fine.error();
  auto value = layer_rules_to_value(nullptr, *fine);
  ASSERT_TRUE(value);
  // Here the parsed rules are compared and not the JSON, so the written form may differ from the
  // input as long as it reads back the same.
  EXPECT_EQ(layer_rules_from_value(nullptr, *value).value(), *fine);

  auto garbled = layer_rules_from_value(nullptr, json::Value(3));
  ASSERT_FALSE(garbled);
  EXPECT_TRUE(garbled.error().starts_with("layer rules: ")) << garbled.error();
}

// CPython's hash of the bytes, as 16 hex digits of its two's-complement value.
std::string cpython_hash(std::string_view bytes) {
  std::string hex;
  // Hex digits carry 0xff bytes and JSON quotes through the shell without quoting: "S1\xff"
  // travels as 5331ff. The loop variable is unsigned so that 0xff formats as ff and not as a
  // negative number.
  for (unsigned char c : bytes) hex += fmt::format("{:02x}", c);
  // The seed has to be in the environment before Python starts, since that is when it is read. The
  // mask turns a negative hash into its 64-bit pattern: -2 prints as fffffffffffffffe.
  const std::string command =
      "PYTHONHASHSEED=0 /usr/bin/python3 -c 'import sys; print(\"%016x\" % (hash(bytes.fromhex(sys.argv[1])) & "
      "0xFFFFFFFFFFFFFFFF))' " +
      hex;
  FILE* pipe = ::popen(command.c_str(), "r");
  // Neither this text nor the empty string left when Python prints nothing can equal a 16-digit
  // id, so a machine without /usr/bin/python3 fails the comparison instead of skipping it.
  if (!pipe) return "no python";
  char line[64] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  ::pclose(pipe);
  std::string out = read ? line : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(ConflictId, EqualsCPythonsBytesHashOfTheFedMessage) {
  const std::vector<MergeConflict> conflicts = {
      {"focus_profiles", parse(R"({"a": [1, "x"]})"), json::Value()},
      {"telemetry", json::Value(true), parse(R"({"crash_reports": false})")},
  };
  // The fed message is the target, then key, local and remote for each conflict in turn, every
  // part ended by 0xff. Values are compact JSON, and an absent one is the word null. The literals
  // are split after \xff because a hex escape swallows the hex digits that follow it, such as the
  // f of focus_profiles.
  const std::string user_message = std::string("user\xff") + "focus_profiles\xff" + R"({"a":[1,"x"]})" + "\xff" +
                                   "null\xff" + "telemetry\xff" + "true\xff" + R"({"crash_reports":false})" + "\xff";
  EXPECT_EQ(conflict_id(SyncTarget::user(), conflicts), cpython_hash(user_message));
  // For a device the serial follows the scope word as a part of its own.
  const std::string device_message = std::string("device\xff") + "S1\xff" + "keymap\xff" + "1\xff" + "2\xff";
  EXPECT_EQ(conflict_id(SyncTarget::device("S1"), {{"keymap", json::Value(1), json::Value(2)}}),
            cpython_hash(device_message));
  // Without conflicts the target alone is hashed.
  EXPECT_EQ(conflict_id(SyncTarget::user(), {}), cpython_hash("user\xff"));
}

TEST(ConflictId, StableForTheSameConflictAndChangedByAnyPart) {
  const auto id = [](std::string folder, std::string key, int local, int remote) {
    return conflict_id(SyncTarget::device(std::move(folder)),
                       {{std::move(key), json::Value(local), json::Value(remote)}});
  };
  const std::string base = id("S1", "keymap", 1, 2);
  // The length check holds only if leading zeros are kept, as the %016x on the Python side does.
  EXPECT_EQ(base.size(), 16u);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(id("S1", "keymap", 1, 2), base);
  // From here each call changes one argument of the base, so a part left out of the hash fails on
  // its own line.
  EXPECT_NE(id("S2", "keymap", 1, 2), base);
  EXPECT_NE(id("S1", "layer_rules", 1, 2), base);
  EXPECT_NE(id("S1", "keymap", 3, 2), base);
  EXPECT_NE(id("S1", "keymap", 1, 3), base);
}

TEST(ConflictRecordTest, ReportedPartCarriesLabelsAndBothValues) {
  parcelon_client::user_settings::MergeOutcome merge;
  merge.merged = parse(R"({"keymap": 2})");
  // The first conflict has a known section and a null remote value; the second has a key that
  // table_sections() doesn't list.
  merge.conflicts = {{"keymap", parse(R"({"a": 1})"), json::Value()}, {"mystery", json::Value(1), json::Value(2)}};
  const ConflictRecord record =
      new_conflict_record(table_sections(), SyncTarget::device("S1"), 7, merge, parse(R"({"keymap": 2})"), std::nullopt,
                          parse("{}"), parse(R"({"keymap": {"a": 1}})"));
  EXPECT_EQ(record.generation, 7u);
  EXPECT_EQ(record.target, SyncTarget::device("S1"));
  EXPECT_EQ(record.id, conflict_id(SyncTarget::device("S1"), merge.conflicts));
  const api::SyncConflict& shown = record.reported;
  EXPECT_EQ(shown.id, record.id);
  EXPECT_EQ(shown.scope, api::SyncConflictScope::device);
  EXPECT_EQ(shown.serial, "S1");
  EXPECT_EQ(shown.label, "Korrin S1");
  EXPECT_FALSE(shown.resolving);
  EXPECT_FALSE(shown.resolve_error);
  EXPECT_FALSE(shown.changed_again);
  ASSERT_EQ(shown.items.size(), 2u);
  EXPECT_EQ(shown.items[0].label, "Keymap & macros");
  EXPECT_EQ(shown.items[0].local_json, "{\n  \"a\": 1\n}");
  // A null value is reported as no text at all, although conflict_id feeds it to the hash as
  // "null".
  EXPECT_FALSE(shown.items[0].remote_json);
  // A key without a section is its own label.
  EXPECT_EQ(shown.items[1].label, "mystery");
  EXPECT_EQ(shown.items[1].remote_json, "2");

  const ConflictRecord user =
      new_conflict_record({}, SyncTarget::user(), 1, merge, parse("{}"), parse("{}"), parse("{}"), parse("{}"));
  EXPECT_EQ(user.reported.scope, api::SyncConflictScope::user);
  EXPECT_FALSE(user.reported.serial);
  EXPECT_EQ(user.reported.label, "Account settings");
}

}  // namespace
}  // namespace scrivanta::ipc_server::parcelon_sync
