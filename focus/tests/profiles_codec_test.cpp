// The JSON forms of the focus profiles: the reading rules every source shares (the file, the
// migration's output, the account's values), the exact text of the stored file, the step from
// version 1, and the error texts of the focus subsystem.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "scrivanta/focus/detail/profiles_load.hpp"
#include "scrivanta/focus/profiles.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"

namespace scrivanta::focus {
namespace {

namespace fs = std::filesystem;
using platform::MigrationError;

// Passed to the decoder as the configuration directory; the file name gets appended to it. The
// cases below use it only to build error texts, since the JSON itself comes from strings in the
// test.
const fs::path kDir = "/cfg";
// Must stay equal to `kDir` plus the stored file's name, because the expected error texts quote
// this path in full. Changing one without the other makes the error cases fail.
const std::string kFile = "/cfg/focus-profiles.json";

// Turns a case's JSON text into a value. It uses EXPECT because gtest's ASSERT macros need a
// function that returns void, so bad test JSON is recorded as a failure here and the caller
// carries on with a default value.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().text());
  return v ? std::move(*v) : json::Value();
}

// A v2 envelope around one profile whose effects are `effects`.
std::string with_effects(std::string_view effects) {
  // The argument is pasted in as raw JSON, so it may be an object, an array or null but must be
  // complete. The profile id and `active_id` are both "p", which lets many cases share
  // `kMinimalDoc` as their expected result.
  return R"({"schema_version":2,"data":{"profiles":[{"id":"p","name":"P","schema_version":2,"effects":)" +
         std::string(effects) + R"(}],"active_id":"p"}})";
}
// A v2 envelope around `profiles` with `active_id` "p".
std::string with_profiles(std::string_view profiles) {
  // Takes the whole `profiles` value including its brackets, so a case can vary members of the
  // profile itself, which `with_effects` keeps fixed.
  return R"({"schema_version":2,"data":{"profiles":)" + std::string(profiles) + R"(,"active_id":"p"}})";
}

struct ReadCase {
  std::string name;
  // The whole envelope as JSON text, not just its `data`.
  std::string value;
  // Either the error's display text, or the document read back in the stored form.
  std::string expected_error;
  // Looked at only when `expected_error` is empty, so error cases leave it out. Success cases pass
  // "" for the error and give this one explicitly, as members are filled by position.
  std::string expected_doc = "";
};

// gtest finds this overload through the argument's namespace, so it has to stay beside the type.
// Failure output then shows the case name in place of gtest's default rendering of the struct.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// Holds no state of its own; it only ties the parameter type to the test, which runs once per
// `ReadCase`.
class ReadingRules : public ::testing::TestWithParam<ReadCase> {};

// One body serves both outcomes. A non-empty `expected_error` selects the failure path, otherwise
// the decoded document is written back as JSON and compared as text.
TEST_P(ReadingRules, DecodeToTheDocumentOrTheExactError) {
  const auto& c = GetParam();
  auto doc = decode_profiles_value(kDir, parse(c.value));
  if (!c.expected_error.empty()) {
    // Stops the case if decoding succeeds, because there would be no error to read on the next
    // step. The message prints the document that was wrongly accepted.
    ASSERT_FALSE(doc) << json::to_text(doc->to_json());
    EXPECT_EQ(doc.error().display(), c.expected_error);
    // Without this return an error case would fall through to the success check and fail there.
    return;
  }
  ASSERT_TRUE(doc) << doc.error().display();
  // Only `data` is compared, which keeps the envelope's version out of each expected text. Members
  // come out in sorted key order here, so `active_id` precedes `profiles`, unlike the order in the
  // stored file.
  EXPECT_EQ(json::to_text(json::Value(doc->to_json()["data"])), c.expected_doc);
}

// Prefix of the errors raised once the version has been accepted; the cases append the specific
// reason. It is built at startup from `kFile`, so it must stay below it: globals in one source
// file are initialised in order of declaration.
const std::string kPost = "post-migration payload at " + kFile + " did not parse as the current schema: ";
// One text covers each way the version can be unreadable: absent, text, negative, fractional, too
// large, or no object around it. The way the number is written counts, so 2.0 and 2e0 are refused
// although they equal 2. The value 4294967298 is 2^32 + 2 and would pass as version 2 if it were
// cut down to 32 bits.
const std::string kNoVersion = "file at " + kFile + " is malformed JSON: missing or non-integer `schema_version`";
// The result for a profile with nothing but `dnd` set: compact, with sorted keys, and with the
// absent effects left out rather than written as null. Null, empty and short-array inputs share
// it, which shows they all decode to the same document.
constexpr std::string_view kMinimalDoc =
    R"({"active_id":"p","profiles":[{"effects":{"dnd":"toggle"},"id":"p","name":"P","schema_version":2}]})";

// Structs may also be given as arrays, filled by position: ["p","P",2,["toggle"]] is id, name,
// version, effects. Optional trailing elements may be missing, so [[]] is a document without an
// active profile, but an empty or overlong array fails. A version-1 envelope without `data`
// reaches the migration as null and comes out as null, hence its "unit value" error where version
// 2 reports a missing field. The last argument names the tests, so case names must be unique and
// use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Values, ReadingRules,
    ::testing::Values(
        // The envelope and its version.
        ReadCase{"not_an_object", "[2, {}]", kNoVersion},
        ReadCase{"version_missing", R"({"data":{"profiles":[]}})", kNoVersion},
        ReadCase{"version_as_text", R"({"schema_version":"2","data":{"profiles":[]}})", kNoVersion},
        ReadCase{"version_negative", R"({"schema_version":-2,"data":{"profiles":[]}})", kNoVersion},
        ReadCase{"version_fraction", R"({"schema_version":2.0,"data":{"profiles":[]}})", kNoVersion},
        ReadCase{"version_exponent", R"({"schema_version":2e0,"data":{"profiles":[]}})", kNoVersion},
        ReadCase{"version_beyond_32_bits", R"({"schema_version":4294967298,"data":{"profiles":[]}})", kNoVersion},
        ReadCase{"newer", R"({"schema_version":3,"data":{"profiles":[]}})",
                 "file at " + kFile +
                     " reports schema_version 3, but this build only understands up to 2; refusing to load (a newer "
                     "Plexo wrote it — restart this Plexo or upgrade)"},
        ReadCase{"version_zero", R"({"schema_version":0,"data":{"profiles":[]}})",
                 "no migration registered to advance schema_version 0 for " + kFile + "; cannot reach v2"},
        ReadCase{"data_missing", R"({"schema_version":2})", kPost + "missing field `data`"},
        ReadCase{"v1_data_missing", R"({"schema_version":1})",
                 kPost + "invalid type: unit value, expected struct FocusProfilesDoc"},
        // The document.
        ReadCase{"profiles_missing", R"({"schema_version":2,"data":{"active_id":null}})",
                 kPost + "missing field `profiles`"},
        ReadCase{"active_absent", R"({"schema_version":2,"data":{"profiles":[]}})", "",
                 R"({"active_id":null,"profiles":[]})"},
        ReadCase{"active_not_text", R"({"schema_version":2,"data":{"profiles":[],"active_id":7}})",
                 kPost + "invalid type: integer `7`, expected a string"},
        ReadCase{"document_as_array", R"({"schema_version":2,"data":[[],"x"]})", "",
                 R"({"active_id":"x","profiles":[]})"},
        ReadCase{"document_array_without_active", R"({"schema_version":2,"data":[[]]})", "",
                 R"({"active_id":null,"profiles":[]})"},
        ReadCase{"document_array_empty", R"({"schema_version":2,"data":[]})",
                 kPost + "invalid length 0, expected struct FocusProfilesDoc with 2 elements"},
        ReadCase{"document_array_too_long", R"({"schema_version":2,"data":[[],null,1]})",
                 kPost + "invalid length 3, expected 2 elements in sequence"},
        // A profile.
        ReadCase{"profile_minimal", with_effects(R"({"dnd":"toggle"})"), "", std::string(kMinimalDoc)},
        ReadCase{"profile_without_version", with_profiles(R"([{"id":"p","name":"P","effects":{"dnd":"toggle"}}])"),
                 kPost + "missing field `schema_version`"},
        ReadCase{"profile_without_effects", with_profiles(R"([{"id":"p","name":"P","schema_version":2}])"),
                 kPost + "missing field `effects`"},
        ReadCase{"profile_id_not_text",
                 with_profiles(R"([{"id":1,"name":"P","schema_version":2,"effects":{"dnd":"toggle"}}])"),
                 kPost + "invalid type: integer `1`, expected a string"},
        ReadCase{"profile_version_negative",
                 with_profiles(R"([{"id":"p","name":"P","schema_version":-1,"effects":{"dnd":"toggle"}}])"),
                 kPost + "invalid value: integer `-1`, expected u32"},
        ReadCase{"profile_version_fraction",
                 with_profiles(R"([{"id":"p","name":"P","schema_version":1.5,"effects":{"dnd":"toggle"}}])"),
                 kPost + "invalid type: floating point `1.5`, expected u32"},
        ReadCase{"profile_as_array", with_profiles(R"([["p","P",2,["toggle"]]])"), "", std::string(kMinimalDoc)},
        ReadCase{"profile_array_short", with_profiles(R"([["p","P",2]])"),
                 kPost + "invalid length 3, expected struct FocusProfile with 4 elements"},
        ReadCase{
            "unknown_members_dropped",
            with_profiles(
                R"([{"id":"p","name":"P","schema_version":2,"color":"red","effects":{"dnd":"toggle","sound":1}}])"),
            "", std::string(kMinimalDoc)},
        ReadCase{"duplicates_and_empty_name_kept",
                 with_profiles(R"([{"id":"p","name":"","schema_version":9,"effects":{"dnd":"toggle"}},)"
                               R"({"id":"p","name":"","schema_version":9,"effects":{"dnd":"toggle"}}])"),
                 "",
                 R"({"active_id":"p","profiles":[{"effects":{"dnd":"toggle"},"id":"p","name":"","schema_version":9},)"
                 R"({"effects":{"dnd":"toggle"},"id":"p","name":"","schema_version":9}]})"},
        // Effects.
        ReadCase{"dnd_missing", with_effects(R"({"timer":null})"), kPost + "missing field `dnd`"},
        ReadCase{"dnd_as_map", with_effects(R"({"dnd":{"toggle":null}})"), "", std::string(kMinimalDoc)},
        ReadCase{"dnd_other_text", with_effects(R"({"dnd":"on"})"), kPost + "unknown variant `on`, expected `toggle`"},
        ReadCase{"dnd_number", with_effects(R"({"dnd":1})"),
                 kPost + "invalid type: integer `1`, expected string or map"},
        ReadCase{"effects_null_timer_and_tallyglass",
                 with_effects(R"({"dnd":"toggle","timer":null,"tallyglass":null})"), "", std::string(kMinimalDoc)},
        ReadCase{"app_launches_null", with_effects(R"({"dnd":"toggle","app_launches":null})"),
                 kPost + "invalid type: unit value, expected a sequence"},
        ReadCase{"app_launches_empty", with_effects(R"({"dnd":"toggle","app_launches":[]})"), "",
                 std::string(kMinimalDoc)},
        ReadCase{"app_launch_without_target", with_effects(R"({"dnd":"toggle","app_launches":[{}]})"),
                 kPost + "missing field `target`"},
        ReadCase{"app_launch_target_kept_exactly",
                 with_effects(R"({"dnd":"toggle","app_launches":[{"target":" -x "},["b"]]})"), "",
                 R"({"active_id":"p","profiles":[{"effects":{"app_launches":[{"target":" -x "},{"target":"b"}],)"
                 R"("dnd":"toggle"},"id":"p","name":"P","schema_version":2}]})"},
        ReadCase{"effects_array_short", with_effects(R"(["toggle",null])"), "", std::string(kMinimalDoc)},
        ReadCase{"effects_array_empty", with_effects(R"([])"),
                 kPost + "invalid length 0, expected struct ProfileEffects with 4 elements"},
        ReadCase{"timer_without_duration", with_effects(R"({"dnd":"toggle","timer":{}})"),
                 kPost + "missing field `duration_secs`"},
        ReadCase{"timer_too_large", with_effects(R"({"dnd":"toggle","timer":{"duration_secs":4294967296}})"),
                 kPost + "invalid value: integer `4294967296`, expected u32"},
        ReadCase{"timer_exponent", with_effects(R"({"dnd":"toggle","timer":{"duration_secs":1e3}})"),
                 kPost + "invalid type: map, expected u32"},
        ReadCase{"timer_array_empty", with_effects(R"({"dnd":"toggle","timer":[]})"),
                 kPost + "invalid length 0, expected struct TimerEffect with 1 element"},
        ReadCase{"timer_largest", with_effects(R"({"dnd":"toggle","timer":[4294967295]})"), "",
                 R"({"active_id":"p","profiles":[{"effects":{"dnd":"toggle","timer":{"duration_secs":4294967295}},)"
                 R"("id":"p","name":"P","schema_version":2}]})"},
        ReadCase{"tallyglass_without_target", with_effects(R"({"dnd":"toggle","tallyglass":{"reset":true}})"), "",
                 R"({"active_id":"p","profiles":[{"effects":{"dnd":"toggle","tallyglass":{"reset":true,"target":0}},)"
                 R"("id":"p","name":"P","schema_version":2}]})"},
        ReadCase{"tallyglass_without_reset", with_effects(R"({"dnd":"toggle","tallyglass":{"target":5}})"),
                 kPost + "missing field `reset`"},
        ReadCase{"tallyglass_reset_not_boolean", with_effects(R"({"dnd":"toggle","tallyglass":{"reset":1}})"),
                 kPost + "invalid type: integer `1`, expected a boolean"},
        ReadCase{"tallyglass_array_empty", with_effects(R"({"dnd":"toggle","tallyglass":[]})"),
                 kPost + "invalid length 0, expected struct TallyglassEffect with 2 elements"},
        ReadCase{"app_launch_array_empty", with_effects(R"({"dnd":"toggle","app_launches":[[]]})"),
                 kPost + "invalid length 0, expected struct AppLaunchEffect with 1 element"},
        ReadCase{"envelope_as_array_is_not_an_envelope", R"([2,{"profiles":[]}])", kNoVersion}),
    [](const auto& info) { return info.param.name; });

