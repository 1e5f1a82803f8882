#include "scrivanta/plexo_ui/tray_menu.hpp"

namespace scrivanta::plexo_ui::tray {

std::vector<std::uint8_t> menu_items(bool keyboard_known) {
  std::vector<std::uint8_t> kinds{0};
  if (keyboard_known) kinds.insert(kinds.end(), {1, kSeparator, 2, 3, 4, 5, 6});
  kinds.insert(kinds.end(), {kSeparator, 7});
  return kinds;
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
