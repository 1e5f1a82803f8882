#pragma once
// The keyboard effects as the focus manager asks for them, over the service's focus effects: the
// timer and the Tallyglass reset act on the active keyboard, whichever keyboard started the
// toggle, and the device module's answers become the manager's (no keyboard with the capability,
// or the device's error text).
//
//   auto manager = focus::FocusManager::create(dirs.config, {os_toggle, manager_effects(device_effects)});

#include <memory>

#include "scrivanta/focus/effects.hpp"
#include "scrivanta/plexod/focus_effects.hpp"

namespace scrivanta::plexod::focus_effects {

std::shared_ptr<focus::FocusEffects> manager_effects(std::shared_ptr<FocusDeviceEffects> device_effects);

}  // namespace scrivanta::plexod::focus_effects
