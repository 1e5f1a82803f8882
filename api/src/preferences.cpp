/*
 * Describes partial updates to the preferences and merges them into the current values. Patch
 * groups mirror the groups of Preferences, with members that may be left out, and apply_patch
 * copies over only those that are present. Unknown keys are refused in the patch records, so a
 * misspelled setting is reported and does not pass as an empty change.
 */
#include "scrivanta/api/preferences.hpp"

#include "scrivanta/protocol/json/writer.hpp"

namespace scrivanta::api {

namespace {

// Patch members may be left out by key or by position, and are none then.
constexpr json::FieldOptions kPatchMember{.presence = json::Presence::defaulted};

}  // namespace

const json::Type& json_type(json::TypeTag<TypingTestPatch>) {
  static const json::RecordType type = json::record<TypingTestPatch>("TypingTestPatch")
                                           .field("duration_s", &TypingTestPatch::duration_s, kPatchMember)
                                           .field("history", &TypingTestPatch::history, kPatchMember)
                                           .field("chime", &TypingTestPatch::chime, kPatchMember)
                                           .refuse_unknown_keys();
  return type;
}

const json::Type& json_type(json::TypeTag<TypingSpeedPatch>) {
  static const json::RecordType type = json::record<TypingSpeedPatch>("TypingSpeedPatch")
                                           .field("widget", &TypingSpeedPatch::widget, kPatchMember)
                                           .field("menu_bar", &TypingSpeedPatch::menu_bar, kPatchMember)
                                           .refuse_unknown_keys();
  return type;
}

const json::Type& json_type(json::TypeTag<TelemetryConsentPatch>) {
  static const json::RecordType type =
      json::record<TelemetryConsentPatch>("TelemetryConsentPatch")
          .field("crash_reports", &TelemetryConsentPatch::crash_reports, kPatchMember)
          .field("usage_telemetry", &TelemetryConsentPatch::usage_telemetry, kPatchMember)
          .refuse_unknown_keys();
  return type;
}

const json::Type& json_type(json::TypeTag<PreferencesPatch>) {
  using P = PreferencesPatch;
  // Groups and members are both optional, so {"typing_test":{"chime":false}} is a full patch. The
  // refusal of unknown keys is set on each record separately, and a new nested group needs its own
  // call.
  static const json::RecordType type = json::record<P>("PreferencesPatch")
                                           .field("typing_test", &P::typing_test, kPatchMember)
                                           .field("typing_speed", &P::typing_speed, kPatchMember)
                                           .field("theme", &P::theme, kPatchMember)
                                           .field("telemetry", &P::telemetry, kPatchMember)
                                           .refuse_unknown_keys();
  return type;
}

// Leaves current untouched and returns a merged copy, so the caller decides whether and when to
// store it.
Preferences apply_patch(const Preferences& current, const PreferencesPatch& patch) {
  Preferences out = current;
  if (const auto& g = patch.typing_test) {
    if (g->duration_s) out.typing_test.duration_s = *g->duration_s;
    // The condition asks whether the member was given, not whether it is true. A patch with
    // history set to false therefore passes the test and switches it off.
    if (g->history) out.typing_test.history = *g->history;
    if (g->chime) out.typing_test.chime = *g->chime;
  }
  if (const auto& g = patch.typing_speed) {
    if (g->widget) out.typing_speed.widget = *g->widget;
    if (g->menu_bar) out.typing_speed.menu_bar = *g->menu_bar;
  }
  // Telemetry consent is itself optional in the preferences. An empty telemetry group must not
  // create one, so at least one of the two answers has to be given.
  if (const auto& g = patch.telemetry; g && (g->crash_reports || g->usage_telemetry)) {
    // Starts from the stored consent so that the answer not in the patch is kept; without one, the
    // other answer takes the default of TelemetryConsent.
    TelemetryConsent consent = out.telemetry.value_or(TelemetryConsent{});
    if (g->crash_reports) consent.crash_reports = *g->crash_reports;
    if (g->usage_telemetry) consent.usage_telemetry = *g->usage_telemetry;
    out.telemetry = consent;
  }
  if (patch.theme) out.theme = *patch.theme;
  // Normalising comes last so that it sees the merged values; a patched value may therefore differ
  // from the one that was sent.
  return out.normalized();
}

const json::Type& json_type(json::TypeTag<PreferencesSnapshot>) {
  // "version" sits outside "value", so the preferences themselves hold only settings.
  static const json::RecordType type = json::record<PreferencesSnapshot>("PreferencesSnapshot")
                                           .field("version", &PreferencesSnapshot::version)
                                           .field("value", &PreferencesSnapshot::value);
  return type;
}

json::Value PreferencesSnapshot::to_value() const { return json::to_value(*this); }

}  // namespace scrivanta::api
