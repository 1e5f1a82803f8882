#pragma once
// The tray's menu: the entry table, which entries a menu holds, and what choosing one does.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace scrivanta::plexo_ui::tray {

inline constexpr std::string_view kTrayId = "plexo-tray";
inline constexpr std::string_view kTooltip = "Scrivanta Plexo";

struct Entry {
  std::string_view id;  // empty for the separator
  std::string_view label;
};
inline constexpr std::uint8_t kSeparator = 8;
inline constexpr std::array<Entry, 9> kEntries{{
    {"plexo:open-window", "Open Scrivanta Plexo"},
    {"plexo:typing-speed-widget", "Typing speed widget"},
    {"timer.start", "Start timer"},
    {"timer.pause", "Pause timer"},
    {"timer.reset", "Reset timer"},
    {"tallyglass.reset", "Reset tallyglass"},
    {"focus.toggleProfile", "Toggle Focus Profile"},
    {"plexo:quit", "Quit"},
    {"", ""},
}};

// The kinds of one menu: the open entry; with a keyboard known the device entries between two
// separators; then a separator and Quit.
std::vector<std::uint8_t> menu_items(bool keyboard_known);

enum class MenuAction { forward_to_page, surface, toggle_widget, quit, ignore };
// What choosing the entry with this id does (byte-for-byte comparison).
MenuAction action_for(std::string_view id);

}  // namespace scrivanta::plexo_ui::tray
