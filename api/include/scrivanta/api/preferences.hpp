#pragma once
// The local API's forms of the user's preferences that belong to no device:
// - PreferencesSnapshot: {"version", "value"} of preferences.get / preferences.set / the events;
// - PreferencesPatch: the params of preferences.set, every group and member optional, unknown
//   names refused.
// The preferences records themselves, and preferences.json, are the platform's; they are named
// here too so that the API's users need only this header.
//
//   auto patch = json::from_value<PreferencesPatch>(params);
//   Preferences next = apply_patch(current, *patch);      // in normal form

#include <cstdint>
#include <optional>
#include <vector>

#include "scrivanta/platform/stores/preferences_store.hpp"
#include "scrivanta/protocol/enums.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/protocol/json/value.hpp"

namespace scrivanta::api {

namespace json = protocol::json;

using platform::TypingTestResult;
using platform::preferences::Preferences;
using platform::preferences::PreferencesFile;
using platform::preferences::TelemetryConsent;
using platform::preferences::TypingSpeedSettings;
using platform::preferences::TypingTestSettings;

struct TypingTestPatch {
  std::optional<std::uint32_t> duration_s;
  std::optional<std::vector<TypingTestResult>> history;
  std::optional<bool> chime;
};
const json::Type& json_type(json::TypeTag<TypingTestPatch>);

struct TypingSpeedPatch {
  std::optional<bool> widget;
  std::optional<bool> menu_bar;
};
const json::Type& json_type(json::TypeTag<TypingSpeedPatch>);

struct TelemetryConsentPatch {
  std::optional<bool> crash_reports;
  std::optional<bool> usage_telemetry;
};
const json::Type& json_type(json::TypeTag<TelemetryConsentPatch>);

struct PreferencesPatch {
  std::optional<TypingTestPatch> typing_test;
  std::optional<TypingSpeedPatch> typing_speed;
  std::optional<protocol::Theme> theme;
  std::optional<TelemetryConsentPatch> telemetry;
};
const json::Type& json_type(json::TypeTag<PreferencesPatch>);

// The new preferences: each given member replaces the current one (a given history replaces the
// whole history); a telemetry group that gives at least one member yields a consent whose other
// member keeps the stored value, or is false when none was stored; an empty telemetry group
// changes nothing. The result is in normal form even where the patch touched nothing.
Preferences apply_patch(const Preferences& current, const PreferencesPatch& patch);

// The versioned snapshot of the preferences state document.
struct PreferencesSnapshot {
  std::uint32_t version = 0;
  Preferences value;
  json::Value to_value() const;
};
const json::Type& json_type(json::TypeTag<PreferencesSnapshot>);

}  // namespace scrivanta::api
