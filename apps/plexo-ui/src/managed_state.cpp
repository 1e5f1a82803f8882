/*
 * Tells whether a keyboard is known; a missing flag counts as no.
 */
#include "scrivanta/plexo_ui/managed_state.hpp"

namespace scrivanta::plexo_ui {

bool keyboard_known(const ManagedState& state) {
  auto flag = state.find<KeyboardKnownFlag>();
  return flag && flag->value.load();
}

}  // namespace scrivanta::plexo_ui