// The stored file, byte for byte: pretty, declared member order, omissions, no final newline.
TEST(ProfilesFile, RendersTheStoredFormExactly) {
  FocusProfilesDoc doc;
  FocusProfile full;
  full.id = "full";
  full.name = "Full \"one\"";
  // Differs from the envelope's 2 on purpose: a profile's own version is written as it stands and
  // is not raised to the file's.
  full.schema_version = 7;
  full.effects.timer = TimerEffect{60};
  // Both members hold false and zero, yet the text below contains them. An effect is left out when
  // it is unset, not when its values are zero.
  full.effects.tallyglass = TallyglassEffect{false, 0};
  // Two launches show that the list keeps its order in the file. `dnd` is never assigned in this
  // test, so its "toggle" in the output is the default.
  full.effects.app_launches = {{"writer"}, {"https://example.org/"}};
  // Leaves timer, tallyglass and launches unset, so its effects shrink to `dnd` alone.
  FocusProfile bare;
  bare.id = "bare";
  bare.name = "Bare";
  bare.schema_version = 2;
  doc.profiles = {full, bare};
  // The raw string ends right after the last brace, which is how the missing final newline is
  // checked. `active_id` was never set and appears as null; unlike the unset effects it is not
  // omitted.
  EXPECT_EQ(render_profiles_file(doc), R"({
  "schema_version": 2,
  "data": {
    "profiles": [
      {
        "id": "full",
        "name": "Full \"one\"",
        "schema_version": 7,
        "effects": {
          "dnd": "toggle",
          "timer": {
            "duration_secs": 60
          },
          "tallyglass": {
            "reset": false,
            "target": 0
          },
          "app_launches": [
            {
              "target": "writer"
            },
            {
              "target": "https://example.org/"
            }
          ]
        }
      },
      {
        "id": "bare",
        "name": "Bare",
        "schema_version": 2,
        "effects": {
          "dnd": "toggle"
        }
      }
    ],
    "active_id": null
  }
})");
  // An empty profile list stays on one line as [] instead of being spread over two.
  FocusProfilesDoc empty;
  // Names no profile in the document; rendering writes the id regardless and does not check it
  // against the list.
  empty.active_id = "gone";
  EXPECT_EQ(render_profiles_file(empty),
            "{\n  \"schema_version\": 2,\n  \"data\": {\n    \"profiles\": [],\n"
            "    \"active_id\": \"gone\"\n  }\n}");
}

