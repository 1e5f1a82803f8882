/*
 * Describes the JSON form of a focus profile and the effects it carries: a timer, a tallyglass,
 * app launches and a do-not-disturb setting under "dnd". The records nest, so reading a
 * FocusProfileWire also reads its effects through their own descriptions. The from_value functions
 * return an expected, leaving a malformed value to the caller as a json::Error.
 */
#include "scrivanta/api/focus_profile.hpp"

namespace scrivanta::api {

const json::Type& json_type(json::TypeTag<TimerEffectWire>) {
  static const json::RecordType type =
      json::record<TimerEffectWire>("TimerEffectWire").field("duration_secs", &TimerEffectWire::duration_secs);
  return type;
}

// The result is an optional inside an expected, so a caller must separate three outcomes: an
// error, a valid value without an effect, and an effect. Testing only the outer layer would
// mistake the second for the third.
std::expected<std::optional<TimerEffectWire>, json::Error> TimerEffectWire::from_value(const json::Value& v) {
  return json::from_value<std::optional<TimerEffectWire>>(v);
}

const json::Type& json_type(json::TypeTag<TallyglassEffectWire>) {
  // "target" may be missing on input and then takes its default, so {"reset": ...} alone is
  // accepted. "reset" has no such allowance.
  static const json::RecordType type = json::record<TallyglassEffectWire>("TallyglassEffectWire")
                                           .field("reset", &TallyglassEffectWire::reset)
                                           .field("target", &TallyglassEffectWire::target, json::defaulted);
  return type;
}

std::expected<std::optional<TallyglassEffectWire>, json::Error> TallyglassEffectWire::from_value(const json::Value& v) {
  return json::from_value<std::optional<TallyglassEffectWire>>(v);
}

const json::Type& json_type(json::TypeTag<AppLaunchEffectWire>) {
  static const json::RecordType type =
      json::record<AppLaunchEffectWire>("AppLaunchEffectWire").field("target", &AppLaunchEffectWire::target);
  return type;
}

// Reads the whole list in one step, so the caller gets either every entry or one error, not a
// partial list.
std::expected<std::vector<AppLaunchEffectWire>, json::Error> AppLaunchEffectWire::list_from_value(
    const json::Value& v) {
  return json::from_value<std::vector<AppLaunchEffectWire>>(v);
}

const json::Type& json_type(json::TypeTag<ProfileEffectsWire>) {
  using E = ProfileEffectsWire;
  // The two options belong together: an absent effect is left out when writing, so reading must
  // accept the missing key for the output to be readable again. app_launches does the same with an
  // empty list: no launches means no key, and no key reads back as an empty list. "dnd" has no
  // options and is always written.
  constexpr json::FieldOptions kEffect{.presence = json::Presence::defaulted, .omit = json::Omit::when_absent};
  static const json::RecordType type =
      json::record<E>("ProfileEffectsWire")
          .field("dnd", &E::dnd)
          .field("timer", &E::timer, kEffect)
          .field("tallyglass", &E::tallyglass, kEffect)
          .field("app_launches", &E::app_launches,
                 {.presence = json::Presence::defaulted, .omit = json::Omit::when_empty});
  return type;
}

std::expected<ProfileEffectsWire, json::Error> ProfileEffectsWire::from_value(const json::Value& v) {
  return json::from_value<ProfileEffectsWire>(v);
}

const json::Type& json_type(json::TypeTag<FocusProfileWire>) {
  using P = FocusProfileWire;
  static const json::RecordType type = json::record<P>("FocusProfileWire")
                                           .field("id", &P::id)
                                           .field("name", &P::name)
                                           .field("schema_version", &P::schema_version)
                                           .field("effects", &P::effects);
  return type;
}

// Fails as a whole if any nested part does not fit; no partly filled profile is returned.
std::expected<FocusProfileWire, json::Error> FocusProfileWire::from_value(const json::Value& v) {
  return json::from_value<FocusProfileWire>(v);
}

json::Value FocusProfileWire::to_value() const { return json::to_value(*this); }

}  // namespace scrivanta::api
