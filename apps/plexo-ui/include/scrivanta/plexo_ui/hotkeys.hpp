#pragma once
// Global hotkeys: the fixed action table, the registration pass that turns the four bindings of
// settings.json into registered shortcuts with one outcome per action, the stored outcomes and
// the status rows the front-end shows.

#include <array>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scrivanta/platform/stores/hotkeys.hpp"
#include "scrivanta/protocol/json/value.hpp"

namespace scrivanta::plexo_ui::hotkeys {

struct Action {
  std::string_view id;
  std::string_view label;
};
// Action 0 is handled inside the application; 1 to 3 are service methods, withheld while no
// keyboard is known.
inline constexpr std::array<Action, 4> kActions{{
    {"open-plexo", "Open Scrivanta Plexo"},
    {"timer.toggle", "Start/stop timer"},
    {"tallyglass.toggle", "Start/stop tallyglass"},
    {"focus.toggleProfile", "Toggle Focus Profile"},
}};

inline constexpr std::string_view kDuplicateText = "This shortcut is already assigned to another Plexo action.";
inline constexpr std::string_view kRefusedText =
    "This shortcut is already used by another app or a system shortcut. Choose a different combination.";

struct HotkeyOutcome {
  std::string accelerator;  // trimmed; "" when unbound
  std::optional<std::string> error;
  bool registered = false;
  bool withheld = false;
  std::uint8_t action = 0;
  bool operator==(const HotkeyOutcome&) const = default;
};

// The facility side of a pass.
class HotkeyRegistrar {
 public:
  virtual ~HotkeyRegistrar() = default;
  // Parses and registers system-wide with a handler bound to the action; the facility's error
  // text on failure (a parse error or a refusal).
  virtual std::expected<void, std::string> register_shortcut(std::string_view accelerator, std::uint8_t action) = 0;
  virtual std::expected<void, std::string> unregister_all() = 0;
};

std::array<std::string, 4> bindings_in_order(const platform::settings::HotkeyBindings& bindings);

// Unregisters everything, then registers each binding in table order. Never fails as a whole.
std::vector<HotkeyOutcome> apply_bindings(HotkeyRegistrar& registrar, const std::array<std::string, 4>& bindings,
                                          bool keyboard_known);

// The outcomes of the latest pass, replaced wholesale.
class HotkeyOutcomeList {
 public:
  void store(std::vector<HotkeyOutcome> outcomes);
  std::vector<HotkeyOutcome> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::vector<HotkeyOutcome> outcomes_;
};

// One {id, label, accelerator, defaultAccelerator, registered, error, withheld} row per outcome.
protocol::json::Value status_rows(const HotkeyOutcomeList& list);

// Trims Unicode white space at both ends.
std::string trim_accelerator(std::string_view text);

}  // namespace scrivanta::plexo_ui::hotkeys