TEST(ProfilesFile, WhatIsWrittenReadsBackUnchanged) {
  FocusProfilesDoc doc = default_profiles_doc();
  // The defaults carry a timer and a launch but no tallyglass, so one is added to bring every kind
  // of effect into the round trip.
  doc.profiles[1].effects.tallyglass = TallyglassEffect{true, 500};
  auto back = decode_profiles_value(kDir, parse(render_profiles_file(doc)));
  ASSERT_TRUE(back) << back.error().display();
  // Compares the structs rather than their text, so a member lost in both writing and reading
  // would still show up.
  EXPECT_EQ(*back, doc);
}

TEST(BuiltInProfiles, AreTheThreeDefaultsInOrder) {
  auto profiles = default_profiles();
  // Fatal, because the loop below indexes `profiles` up to the number of expected entries.
  ASSERT_EQ(profiles.size(), 3u);
  // Taken from the code under test instead of being spelled out, so the checks that follow fix
  // only that it is non-empty and starts with https.
  const std::string launch = std::string(web_writing_app_url());
  ASSERT_FALSE(launch.empty());
  EXPECT_TRUE(launch.starts_with("https://")) << launch;
  struct Expected {
    std::string id, name;
    std::optional<std::uint32_t> timer;
    std::vector<AppLaunchEffect> launches;
  };
  // Order matters, as entries are compared by index. Only the first has a launch, and only the
  // second has no timer.
  const std::vector<Expected> expected = {
      {"default-quick-sprint", "Quick Sprint", 900, {{launch}}},
      {"default-deep-work", "Deep Work", std::nullopt, {}},
      {"default-pomodoro", "Pomodoro", 1500, {}},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Adds the profile id to failures inside the loop, which otherwise would not say which entry
    // was at fault.
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ(profiles[i].id, expected[i].id);
    EXPECT_EQ(profiles[i].name, expected[i].name);
    EXPECT_EQ(profiles[i].schema_version, 2u);
    EXPECT_EQ(profiles[i].effects.dnd, DndEffect::toggle);
    // Reduces the optional timer to an optional number so that absence can be compared too: Quick
    // Sprint gives 900 on both sides, Deep Work gives nullopt on both.
    EXPECT_EQ(profiles[i].effects.timer ? std::optional(profiles[i].effects.timer->duration_secs) : std::nullopt,
              expected[i].timer);
    EXPECT_FALSE(profiles[i].effects.tallyglass);
    EXPECT_EQ(profiles[i].effects.app_launches, expected[i].launches);
  }
  auto seeded = json::to_text(default_profiles_json());
  auto doc = default_profiles_doc();
  EXPECT_EQ(doc.active_id, std::optional<std::string>("default-quick-sprint"));
  // The defaults exist as JSON and as a document. Comparing their texts keeps the two from
  // drifting apart.
  EXPECT_EQ(seeded, json::to_text(doc.to_json()));
  EXPECT_THAT(seeded, ::testing::StartsWith(R"({"data":{"active_id":"default-quick-sprint","profiles":[)"));
  // Together with the check before it, this pins the envelope: `data` sorts ahead of
  // `schema_version`, and the version closes the text with 2.
  EXPECT_THAT(seeded, ::testing::EndsWith(R"(]},"schema_version":2})"));
}

