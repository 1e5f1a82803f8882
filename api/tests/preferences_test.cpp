/*
 * Checks the preferences in their three JSON forms: the stored file, the snapshot and the patch.
 * Files are read with json::from_text, whose errors carry line and column, while patches and
 * single results are read from parsed values, whose errors do not. A file keeps members it does
 * not know and writes them back, whereas a patch refuses them. The last test joins the parts by
 * reading a patch and passing it to apply_patch.
 */
#include "scrivanta/api/preferences.hpp"

#include <gtest/gtest.h>

#include "case_table.hpp"

namespace {

using namespace scrivanta::api;
using cases::Case;
using scrivanta::protocol::Theme;

// What a file reads as, in the compact declared-order text of the file writer, or the error.
std::string read_file(std::string_view text) {
  // Reading directly from text, not through cases::parse, is what gives the errors their position.
  auto r = json::from_text<PreferencesFile>(text);
  if (!r) return "err " + r.error().text();
  return "ok " + json::to_text(*r);
}

// A fragment without outer braces, so that rows can put schema_version before it and telemetry or
// unknown members after it. Telemetry is left out because its default is absent, which the file
// does not write.
constexpr const char* kDefaults =
    R"("typing_test":{"duration_s":60,"history":[],"chime":true},"typing_speed":{"widget":false,"menu_bar":true},)"
    R"("theme":"system")";

// Owns its strings because some expected texts are joined from kDefaults at run time; a row that
// merely pointed at them would outlive the temporaries.
struct OwnedCase {
  std::string input;
  std::string expected;
};

// schema_version is required, while each group may be missing and then takes its defaults. A
// typing_test that is present must have duration_s, but an empty typing_speed or telemetry is
// accepted.
TEST(PreferencesFile, ReadsWithDefaultsAndRefusesWithPositionedTexts) {
  const std::string defaults_only = std::string(R"(ok {"schema_version":1,)") + kDefaults + "}";
  // Columns count from 1 and point at the last character read. In {"theme": "dark"} the missing
  // member is noticed at the closing brace, column 17; the repeated theme is reported at the end
  // of its second key, column 46. Unknown top-level members come back after the declared ones in
  // key order, with 2.50 keeping its zero, but an unknown member inside typing_test is dropped. A
  // repeated unknown member keeps its last value. The duration 45 stays as it is, since reading
  // does not normalize.
  const OwnedCase table[] = {
      {R"({"schema_version": 1})", defaults_only},
      {R"(  {"schema_version": 1}  )", defaults_only},
      {R"({"schema_version": 7, "theme": {"dark": null}})",
       R"(ok {"schema_version":7,"typing_test":{"duration_s":60,"history":[],"chime":true},)"
       R"("typing_speed":{"widget":false,"menu_bar":true},"theme":"dark"})"},
      {R"({"theme": "dark"})", "err missing field `schema_version` at line 1 column 17"},
      {R"("x")", "err invalid type: string \"x\", expected struct PreferencesFile at line 1 column 3"},
      {R"({"schema_version": 1, "typing_test": {}})", "err missing field `duration_s` at line 1 column 39"},
      {R"({"schema_version": 1, "typing_test": []})",
       "err invalid length 0, expected struct TypingTestSettings with 3 elements at line 1 column 39"},
      {R"({"schema_version": 1, "typing_test": [30]})",
       R"(ok {"schema_version":1,"typing_test":{"duration_s":30,"history":[],"chime":true},)"
       R"("typing_speed":{"widget":false,"menu_bar":true},"theme":"system"})"},
      {R"({"schema_version": 1, "typing_test": null})",
       "err invalid type: unit value, expected struct TypingTestSettings at line 1 column 41"},
      {R"({"schema_version": 1, "telemetry": null})", defaults_only},
      {R"({"schema_version": 1, "telemetry": {}})",
       std::string(R"(ok {"schema_version":1,)") + kDefaults +
           R"(,"telemetry":{"crash_reports":false,"usage_telemetry":false}})"},
      {R"({"schema_version": 1, "telemetry": [true]})",
       std::string(R"(ok {"schema_version":1,)") + kDefaults +
           R"(,"telemetry":{"crash_reports":true,"usage_telemetry":false}})"},
      {R"({"schema_version": 1, "telemetry": 3})",
       "err invalid type: integer `3`, expected struct TelemetryConsent at line 1 column 36"},
      {R"({"schema_version": 1, "typing_speed": {}})", defaults_only},
      {R"({"schema_version": 1, "typing_speed": [true]})",
       R"(ok {"schema_version":1,"typing_test":{"duration_s":60,"history":[],"chime":true},)"
       R"("typing_speed":{"widget":true,"menu_bar":true},"theme":"system"})"},
      {R"({"schema_version": 1, "typing_speed": "on"})",
       "err invalid type: string \"on\", expected struct TypingSpeedSettings at line 1 column 42"},
      {R"({"schema_version": 1, "theme": "dark", "theme": "light"})",
       "err duplicate field `theme` at line 1 column 46"},
      {R"({"schema_version": 1, "zeta": [1, {"a": null}], "alpha": 2.50, "typing_test": {"duration_s": 45, "extra": 1}})",
       R"(ok {"schema_version":1,"typing_test":{"duration_s":45,"history":[],"chime":true},)"
       R"("typing_speed":{"widget":false,"menu_bar":true},"theme":"system","alpha":2.50,"zeta":[1,{"a":null}]})"},
      {R"({"schema_version": 1, "x": 1, "x": 2})",
       std::string(R"(ok {"schema_version":1,)") + kDefaults + R"(,"x":2})"},
      {R"({"schema_version": 1, "typing_test": {"duration_s": 60, "history": null}})",
       "err invalid type: unit value, expected a sequence at line 1 column 71"},
  };
  for (const auto& c : table) EXPECT_EQ(read_file(c.input), c.expected) << c.input;
  // The file type has no positional form, unlike the groups inside it.
  EXPECT_EQ(cases::text_message<PreferencesFile>("[1]"), "err invalid type: sequence, expected struct PreferencesFile");
}

// None of the eight members has a default, so a short array or an object lacking one is refused.
TEST(TypingTestResult, ReadsAllEightMembersOnEveryPath) {
  // The row 1 to 8 shows the positional order: 1 lands in finished_at_ms, 5 in accuracy_pct and 8
  // in corrections. finished_at_ms is signed and accepts -5. With several members missing, the
  // error names the first, finished_at_ms.
  const Case table[] = {
      {R"({"finished_at_ms": -5, "duration_s": 60, "average_wpm": 70, "peak_wpm": 90, "accuracy_pct": 98,)"
       R"( "words": 70, "misses": 2, "corrections": 1, "extra": true})",
       R"(ok {"accuracy_pct":98,"average_wpm":70,"corrections":1,"duration_s":60,"finished_at_ms":-5,"misses":2,)"
       R"("peak_wpm":90,"words":70})"},
      {R"([1, 2, 3, 4, 5, 6, 7, 8])",
       R"(ok {"accuracy_pct":5,"average_wpm":3,"corrections":8,"duration_s":2,"finished_at_ms":1,"misses":7,)"
       R"("peak_wpm":4,"words":6})"},
      {R"([1, 2, 3, 4, 5, 6, 7])", "err invalid length 7, expected struct TypingTestResult with 8 elements"},
      {R"({"duration_s": 60})", "err missing field `finished_at_ms`"},
      {R"({"finished_at_ms": 1, "duration_s": 60, "average_wpm": 70, "peak_wpm": 90, "accuracy_pct": 98, "words": 70, "misses": 2})",
       "err missing field `corrections`"},
      {R"({"finished_at_ms": 1, "duration_s": 60, "average_wpm": 70.5, "peak_wpm": 90, "accuracy_pct": 98, "words": 70, "misses": 2, "corrections": 1})",
       "err invalid number"},
      {R"(true)", "err invalid type: boolean `true`, expected struct TypingTestResult"},
  };
  for (const auto& c : table) EXPECT_EQ(cases::read_value<TypingTestResult>(c.input), c.expected) << c.input;
  // In a file the fraction is refused with its position.
  EXPECT_EQ(
      read_file(R"({"schema_version": 1, "typing_test": {"duration_s": 60, "history": [[1, 2, 3.5, 4, 5, 6, 7, 8]]}})"),
      "err invalid type: floating point `3.5`, expected u32 at line 1 column 78");
}

// The layout is part of the expectation: two spaces per level, no newline at the end, and no
// telemetry key at all when there is no consent.
TEST(PreferencesFile, WritesIndentedTextInDeclaredOrderWithoutAbsentTelemetry) {
  PreferencesFile f;
  f.schema_version = 1;
  f.preferences.theme = Theme::dark;
  // Initialized by position, so reordering the struct's members would silently change what these
  // numbers mean. The distinct neighbours in the expected text would reveal it.
  f.preferences.typing_test.history.push_back({100, 60, 70, 90, 98, 70, 2, 1});
  // Given with b before a to show that nested unknown objects are written in key order, unlike the
  // declared members.
  f.other_members["extra"] = json::Value::object({{"b", 1}, {"a", 2}});
  EXPECT_EQ(f.to_text(),
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"typing_test\": {\n"
            "    \"duration_s\": 60,\n"
            "    \"history\": [\n"
            "      {\n"
            "        \"finished_at_ms\": 100,\n"
            "        \"duration_s\": 60,\n"
            "        \"average_wpm\": 70,\n"
            "        \"peak_wpm\": 90,\n"
            "        \"accuracy_pct\": 98,\n"
            "        \"words\": 70,\n"
            "        \"misses\": 2,\n"
            "        \"corrections\": 1\n"
            "      }\n"
            "    ],\n"
            "    \"chime\": true\n"
            "  },\n"
            "  \"typing_speed\": {\n"
            "    \"widget\": false,\n"
            "    \"menu_bar\": true\n"
            "  },\n"
            "  \"theme\": \"dark\",\n"
            "  \"extra\": {\n"
            "    \"a\": 2,\n"
            "    \"b\": 1\n"
            "  }\n"
            "}");
  // The written text must read back to an equal value, unknown members included; otherwise a load
  // and save would lose data.
  auto back = json::from_text<PreferencesFile>(f.to_text());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, f);
}

