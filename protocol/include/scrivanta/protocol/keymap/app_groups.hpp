#pragma once

// The application groups shipped ready for layer rules.

#include <vector>

#include "scrivanta/protocol/keymap/layer_rules.hpp"

namespace scrivanta::protocol {

// "Writing Apps", "Code Editors", "Web Browsers" and the empty "Default", as a fresh list the
// caller owns.
std::vector<AppGroup> default_app_groups();

}  // namespace scrivanta::protocol