// The one step there is: version 1's Quick Sprint gains the web writing application.
struct MigrationCase {
  std::string name;
  std::string data;      // the version-1 `data`
  std::string expected;  // the `data` after the step, compact with sorted keys
};

void PrintTo(const MigrationCase& c, std::ostream* os) { *os << c.name; }

class StepFromVersionOne : public ::testing::TestWithParam<MigrationCase> {};

TEST_P(StepFromVersionOne, GivesQuickSprintItsLaunchAndNothingElse) {
  const auto& c = GetParam();
  // A copy, because the parameter is const and the markers in it are about to be replaced.
  std::string expected = c.expected;
  const std::string url = std::string(web_writing_app_url());
  // Swaps each $URL marker, four characters long, for the real address. The search repeats until
  // none is left, since the case with two Quick Sprint entries holds two markers.
  for (auto at = expected.find("$URL"); at != std::string::npos; at = expected.find("$URL"))
    expected.replace(at, 4, url);
  // The step gets the bare `data` without its envelope and returns a value, not a result that can
  // fail. Input of an unexpected shape therefore passes through unchanged, and complaints are left
  // to the decoding that follows.
  EXPECT_EQ(json::to_text(migrate_v1_to_v2(parse(c.data))), expected);
}

// A launch is added when the list is missing, empty or not a list, while a list with entries is
// kept. It needs an object in `effects`: if that is missing or an array, nothing is added.
// Matching goes by id alone, so each entry with the Quick Sprint id gains the launch, duplicates
// included, and other profiles stay as they were.
INSTANTIATE_TEST_SUITE_P(
    Values, StepFromVersionOne,
    ::testing::Values(
        MigrationCase{"no_launches", R"({"profiles":[{"id":"default-quick-sprint","effects":{"dnd":"toggle"}}]})",
                      R"({"profiles":[{"effects":{"app_launches":[{"target":"$URL"}],"dnd":"toggle"},)"
                      R"("id":"default-quick-sprint"}]})"},
        MigrationCase{"empty_launches", R"({"profiles":[{"id":"default-quick-sprint","effects":{"app_launches":[]}}]})",
                      R"({"profiles":[{"effects":{"app_launches":[{"target":"$URL"}]},"id":"default-quick-sprint"}]})"},
        MigrationCase{"launches_not_a_list",
                      R"({"profiles":[{"id":"default-quick-sprint","effects":{"app_launches":"x"}}]})",
                      R"({"profiles":[{"effects":{"app_launches":[{"target":"$URL"}]},"id":"default-quick-sprint"}]})"},
        MigrationCase{"launches_kept",
                      R"({"profiles":[{"id":"default-quick-sprint","effects":{"app_launches":[{"target":"a"}]}}]})",
                      R"({"profiles":[{"effects":{"app_launches":[{"target":"a"}]},"id":"default-quick-sprint"}]})"},
        MigrationCase{"every_quick_sprint_and_only_it",
                      R"({"active_id":"x","profiles":[{"id":"default-quick-sprint","effects":{}},)"
                      R"({"id":"other","effects":{}},{"id":"default-quick-sprint","effects":{}}]})",
                      R"({"active_id":"x","profiles":[{"effects":{"app_launches":[{"target":"$URL"}]},)"
                      R"("id":"default-quick-sprint"},{"effects":{},"id":"other"},)"
                      R"({"effects":{"app_launches":[{"target":"$URL"}]},"id":"default-quick-sprint"}]})"},
        MigrationCase{"effects_not_an_object", R"({"profiles":[{"id":"default-quick-sprint","effects":[]}]})",
                      R"({"profiles":[{"effects":[],"id":"default-quick-sprint"}]})"},
        MigrationCase{"effects_missing", R"({"profiles":[{"id":"default-quick-sprint"}]})",
                      R"({"profiles":[{"id":"default-quick-sprint"}]})"},
        MigrationCase{"id_not_text", R"({"profiles":[{"id":1,"effects":{}},"x",null]})",
                      R"({"profiles":[{"effects":{},"id":1},"x",null]})"},
        MigrationCase{"profiles_not_a_list", R"({"profiles":{}})", R"({"profiles":{}})"},
        MigrationCase{"not_an_object", R"(null)", R"(null)"}),
    [](const auto& info) { return info.param.name; });

