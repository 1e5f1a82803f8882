#pragma once
// The printed forms of a keyboard's aux-button events and of the signals it sends the host, as
// log lines and error messages show them:
//
//   aux_button_text({.button = 5, .action = 0xFF, .extra = 3})  // "JoystickRotate { dir: -1, ticks: 3 }"
//   vendor_signal_text(PlexoChain{.row = 2, .col = 1})          // "HostChain { row: 2, col: 1, active_layer: None }"

#include <string>

#include "scrivanta/device_driver/device_events.hpp"
#include "scrivanta/device_driver/keyboard_records.hpp"

namespace scrivanta::device_driver {

// TimerToggle, TimerReset, TallyglassToggle, JoystickClick { pressed: B },
// JoystickTilt { direction: D }, JoystickRotate { dir: N, ticks: M }, PowerButton,
// Special { gesture: G }. A control or value outside the keyboard's tables prints its number
// (Unknown(9), direction: 7), so a log line never hides what arrived.
std::string aux_button_text(const AuxButtonEvent& event);

// HostChain { row: R, col: C, active_layer: None | Some(n) } (the older four-slot chain carries
// the layer it was raised on), WriterAction("id"), AuxAction { event: E, layer: L }.
std::string vendor_signal_text(const VendorSignalEvent& signal);

}  // namespace scrivanta::device_driver
