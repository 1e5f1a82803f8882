#include "scrivanta/platform/stores/hotkeys.hpp"

namespace scrivanta::platform::settings {

HotkeyBindings HotkeyBindings::defaults() {
  return HotkeyBindings{"Ctrl+Alt+C", "Ctrl+Alt+T", "Ctrl+Alt+W", "Ctrl+Alt+F"};
}

}  // namespace scrivanta::platform::settings
