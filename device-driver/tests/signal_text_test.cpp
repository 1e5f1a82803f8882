// The printed forms of aux-button events and host signals, as log lines show them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scrivanta/device_driver/signal_text.hpp"

namespace {

using namespace scrivanta::device_driver;

// The button code picks the kind of event, and action and extra are read differently for each
// kind. A code without a name prints as its number, as direction 7, gesture 3 and button 9 do, so
// an unexpected event still gives a readable line.
TEST(SignalText, AuxButtonEvents) {
  // The rotation's action byte is read as signed, so 0xFF prints as -1, while its tick count is
  // unsigned and 255 stays 255.
  const struct {
    AuxButtonEvent event;
    std::string text;
  } cases[] = {
      {{.button = 0}, "TimerToggle"},
      {{.button = 1}, "TimerReset"},
      {{.button = 2}, "TallyglassToggle"},
      {{.button = 3, .action = 1}, "JoystickClick { pressed: true }"},
      {{.button = 3, .action = 0}, "JoystickClick { pressed: false }"},
      {{.button = 4, .action = 0}, "JoystickTilt { direction: Up }"},
      {{.button = 4, .action = 3}, "JoystickTilt { direction: Right }"},
      {{.button = 4, .action = 7}, "JoystickTilt { direction: 7 }"},
      {{.button = 5, .action = 0xFF, .extra = 3}, "JoystickRotate { dir: -1, ticks: 3 }"},
      {{.button = 5, .action = 1, .extra = 255}, "JoystickRotate { dir: 1, ticks: 255 }"},
      {{.button = 6}, "PowerButton"},
      {{.button = 7, .action = 1}, "Special { gesture: TapBack }"},
      {{.button = 7, .action = 2}, "Special { gesture: Hold }"},
      {{.button = 7, .action = 3}, "Special { gesture: 3 }"},
      {{.button = 9}, "Unknown(9)"},
  };
  for (const auto& c : cases) EXPECT_EQ(aux_button_text(c.event), c.text);
}

TEST(SignalText, HostSignals) {
  // The legacy chain's index comes out as the active layer, Some(3); the other chain has none to
  // show. A quote inside an action name is escaped. In AuxAction the inner extra is the tick count
  // and the outer one the layer, so 1 and 0 must not swap.
  const std::vector<std::pair<VendorSignalEvent, std::string>> cases = {
      {PlexoChain{.row = 2, .col = 1}, "HostChain { row: 2, col: 1, active_layer: None }"},
      {LegacyPlexoChain{.index = 3, .row = 0, .col = 14}, "HostChain { row: 0, col: 14, active_layer: Some(3) }"},
      {WriterAction{.action = "copy-line"}, "WriterAction(\"copy-line\")"},
      {WriterAction{.action = "a\"b"}, "WriterAction(\"a\\\"b\")"},
      {AuxAction{.event = {.button = 0}, .extra = 2}, "AuxAction { event: TimerToggle, layer: 2 }"},
      {AuxAction{.event = {.button = 5, .action = 0xFF, .extra = 1}, .extra = 0},
       "AuxAction { event: JoystickRotate { dir: -1, ticks: 1 }, layer: 0 }"},
  };
  for (const auto& [signal, text] : cases) EXPECT_EQ(vendor_signal_text(signal), text);
}

}  // namespace
