#pragma once
// The user's preferences that belong to no device, in their three JSON forms:
// - PreferencesFile: the stored preferences.json (read from text; written as indented text in
//   declared order, unknown top-level members kept and written back after the known ones);
// - PreferencesSnapshot: {"version", "value"} of preferences.get / preferences.set / the events;
// - PreferencesPatch: the params of preferences.set, every group and member optional, unknown
//   names refused.
//
//   auto file = json::from_text<PreferencesFile>(text);   // "missing field `schema_version` at ..."
//   auto patch = json::from_value<PreferencesPatch>(params);
//   Preferences next = current.apply_patch(*patch);      // in normal form

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "scrivanta/protocol/enums.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/protocol/json/value.hpp"

namespace scrivanta::ipc_messages {

namespace json = protocol::json;

struct TypingTestResult {
  std::int64_t finished_at_ms = 0;
  std::uint32_t duration_s = 0;
  std::uint32_t average_wpm = 0;
  std::uint32_t peak_wpm = 0;
  std::uint32_t accuracy_pct = 0;
  std::uint32_t words = 0;
  std::uint32_t misses = 0;
  std::uint32_t corrections = 0;
  bool operator==(const TypingTestResult&) const = default;
};
const json::Type& json_type(json::TypeTag<TypingTestResult>);

struct TypingTestSettings {
  std::uint32_t duration_s = 60;
  std::vector<TypingTestResult> history;
  bool chime = true;
  bool operator==(const TypingTestSettings&) const = default;
};
const json::Type& json_type(json::TypeTag<TypingTestSettings>);

struct TypingSpeedSettings {
  bool widget = false;
  bool menu_bar = true;
  bool operator==(const TypingSpeedSettings&) const = default;
};
const json::Type& json_type(json::TypeTag<TypingSpeedSettings>);

struct TelemetryConsent {
  bool crash_reports = false;
  bool usage_telemetry = false;
  bool operator==(const TelemetryConsent&) const = default;
};
const json::Type& json_type(json::TypeTag<TelemetryConsent>);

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

struct Preferences {
  TypingTestSettings typing_test;
  TypingSpeedSettings typing_speed;
  protocol::Theme theme = protocol::Theme::system;
  std::optional<TelemetryConsent> telemetry;  // none while no consent is stored

  // The patch applied, in normal form (duration 30, 60 or 180; history newest first, at most 10).
  Preferences apply_patch(const PreferencesPatch& patch) const;
  // The same preferences in normal form.
  Preferences normalized() const;
  bool operator==(const Preferences&) const = default;
};
const json::Type& json_type(json::TypeTag<Preferences>);

// The versioned snapshot of the preferences state document.
struct PreferencesSnapshot {
  std::uint32_t version = 0;
  Preferences value;
  json::Value to_value() const;
};
const json::Type& json_type(json::TypeTag<PreferencesSnapshot>);

// preferences.json. Reading needs an object (no array form); writing gives the indented text.
struct PreferencesFile {
  std::uint32_t schema_version = 1;
  Preferences preferences;
  // Every other top-level member, kept as read and written back after the known ones.
  std::map<std::string, json::Value> other_members;

  // The indented text written to disk ("telemetry" left out when there is no consent).
  std::string to_text() const;
  bool operator==(const PreferencesFile&) const = default;
};
const json::Type& json_type(json::TypeTag<PreferencesFile>);

}  // namespace scrivanta::ipc_messages
