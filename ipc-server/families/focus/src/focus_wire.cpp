/*
 * Converts focus profiles between domain structs and wire structs in both directions, and renders
 * domain profiles as JSON. The profile converters delegate to the effects converters, and the JSON
 * helpers go through profile_to_wire, so the wire struct alone decides the JSON shape. Values are
 * copied unchanged; a field added to the structs needs a line in both directions or it is lost on
 * a round trip.
 */
#include "scrivanta/ipc_server/focus_wire.hpp"

namespace scrivanta::ipc_server::focus {

namespace fp = scrivanta::focus;

api::ProfileEffectsWire effects_to_wire(const fp::ProfileEffects& effects) {
  api::ProfileEffectsWire out;
  out.dnd = effects.dnd;
  // Presence is tested, not the content: a timer with duration_secs 0 still crosses as a timer,
  // while an unset one stays unset.
  if (effects.timer) out.timer = api::TimerEffectWire{effects.timer->duration_secs};
  if (effects.tallyglass)
    out.tallyglass = api::TallyglassEffectWire{effects.tallyglass->reset, effects.tallyglass->target};
  out.app_launches.reserve(effects.app_launches.size());
  for (const auto& launch : effects.app_launches) out.app_launches.push_back(api::AppLaunchEffectWire{launch.target});
  return out;
}

fp::ProfileEffects effects_from_wire(const api::ProfileEffectsWire& effects) {
  fp::ProfileEffects out;
  out.dnd = effects.dnd;
  if (effects.timer) out.timer = fp::TimerEffect{effects.timer->duration_secs};
  if (effects.tallyglass) out.tallyglass = fp::TallyglassEffect{effects.tallyglass->reset, effects.tallyglass->target};
  out.app_launches.reserve(effects.app_launches.size());
  for (const auto& launch : effects.app_launches) out.app_launches.push_back(fp::AppLaunchEffect{launch.target});
  return out;
}

api::FocusProfileWire profile_to_wire(const fp::FocusProfile& profile) {
  return api::FocusProfileWire{profile.id, profile.name, profile.schema_version, effects_to_wire(profile.effects)};
}

fp::FocusProfile profile_from_wire(const api::FocusProfileWire& profile) {
  return fp::FocusProfile{profile.id, profile.name, profile.schema_version, effects_from_wire(profile.effects)};
}

json::Value profile_value(const fp::FocusProfile& profile) { return profile_to_wire(profile).to_value(); }

json::Value profiles_value(const std::vector<fp::FocusProfile>& profiles) {
  // Keeps the order of the input.
  json::Array out;
  out.reserve(profiles.size());
  for (const auto& profile : profiles) out.push_back(profile_value(profile));
  return json::Value(std::move(out));
}

}  // namespace scrivanta::ipc_server::focus