// The snapshot differs from the file in two ways: keys are sorted at each level, and missing
// consent is written as null instead of being left out.
TEST(PreferencesSnapshot, WritesEveryMemberInKeyOrderWithNullTelemetry) {
  // Version 5 with default preferences, so the expected text also pins the defaults.
  PreferencesSnapshot s{5, {}};
  EXPECT_EQ(json::to_text(s.to_value()),
            R"({"value":{"telemetry":null,"theme":"system","typing_speed":{"menu_bar":true,"widget":false},)"
            R"("typing_test":{"chime":true,"duration_s":60,"history":[]}},"version":5})");
  // Once consent is set, an object with both flags replaces the null.
  s.value.telemetry = TelemetryConsent{true, false};
  EXPECT_EQ(json::to_text(s.to_value()["value"]["telemetry"]), R"({"crash_reports":true,"usage_telemetry":false})");
}

// What a patch carries, as a short text: the groups and members present.
std::string describe(const PreferencesPatch& p) {
  std::string out;
  // Tests whether the optional is set, not the flag's value, so an explicit false prints
  // "widget=false" and an absent flag prints nothing.
  auto flag = [&](const char* name, const std::optional<bool>& b) {
    if (b) out += std::string(name) + "=" + (*b ? "true" : "false") + " ";
  };
  // The braces are printed for a group that is present, even when it is empty. That keeps
  // {"telemetry": {}}, shown as "telemetry{ } ", apart from a patch without telemetry. Each piece
  // ends in a space, which the expected texts must include.
  if (p.typing_test) {
    out += "typing_test{ ";
    if (p.typing_test->duration_s) out += "duration_s=" + std::to_string(*p.typing_test->duration_s) + " ";
    // Shows the number of results, so an empty history prints "history=0" and stays distinct from
    // no history.
    if (p.typing_test->history) out += "history=" + std::to_string(p.typing_test->history->size()) + " ";
    flag("chime", p.typing_test->chime);
    out += "} ";
  }
  if (p.typing_speed) {
    out += "typing_speed{ ";
    flag("widget", p.typing_speed->widget);
    flag("menu_bar", p.typing_speed->menu_bar);
    out += "} ";
  }
  if (p.theme) out += "theme=" + std::string(scrivanta::protocol::name_of(*p.theme)) + " ";
  if (p.telemetry) {
    out += "telemetry{ ";
    flag("crash_reports", p.telemetry->crash_reports);
    flag("usage_telemetry", p.telemetry->usage_telemetry);
    out += "} ";
  }
  return out;
}

