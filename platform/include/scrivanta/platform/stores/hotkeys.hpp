#pragma once
// The suite's global hotkeys as settings.json stores them: shortcut texts such as "Ctrl+Alt+C".

#include <string>

namespace scrivanta::platform::settings {

struct HotkeyBindings {
  std::string open_plexo;
  std::string timer_toggle;
  std::string tallyglass_toggle;
  std::string focus_toggle_profile;

  // What a fresh settings.json carries, and what a missing member takes.
  static HotkeyBindings defaults();
  bool operator==(const HotkeyBindings&) const = default;
};

}  // namespace scrivanta::platform::settings
