/*
 * Turns decoded device events into readable text for two kinds of input, auxiliary button events
 * and the vendor signal variant. The variant is dispatched through a visitor, and its AuxAction
 * arm calls the button formatter for the nested event. Codes without a known name come out as
 * numbers, so an unexpected byte still shows in the text.
 */
#include "scrivanta/device_driver/signal_text.hpp"

#include <array>
#include <cstdint>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "scrivanta/protocol/utf8_debug.hpp"

namespace scrivanta::device_driver {

namespace {

// The bound is checked before the lookup, so a value past the table prints in decimal: with four
// directions, 3 gives "Right" and 4 gives "4".
template <std::size_t N>
std::string name_or_number(const std::array<std::string_view, N>& names, std::uint8_t value) {
  if (value < N) return std::string(names[value]);
  return std::to_string(value);
}

constexpr std::array<std::string_view, 4> kDirections = {"Up", "Down", "Left", "Right"};
constexpr std::array<std::string_view, 3> kGestures = {"Tap", "TapBack", "Hold"};

}  // namespace

std::string aux_button_text(const AuxButtonEvent& event) {
  switch (event.button) {
    case 0: return "TimerToggle";
    case 1: return "TimerReset";
    case 2: return "TallyglassToggle";
    case 3: return fmt::format("JoystickClick {{ pressed: {} }}", event.action != 0);
    case 4: return fmt::format("JoystickTilt {{ direction: {} }}", name_or_number(kDirections, event.action));
    case 5:
      // The cast to a signed byte gives the rotation its sign: an action of 0xFF prints as -1, not
      // 255.
      return fmt::format("JoystickRotate {{ dir: {}, ticks: {} }}", static_cast<std::int8_t>(event.action),
                         event.extra);
    case 6: return "PowerButton";
    case 7: return fmt::format("Special {{ gesture: {} }}", name_or_number(kGestures, event.action));
    default: return fmt::format("Unknown({})", event.button);
  }
}

std::string vendor_signal_text(const VendorSignalEvent& signal) {
  // std::visit needs a callable overload for each alternative, so a new signal type must get its
  // operator() here before this compiles.
  struct Printer {
    std::string operator()(const WriterAction& a) const {
      return fmt::format("WriterAction({})", protocol::debug_quoted(a.action));
    }
    std::string operator()(const PlexoChain& c) const {
      return fmt::format("HostChain {{ row: {}, col: {}, active_layer: None }}", c.row, c.col);
    }
    std::string operator()(const LegacyPlexoChain& c) const {
      return fmt::format("HostChain {{ row: {}, col: {}, active_layer: Some({}) }}", c.row, c.col, c.index);
    }
    std::string operator()(const AuxAction& a) const {
      return fmt::format("AuxAction {{ event: {}, layer: {} }}", aux_button_text(a.event), a.extra);
    }
  };
  return std::visit(Printer{}, signal);
}

}  // namespace scrivanta::device_driver