TEST(SyncValues, NormalisingMigratesDropsUnknownsAndFillsDefaults) {
  FocusStore store(kDir);
  // One value exercises several rules at once: an old version, unknown members in the envelope and
  // in the effects, a null timer, a tallyglass without a target, and no `active_id`.
  auto v1 = parse(R"({"schema_version":1,"extra":true,"data":{"profiles":[)"
                  R"({"id":"default-quick-sprint","name":"Q","schema_version":1,"effects":{"dnd":"toggle",)"
                  R"("tallyglass":{"reset":true},"timer":null,"mood":"x"}}]}})");
  auto normal = normalize_profiles_json(store, v1);
  ASSERT_TRUE(normal) << normal.error().display();
  // `extra` and `mood` are gone, the null timer is omitted, the target becomes 0 and `active_id`
  // becomes null. The envelope moves from 1 to 2, but the profile keeps its own version 1, since
  // the step does not touch it.
  EXPECT_EQ(json::to_text(*normal),
            R"({"data":{"active_id":null,"profiles":[{"effects":{"app_launches":[{"target":")" +
                std::string(web_writing_app_url()) +
                R"("}],"dnd":"toggle","tallyglass":{"reset":true,"target":0}},"id":"default-quick-sprint",)"
                R"("name":"Q","schema_version":1}]},"schema_version":2})");

  // A bad value from the account names the local file, and comes back as the store's error.
  FocusStore other("/elsewhere/cfg");
  // `data` is present but empty, so the failure comes from the document's required `profiles` and
  // not from the envelope.
  auto bad = normalize_profiles_json(other, parse(R"({"schema_version":2,"data":{}})"));
  ASSERT_FALSE(bad);
  // Checks the kind of error as well as its text, because callers can tell errors apart by
  // variant.
  EXPECT_TRUE(std::holds_alternative<FocusError::Store>(bad.error().variant()));
  EXPECT_EQ(bad.error().display(),
            "post-migration payload at /elsewhere/cfg/focus-profiles.json did not parse as the current schema: "
            "missing field `profiles`");
}

