#pragma once
// The keymap document the device manager caches and publishes: the protocol's Keymap. The
// manager sets only its `device_id` and `version`.

#include "scrivanta/protocol/keymap/keymap.hpp"

namespace scrivanta::device_driver {

using protocol::Keymap;

}  // namespace scrivanta::device_driver
