// Applying a preferences.set patch to the stored preferences.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "scrivanta/api/preferences.hpp"

namespace scrivanta::api {
namespace {

using protocol::Theme;

using Result = TypingTestResult;

// A result at a time; `words` numbers the results, so that results with equal times can be told apart.
Result at(std::int64_t finished_at_ms, std::uint32_t words) {
  Result r;
  r.finished_at_ms = finished_at_ms;
  r.words = words;
  return r;
}

// Numbers the results from 0 in the order given, so results({3, 5}) holds time 3 with words 0 and
// time 5 with words 1.
std::vector<Result> results(std::initializer_list<std::int64_t> times) {
  std::vector<Result> out;
  std::uint32_t n = 0;
  for (auto t : times) out.push_back(at(t, n++));
  return out;
}

// Reduces a history to its finish times, which is enough to compare order and length when the
// times differ.
std::vector<std::int64_t> times(const std::vector<Result>& history) {
  std::vector<std::int64_t> out;
  for (const auto& r : history) out.push_back(r.finished_at_ms);
  return out;
}

// Normalizing covers the whole preferences, even groups the patch does not mention. A theme change
// therefore also repairs a stored duration and history.
TEST(PreferencesPatch, ThemeOnlyStillNormalizes) {
  Preferences current;
  current.typing_test.duration_s = 45;
  current.typing_test.history = results({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  // Copy taken before the call, to show that apply_patch returns a new value.
  const Preferences before = current;
  PreferencesPatch patch;
  patch.theme = Theme::dark;
  const Preferences out = apply_patch(current, patch);
  EXPECT_EQ(current, before);  // the input is left as it was
  EXPECT_EQ(out.theme, Theme::dark);
  // 45 is not an accepted duration, so it falls back to 60.
  EXPECT_EQ(out.typing_test.duration_s, 60u);
  // Twelve results come in oldest first; they are sorted newest first and cut to ten, which drops
  // times 2 and 1. Sorting has to come before cutting, or the newest two would be lost instead.
  EXPECT_EQ(times(out.typing_test.history), (std::vector<std::int64_t>{12, 11, 10, 9, 8, 7, 6, 5, 4, 3}));
  EXPECT_EQ(out.typing_speed, current.typing_speed);
  EXPECT_EQ(out.telemetry, std::nullopt);
}

// Members of the group are patched independently: those left as nullopt keep their stored value.
TEST(PreferencesPatch, TypingTestGroup) {
  Preferences current;
  current.typing_test.history = results({10, 9, 8, 7, 6, 5, 4, 3, 2, 1});
  current.typing_test.chime = false;

  PreferencesPatch history_only;
  // The positions are duration_s, history and chime. The negative time is ordinary input and sorts
  // as the oldest.
  history_only.typing_test = TypingTestPatch{std::nullopt, results({5, -20, 7}), std::nullopt};
  auto out = apply_patch(current, history_only);
  EXPECT_EQ(times(out.typing_test.history), (std::vector<std::int64_t>{7, 5, -20}));  // replaced, not merged
  EXPECT_FALSE(out.typing_test.chime);
  EXPECT_EQ(out.typing_test.duration_s, 60u);

  // Pairs of given and resulting duration. 30, 60 and 180 stay; others become 60 rather than the
  // nearest accepted value, so 181 gives 60 and not 180.
  const std::pair<std::uint32_t, std::uint32_t> durations[] = {{30, 30}, {60, 60}, {180, 180}, {120, 60},
                                                               {0, 60},  {45, 60}, {181, 60}};
  for (const auto& [given, want] : durations) {
    PreferencesPatch p;
    p.typing_test = TypingTestPatch{given, std::nullopt, true};
    auto r = apply_patch(current, p);
    EXPECT_EQ(r.typing_test.duration_s, want) << given;
    EXPECT_TRUE(r.typing_test.chime);
    // The stored history already has ten results, newest first, so normalizing leaves it equal.
    EXPECT_EQ(r.typing_test.history, current.typing_test.history);
  }
}

// The sort by time must be stable. Input 3, 5, 3, 5 is numbered 0 to 3, and the result is 5 (1), 5
// (3), 3 (0), 3 (2): within equal times the lower number stays first.
TEST(PreferencesPatch, EqualTimesKeepTheirOrder) {
  Preferences current;
  PreferencesPatch p;
  p.typing_test = TypingTestPatch{std::nullopt, results({3, 5, 3, 5}), std::nullopt};
  auto out = apply_patch(current, p);
  ASSERT_EQ(out.typing_test.history.size(), 4u);
  EXPECT_EQ(out.typing_test.history[0], at(5, 1));
  EXPECT_EQ(out.typing_test.history[1], at(5, 3));
  EXPECT_EQ(out.typing_test.history[2], at(3, 0));
  EXPECT_EQ(out.typing_test.history[3], at(3, 2));
}

TEST(PreferencesPatch, TypingSpeedGroup) {
  Preferences current;
  PreferencesPatch p;
  // Sets widget alone; menu_bar keeps its default of true.
  p.typing_speed = TypingSpeedPatch{true, std::nullopt};
  auto out = apply_patch(current, p);
  EXPECT_TRUE(out.typing_speed.widget);
  EXPECT_TRUE(out.typing_speed.menu_bar);
  p.typing_speed = TypingSpeedPatch{std::nullopt, false};
  // Applied to the previous result instead of current, so widget being true shows that the first
  // patch survives the second.
  out = apply_patch(out, p);
  EXPECT_TRUE(out.typing_speed.widget);
  EXPECT_FALSE(out.typing_speed.menu_bar);
}

// With no stored consent, a patch that sets either flag creates one, and the flag it leaves out
// becomes false. An empty group creates nothing, so absent consent stays distinct from consent
// with both flags off.
TEST(PreferencesPatch, TelemetryConsent) {
  struct Case {
    const char* what;
    std::optional<TelemetryConsent> stored;
    TelemetryConsentPatch patch;
    std::optional<TelemetryConsent> want;
  } cases[] = {
      {"no consent, crash reports on", std::nullopt, {true, std::nullopt}, TelemetryConsent{true, false}},
      {"no consent, usage on", std::nullopt, {std::nullopt, true}, TelemetryConsent{false, true}},
      {"no consent, both off", std::nullopt, {false, false}, TelemetryConsent{false, false}},
      {"both on, usage off", TelemetryConsent{true, true}, {std::nullopt, false}, TelemetryConsent{true, false}},
      {"stored, crash off", TelemetryConsent{true, true}, {false, std::nullopt}, TelemetryConsent{false, true}},
      {"no consent, empty group", std::nullopt, {std::nullopt, std::nullopt}, std::nullopt},
      {"stored, empty group",
       TelemetryConsent{false, true},
       {std::nullopt, std::nullopt},
       TelemetryConsent{false, true}},
  };
  for (const auto& c : cases) {
    Preferences current;
    current.telemetry = c.stored;
    PreferencesPatch p;
    p.telemetry = c.patch;
    EXPECT_EQ(apply_patch(current, p).telemetry, c.want) << c.what;
  }
  // Here the patch has no telemetry group at all, whereas the table's last rows have a group with
  // nothing in it. Stored consent is kept in both cases.
  Preferences current;
  current.telemetry = TelemetryConsent{false, false};
  EXPECT_EQ(apply_patch(current, PreferencesPatch{}).telemetry, current.telemetry);
}

}  // namespace
}  // namespace scrivanta::api
