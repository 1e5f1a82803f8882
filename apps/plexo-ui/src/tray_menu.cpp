#include "scrivanta/plexo_ui/tray_menu.hpp"

namespace scrivanta::plexo_ui::tray {

// Each menu written out whole: GCC 12 reports a false out-of-bounds copy (-Warray-bounds) when a
// list is inserted after the one item of a vector.
std::vector<std::uint8_t> menu_items(bool keyboard_known) {
  if (keyboard_known) return {0, 1, kSeparator, 2, 3, 4, 5, 6, kSeparator, 7};
  return {0, kSeparator, 7};
}

MenuAction action_for(std::string_view id) {
  for (std::string_view forwarded :
       {"timer.start", "timer.pause", "timer.reset", "tallyglass.reset", "focus.toggleProfile"})
    if (id == forwarded) return MenuAction::forward_to_page;
  if (id == "plexo:open-window") return MenuAction::surface;
  if (id == "plexo:typing-speed-widget") return MenuAction::toggle_widget;
  if (id == "plexo:quit") return MenuAction::quit;
  return MenuAction::ignore;
}

}  // namespace scrivanta::plexo_ui::tray