TEST(SyncValues, DecodeReportsTheVersionTheValueHad) {
  // Unlike `decode_profiles_value`, this takes the path of the file itself, not its directory.
  auto v1 = detail::decode_versioned(kFile, parse(R"({"schema_version":1,"data":{"profiles":[]}})"));
  ASSERT_TRUE(v1);
  // `stored_version` keeps what the input said and `version` what it was brought up to, so a
  // difference such as 1 against 2 shows that a migration ran. For current input both are 2.
  EXPECT_EQ(v1->stored_version, 1u);
  EXPECT_EQ(v1->version, 2u);
  auto v2 = detail::decode_versioned(kFile, parse(R"({"schema_version":2,"data":{"profiles":[]}})"));
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->stored_version, 2u);
  EXPECT_EQ(v2->version, 2u);
}

TEST(HistorySummary, CountsProfilesAndNamesTheActiveOne) {
  FocusProfilesDoc doc;
  EXPECT_EQ(history_summary(doc), "0 profiles (<none> active)");
  // Adds one default-constructed profile, whose id is not set to "a". The summary still prints
  // "a", so it shows `active_id` as given without looking it up in the list.
  doc.profiles.resize(1);
  doc.active_id = "a";
  EXPECT_EQ(history_summary(doc), "1 profiles (a active)");
  EXPECT_EQ(history_summary(default_profiles_doc()), "3 profiles (default-quick-sprint active)");
}

