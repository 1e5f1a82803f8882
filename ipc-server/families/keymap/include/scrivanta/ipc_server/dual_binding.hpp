#pragma once
// The firmware fallbacks of a keymap's writer actions. A writer-action key is a dual binding: this
// computer performs the action for the focused application, and the keyboard falls back to the
// binding's own keystroke when the computer does not. The keystroke of an action differs between
// systems, so the fallbacks come from the application catalog's `_default` table.
//
//   fill_dual_binding_fallbacks(keymap, catalog);                    // keymap.set: fill the missing
//   fill_profile_dual_binding_fallbacks(keymap, catalog, profile);   // a slot's OS profile: recompute
//
// Only the layers' bindings are visited (primary action, then pre, then post steps); macros keep
// whatever their chains hold.

#include <optional>

#include "scrivanta/input_router/catalog.hpp"
#include "scrivanta/protocol/enums.hpp"
#include "scrivanta/protocol/keymap/keymap.hpp"

namespace scrivanta::ipc_server::keymap {

// macos and ios -> macos, windows and android -> windows, linux -> linux, unset -> none.
std::optional<input_router::catalog::AppOs> catalog_system(protocol::OsProfile profile);

// Gives every writer action without a fallback the `_default` keystroke of the catalog's own
// system, holding the catalog's read lock for the whole walk; a present fallback is never changed.
// A poisoned lock logs a warning and leaves the keymap as it is.
void fill_dual_binding_fallbacks(protocol::Keymap& keymap, const input_router::catalog::SharedCatalog& catalog);

// Sets every writer action's fallback to the `_default` keystroke of the profile's system (none
// where the table has no entry), replacing what was there. The read lock is held only while the
// catalog is copied. `unset` changes nothing; a poisoned lock logs a warning and changes nothing.
void fill_profile_dual_binding_fallbacks(protocol::Keymap& keymap, const input_router::catalog::SharedCatalog& catalog,
                                         protocol::OsProfile os_profile);

}  // namespace scrivanta::ipc_server::keymap
