#pragma once
// Applying a `preferences.set` patch to the current preferences, and the normal form both take.
//
// The preferences records and their JSON forms live with the API's messages, above this library;
// the patch rules are written here once against the records' member names, so any record pair of
// that shape works:
//
//   Preferences:  typing_test { duration_s, history (results with finished_at_ms), chime },
//                 typing_speed { widget, menu_bar }, theme, telemetry (optional consent of
//                 crash_reports and usage_telemetry)
//   Patch:        the same groups and members, each optional
//
//   Preferences Preferences::apply_patch(const PreferencesPatch& p) const {
//     return protocol::apply_preferences_patch(*this, p);
//   }

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace scrivanta::protocol {

// Typing tests last 30, 60 or 180 seconds; the history keeps the newest ten results.
inline constexpr std::uint32_t kDefaultTypingTestSeconds = 60;
inline constexpr std::size_t kTypingTestHistoryLimit = 10;

// 30, 60 and 180 stay; anything else becomes 60.
constexpr std::uint32_t normalized_typing_test_duration(std::uint32_t seconds) {
  return seconds == 30 || seconds == 60 || seconds == 180 ? seconds : kDefaultTypingTestSeconds;
}

// Newest first by finished_at_ms (signed), results with equal times in their given order, at most
// ten kept.
template <class History>
void normalize_typing_test_history(History& history) {
  std::stable_sort(history.begin(), history.end(),
                   [](const auto& a, const auto& b) { return a.finished_at_ms > b.finished_at_ms; });
  if (history.size() > kTypingTestHistoryLimit) history.resize(kTypingTestHistoryLimit);
}

// The typing test in normal form: duration and history as above.
template <class TypingTest>
void normalize_typing_test(TypingTest& typing_test) {
  typing_test.duration_s = normalized_typing_test_duration(typing_test.duration_s);
  normalize_typing_test_history(typing_test.history);
}

// The new preferences: each given member replaces the current one (a given history replaces the
// whole history); a telemetry group that gives at least one member yields a consent whose other
// member keeps the stored value, or is false when none was stored; an empty telemetry group
// changes nothing. The result is in normal form even where the patch touched nothing. Neither
// input changes.
template <class Preferences, class Patch>
Preferences apply_preferences_patch(const Preferences& current, const Patch& patch) {
  Preferences out = current;
  if (const auto& g = patch.typing_test) {
    if (g->duration_s) out.typing_test.duration_s = *g->duration_s;
    if (g->history) out.typing_test.history = *g->history;
    if (g->chime) out.typing_test.chime = *g->chime;
  }
  if (const auto& g = patch.typing_speed) {
    if (g->widget) out.typing_speed.widget = *g->widget;
    if (g->menu_bar) out.typing_speed.menu_bar = *g->menu_bar;
  }
  if (const auto& g = patch.telemetry; g && (g->crash_reports || g->usage_telemetry)) {
    using Consent = typename std::remove_cvref_t<decltype(out.telemetry)>::value_type;
    Consent consent{};
    consent.crash_reports = false;
    consent.usage_telemetry = false;
    if (out.telemetry) consent = *out.telemetry;
    if (g->crash_reports) consent.crash_reports = *g->crash_reports;
    if (g->usage_telemetry) consent.usage_telemetry = *g->usage_telemetry;
    out.telemetry = std::move(consent);
  }
  if (patch.theme) out.theme = *patch.theme;
  normalize_typing_test(out.typing_test);
  return out;
}

}  // namespace scrivanta::protocol