TEST(FocusErrors, DisplayTheirTexts) {
  const fs::path path = "/cfg/focus-profiles.json";
  // A custom message stands in for a real system error, so the expected text does not depend on
  // the platform's own wording.
  const MigrationError io(MigrationError::Io{
      path, platform::SystemError(platform::IoError::custom(platform::IoErrorKind::Other, "disk full"))});
  // Pairs of actual and expected text. The display form is the sentence for people, while the
  // debug form shows the variant's name, with its payload quoted if it has one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {FocusError::store(io).display(), "io error reading or writing /cfg/focus-profiles.json: disk full"},
      {FocusError::not_found("p9").display(), "no such profile: p9"},
      {FocusError::invalid("name must not be empty").display(), "name must not be empty"},
      {OsToggleError(OsToggleError::ShortcutNotInstalled{"Plexo Focus"}).display(),
       "macOS Focus shortcut `Plexo Focus` is not installed"},
      {OsToggleError(OsToggleError::WindowsUnavailable{}).display(),
       "no programmatic Windows Focus/DND toggle exists; user guidance required"},
      {OsToggleError::compositor_unsupported("sway").display(),
       "Linux Focus toggle unsupported on this compositor: sway"},
      {OsToggleError::backend("Inhibit timed out").display(), "OS Focus toggle backend failed: Inhibit timed out"},
      {FocusError::not_found("p9").debug(), "NotFound(\"p9\")"},
      {OsToggleError(OsToggleError::WindowsUnavailable{}).debug(), "WindowsUnavailable"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  // The inner part is taken from `io.debug()` rather than written out, so this pins only the
  // Store(...) wrapper and not the debug format of the migration error.
  EXPECT_EQ(FocusError::store(io).debug(), "Store(" + io.debug() + ")");
}

}  // namespace
}  // namespace scrivanta::focus