// Absent and null both mean no change, for groups and for members inside them. Unknown names are
// refused at both levels, so a misspelt setting gives an error instead of being ignored.
TEST(PreferencesPatch, ReadsOptionalGroupsAndRefusesUnknownNames) {
  // Positions are typing_test, typing_speed, theme, telemetry; null skips one, and a fifth element
  // is refused even if null. Messages list two names as "a or b" and longer lists as "one of".
  // Theme names are case-sensitive, so "Light" fails. The duration 45 is carried unchanged,
  // because the patch itself is not normalized.
  const Case table[] = {
      {R"({"typing_speed": {"widget": true}})", "ok typing_speed{ widget=true } "},
      {R"({"typing_test": null})", "ok "},
      {R"({})", "ok "},
      {R"([])", "ok "},
      {R"([null, [false, true], "dark"])", "ok typing_speed{ widget=false menu_bar=true } theme=dark "},
      {R"({"typing_test": {"duration_s": 180, "history": [], "chime": null}})",
       "ok typing_test{ duration_s=180 history=0 } "},
      {R"({"typing_test": [45]})", "ok typing_test{ duration_s=45 } "},
      {R"({"telemetry": {"usage_telemetry": false}, "theme": {"light": null}})",
       "ok theme=light telemetry{ usage_telemetry=false } "},
      {R"({"telemetry": {}})", "ok telemetry{ } "},
      {R"({"theme": "dark", "colour": "red"})",
       "err unknown field `colour`, expected one of `typing_test`, `typing_speed`, `theme`, `telemetry`"},
      {R"({"typing_speed": {"size": 2}})", "err unknown field `size`, expected `widget` or `menu_bar`"},
      {R"({"typing_test": {"length": 2}})",
       "err unknown field `length`, expected one of `duration_s`, `history`, `chime`"},
      {R"({"telemetry": {"crash": true}})", "err unknown field `crash`, expected `crash_reports` or `usage_telemetry`"},
      {R"(null)", "err invalid type: unit value, expected struct PreferencesPatch"},
      {R"("x")", "err invalid type: string \"x\", expected struct PreferencesPatch"},
      {R"({"typing_test": 5})", "err invalid type: number, expected struct TypingTestPatch"},
      {R"({"typing_speed": "big"})", "err invalid type: string \"big\", expected struct TypingSpeedPatch"},
      {R"({"telemetry": true})", "err invalid type: boolean `true`, expected struct TelemetryConsentPatch"},
      {R"({"typing_speed": {"widget": 1}})", "err invalid type: number, expected a boolean"},
      {R"({"typing_test": {"history": {}}})", "err invalid type: map, expected a sequence"},
      {R"({"typing_test": {"duration_s": -1}})", "err invalid number"},
      {R"({"theme": "Light"})", "err unknown variant `Light`, expected one of `system`, `light`, `dark`"},
      {R"([null, null, null, null, null])", "err invalid length 5, expected fewer elements in array"},
  };
  for (const auto& c : table) {
    // describe runs on a successful read; a failed one yields the error text.
    EXPECT_EQ(cases::outcome(json::from_value<PreferencesPatch>(cases::parse(c.input)), describe), c.expected)
        << c.input;
  }
}

