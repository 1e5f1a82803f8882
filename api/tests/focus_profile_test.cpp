/*
 * Checks how focus profiles and their effects are read from JSON values and written back. Each
 * table row gives an input and the expected text, which is "ok " plus the result or "err " plus
 * the message. Inputs pass through cases::parse and a type's from_value, then cases::outcome turns
 * value or error into that text. Objects and arrays are both accepted, so many rows state the same
 * data by name and by position.
 */
#include "scrivanta/api/focus_profile.hpp"

#include <gtest/gtest.h>

#include "case_table.hpp"

namespace {

using namespace scrivanta::api;
using cases::Case;

// Effects are written by wrapping them in a throwaway profile and taking the "effects" member of
// its to_value, so the rows exercise the profile's own writer. The id, name and version given here
// never reach the result.
std::string effects(std::string_view input) {
  return cases::outcome(ProfileEffectsWire::from_value(cases::parse(input)), [](const ProfileEffectsWire& e) {
    return json::to_text(FocusProfileWire{"p", "n", 1, e}.to_value()["effects"]);
  });
}

// A null timer or tallyglass means no effect and is left out on writing, but a null app_launches
// is an error, as is a null dnd. An empty launch list also disappears from the output.
TEST(ProfileEffectsWire, ReadsAndWritesBackOnlyThePresentEffects) {
  // Array positions are dnd, timer, tallyglass, app_launches. Trailing ones may be left out, so
  // ["toggle"] is enough, while [] fails for want of dnd and a fifth element is refused. Launches
  // keep their input order, z before a, although object keys come out sorted. The duration
  // 4294967296 is 2^32, one more than 32 unsigned bits hold.
  const Case table[] = {
      {R"({"dnd": "toggle"})", R"(ok {"dnd":"toggle"})"},
      {R"({"dnd": "toggle", "timer": null, "tallyglass": null})", R"(ok {"dnd":"toggle"})"},
      {R"({"dnd": {"toggle": null}, "app_launches": []})", R"(ok {"dnd":"toggle"})"},
      {R"(["toggle"])", R"(ok {"dnd":"toggle"})"},
      {R"(["toggle", [90], [true], [["a"], {"target": "b"}]])",
       R"(ok {"app_launches":[{"target":"a"},{"target":"b"}],"dnd":"toggle","tallyglass":{"reset":true,"target":0},)"
       R"("timer":{"duration_secs":90}})"},
      {R"({"dnd": "toggle", "timer": {"duration_secs": 1500}, "tallyglass": {"reset": false, "target": 500},)"
       R"( "app_launches": [{"target": "z"}, {"target": "a"}], "extra": 1})",
       R"(ok {"app_launches":[{"target":"z"},{"target":"a"}],"dnd":"toggle","tallyglass":{"reset":false,"target":500},)"
       R"("timer":{"duration_secs":1500}})"},
      {R"({})", "err missing field `dnd`"},
      {R"({"dnd": null})", "err invalid type: unit value, expected string or map"},
      {R"({"dnd": "off"})", "err unknown variant `off`, expected `toggle`"},
      {R"({"dnd": "toggle", "app_launches": null})", "err invalid type: unit value, expected a sequence"},
      {R"({"dnd": "toggle", "app_launches": {"target": "a"}})", "err invalid type: map, expected a sequence"},
      {R"({"dnd": "toggle", "app_launches": [{}]})", "err missing field `target`"},
      {R"([])", "err invalid length 0, expected struct ProfileEffectsWire with 4 elements"},
      {R"(["toggle", null, null, [], 5])", "err invalid length 5, expected fewer elements in array"},
      {R"({"dnd": "toggle", "timer": {"duration_secs": 4294967296}})", "err invalid number"},
      {R"(7)", "err invalid type: number, expected struct ProfileEffectsWire"},
  };
  for (const auto& c : table) EXPECT_EQ(effects(c.input), c.expected) << c.input;
}

// The from_value of these two parts yields an optional inside the result, so "ok none" is a
// successful read of null, distinct from an error.
TEST(EffectParts, ReadNullAsNoEffect) {
  auto tally = [](std::string_view input) {
    return cases::outcome(
        TallyglassEffectWire::from_value(cases::parse(input)), [](const std::optional<TallyglassEffectWire>& t) {
          return t ? std::string(t->reset ? "reset " : "keep ") + std::to_string(t->target) : std::string("none");
        });
  };
  auto timer = [](std::string_view input) {
    return cases::outcome(TimerEffectWire::from_value(cases::parse(input)),
                          [](const std::optional<TimerEffectWire>& t) {
                            return t ? std::to_string(t->duration_secs) : std::string("none");
                          });
  };
  // A missing target reads as 0, but reset has no default: {"target": 500} fails while [true]
  // gives "reset 0". The number 1 is not taken for a boolean.
  const Case tally_table[] = {
      {R"({"reset": true})", "ok reset 0"},
      {R"([true])", "ok reset 0"},
      {R"([false, 42])", "ok keep 42"},
      {R"(null)", "ok none"},
      {R"({"target": 500})", "err missing field `reset`"},
      {R"({"reset": 1})", "err invalid type: number, expected a boolean"},
      {R"([])", "err invalid length 0, expected struct TallyglassEffectWire with 2 elements"},
      {R"({"reset": true, "target": -3})", "err invalid number"},
  };
  for (const auto& c : tally_table) EXPECT_EQ(tally(c.input), c.expected) << c.input;
  const Case timer_table[] = {
      {R"({})", "err missing field `duration_secs`"},
      {R"([90])", "ok 90"},
      {R"(null)", "ok none"},
      {R"([])", "err invalid length 0, expected struct TimerEffectWire with 1 element"},
  };
  for (const auto& c : timer_table) EXPECT_EQ(timer(c.input), c.expected) << c.input;
  // An empty inner array is a launch without its target, so the whole list fails with that
  // element's error. The message says "1 element" in the singular.
  EXPECT_EQ(AppLaunchEffectWire::list_from_value(cases::parse("[[]]")).error().text(),
            "invalid length 0, expected struct AppLaunchEffectWire with 1 element");
}

TEST(FocusProfileWire, ReadsTheWholeProfile) {
  // Empty id and name are accepted, and all four members are required. When name and effects are
  // both missing, name is the one reported. A wrong type is reported ahead of missing members, as
  // {"id": 1} shows.
  const Case table[] = {
      {R"({"id": "", "name": "", "schema_version": 1, "effects": {"dnd": "toggle"}})",
       R"(ok {"effects":{"dnd":"toggle"},"id":"","name":"","schema_version":1})"},
      {R"(["p1", "Deep", 2, ["toggle", [60]]])",
       R"(ok {"effects":{"dnd":"toggle","timer":{"duration_secs":60}},"id":"p1","name":"Deep","schema_version":2})"},
      {R"(["p1", "Deep", 2])", "err invalid length 3, expected struct FocusProfileWire with 4 elements"},
      {R"({"id": "p1", "schema_version": 1})", "err missing field `name`"},
      {R"({"id": "p1", "name": "n", "schema_version": -1, "effects": {"dnd": "toggle"}})", "err invalid number"},
      {R"({"id": "p1", "name": "n", "schema_version": 1.5, "effects": {"dnd": "toggle"}})", "err invalid number"},
      {R"({"id": "p1", "name": "n", "schema_version": "1", "effects": {"dnd": "toggle"}})",
       "err invalid type: string \"1\", expected u32"},
      {R"({"id": 1})", "err invalid type: number, expected a string"},
  };
  for (const auto& c : table) {
    EXPECT_EQ(cases::outcome(FocusProfileWire::from_value(cases::parse(c.input)),
                             [](const FocusProfileWire& p) { return json::to_text(p.to_value()); }),
              c.expected)
        << c.input;
  }
  // The first timer is null and carries no effect, yet it still counts as an occurrence, so the
  // second one is a duplicate.
  EXPECT_EQ(
      cases::text_message<ProfileEffectsWire>(R"({"dnd": "toggle", "timer": null, "timer": {"duration_secs": 1}})"),
      "err duplicate field `timer`");
}

}  // namespace
