#pragma once

// The factory defaults every keyboard starts from.

#include <string_view>

#include "scrivanta/protocol/keymap/action.hpp"
#include "scrivanta/protocol/keymap/key_name.hpp"

namespace scrivanta::protocol {

// Writer-action ids with a meaning of their own.
inline constexpr std::string_view kFocusToggleWriterAction = "scrivanta.focus.toggle";
// What a keyboard holds for a key whose chain lives on the computer.
inline constexpr std::string_view kChainPlaceholderWriterAction = "plexo.chain";

// The default action of a position in the current factory revision.
Action default_action_for(KeyName position);

}  // namespace scrivanta::protocol