// Follows one patch from JSON to the resulting preferences, covering the step between reading and
// applying.
TEST(PreferencesPatch, AppliesIntoNormalForm) {
  Preferences current;
  current.typing_test.duration_s = 45;
  // Results are given by position with finish times 1, 3, 2, an order that is neither rising nor
  // falling, so the sort has work to do.
  auto patch = json::from_value<PreferencesPatch>(cases::parse(
      R"({"typing_test": {"history": [[1,60,1,1,1,1,1,1],[3,60,1,1,1,1,1,1],[2,60,1,1,1,1,1,1]]},
          "telemetry": {"usage_telemetry": true}})"));
  ASSERT_TRUE(patch) << patch.error().text();
  const Preferences next = apply_patch(current, *patch);
  // The patch has no duration; the stored 45 becomes 60 through normalizing.
  EXPECT_EQ(next.typing_test.duration_s, 60u);
  // All three results are under the limit of ten, so they are reordered to 3, 2, 1 and none is
  // dropped.
  ASSERT_EQ(next.typing_test.history.size(), 3u);
  EXPECT_EQ(next.typing_test.history[0].finished_at_ms, 3);
  EXPECT_EQ(next.typing_test.history[2].finished_at_ms, 1);
  // No consent was stored, so the one flag in the patch creates it and crash_reports starts as
  // false.
  ASSERT_TRUE(next.telemetry);
  EXPECT_FALSE(next.telemetry->crash_reports);
  EXPECT_TRUE(next.telemetry->usage_telemetry);
  // normalized() called directly gives the same 60, so the correction does not depend on a patch.
  EXPECT_EQ(current.normalized().typing_test.duration_s, 60u);
}

}  // namespace
