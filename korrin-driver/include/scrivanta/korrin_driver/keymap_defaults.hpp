#pragma once

// The keymap a Korrin keyboard starts from: the firmware's factory keymap as a document.

#include <string>

#include "scrivanta/protocol/keymap/keymap.hpp"

namespace scrivanta::korrin_driver {

// Schema 1, version 0, factory revision 1, pc keycaps, no macros, and four layers: "Base" with
// every position's default action, then "Function", "App Layer 2" and "App Layer 3", each with an
// empty binding for every position.
protocol::Keymap default_layer_names(std::string device_id);

}  // namespace scrivanta::korrin_driver
