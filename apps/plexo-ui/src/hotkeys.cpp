/*
 * Registers the configured global shortcuts and reports how each one fared. apply_bindings clears
 * the old registrations, then produces one HotkeyOutcome per action; HotkeyOutcomeList keeps a set
 * of outcomes under a mutex, and status_rows turns it into JSON. The action number ties these
 * together: it indexes the bindings, kActions and the defaults, so their orders must agree.
 */
#include "scrivanta/plexo_ui/hotkeys.hpp"

#include <algorithm>

#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/protocol/utf8.hpp"

namespace scrivanta::plexo_ui::hotkeys {

namespace json = protocol::json;
using platform::LogLevel;

namespace {
constexpr std::string_view kTarget = "plexo_ui_lib::hotkeys";

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}
}  // namespace

std::string trim_accelerator(std::string_view text) { return std::string(protocol::trim_unicode_white_space(text)); }

// The position in this array is the action number, so reordering it would bind shortcuts to the
// wrong actions.
std::array<std::string, 4> bindings_in_order(const platform::settings::HotkeyBindings& b) {
  return {b.open_plexo, b.timer_toggle, b.tallyglass_toggle, b.focus_toggle_profile};
}

std::vector<HotkeyOutcome> apply_bindings(HotkeyRegistrar& registrar, const std::array<std::string, 4>& bindings,
                                          bool keyboard_known) {
  if (auto cleared = registrar.unregister_all(); !cleared)
    platform::log_event(LogLevel::Warn, kTarget, "global hotkeys: unregister_all failed; continuing",
                        {{"error", cleared.error()}});
  std::vector<HotkeyOutcome> outcomes;
  // Earlier actions win: a later one is checked against the outcomes gathered so far.
  for (std::uint8_t action = 0; action < kActions.size(); ++action) {
    HotkeyOutcome outcome;
    outcome.action = action;
    outcome.accelerator = trim_accelerator(bindings[action]);
    // Action 0 is registered even while the keyboard is unknown; the others wait for it.
    const bool device_action = action != 0;
    if (outcome.accelerator.empty()) {
      // An unset device action is still reported as withheld while the keyboard is unknown.
      outcome.withheld = device_action && !keyboard_known;
    } else if (device_action && !keyboard_known) {
      outcome.withheld = true;
    } else if (std::any_of(outcomes.begin(), outcomes.end(), [&](const HotkeyOutcome& earlier) {
                 return earlier.registered && equal_ignoring_ascii_case(earlier.accelerator, outcome.accelerator);
               })) {
      outcome.error = std::string(kDuplicateText);
    } else if (auto done = registrar.register_shortcut(outcome.accelerator, action); done) {
      platform::log_event(LogLevel::Info, kTarget, "global hotkey registered",
                          {{"action", kActions[action].id}, {"accelerator", outcome.accelerator}});
      outcome.registered = true;
    } else {
      platform::log_event(
          LogLevel::Warn, kTarget, "global hotkey registration refused",
          {{"action", kActions[action].id}, {"accelerator", outcome.accelerator}, {"error", done.error()}});
      // The outcome carries a fixed text; the registrar's own error goes to the log.
      outcome.error = std::string(kRefusedText);
    }
    outcomes.push_back(std::move(outcome));
  }
  return outcomes;
}

void HotkeyOutcomeList::store(std::vector<HotkeyOutcome> outcomes) {
  std::lock_guard lock(mutex_);
  outcomes_ = std::move(outcomes);
}

// Returns a copy, so status_rows can walk the outcomes without holding the lock while another
// thread stores new ones.
std::vector<HotkeyOutcome> HotkeyOutcomeList::snapshot() const {
  std::lock_guard lock(mutex_);
  return outcomes_;
}

json::Value status_rows(const HotkeyOutcomeList& list) {
  auto defaults = bindings_in_order(platform::settings::HotkeyBindings::defaults());
  json::Value rows = json::Value::array({});
  for (const auto& outcome : list.snapshot()) {
    // The number indexes both kActions and defaults, so an outcome beyond the known actions gets
    // no row.
    if (outcome.action >= kActions.size()) continue;
    const auto& action = kActions[outcome.action];
    rows.push_back(json::Value::object({
        {"id", action.id},
        {"label", action.label},
        {"accelerator", outcome.accelerator},
        {"defaultAccelerator", defaults[outcome.action]},
        {"registered", outcome.registered},
        {"error", outcome.error ? json::Value(*outcome.error) : json::Value(nullptr)},
        {"withheld", outcome.withheld},
    }));
  }
  return rows;
}

}  // namespace scrivanta::plexo_ui::hotkeys
