/*
 * Pins what the tray menu shows with and without a known keyboard, and which action each entry id
 * leads to.
 */
#include "scrivanta/plexo_ui/tray_menu.hpp"

#include <gtest/gtest.h>

#include <string>

namespace scrivanta::plexo_ui::tray {
namespace {

// Menu items are indexes into kEntries, except for kSeparator, which has to be recognised before
// indexing and appears here as "-".
std::vector<std::string> labels(bool known) {
  std::vector<std::string> out;
  for (auto kind : menu_items(known)) out.push_back(kind == kSeparator ? "-" : std::string(kEntries[kind].label));
  return out;
}

TEST(TrayMenu, EntriesWithAndWithoutAKeyboard) {
  EXPECT_EQ(labels(false), (std::vector<std::string>{"Open Scrivanta Plexo", "-", "Quit"}));
  EXPECT_EQ(labels(true),
            (std::vector<std::string>{"Open Scrivanta Plexo", "Typing speed widget", "-", "Start timer", "Pause timer",
                                      "Reset timer", "Reset tallyglass", "Toggle Focus Profile", "-", "Quit"}));
}

// Ids are matched exactly: "PLEXO:QUIT" differs in case, "timer.start " has a trailing space, and
// both are ignored like the empty id, so a near miss never quits the app or reaches the page.
TEST(TrayMenu, ActionsByExactId) {
  struct Case {
    std::string_view id;
    MenuAction action;
  };
  const Case cases[] = {
      {"timer.start", MenuAction::forward_to_page},
      {"timer.pause", MenuAction::forward_to_page},
      {"timer.reset", MenuAction::forward_to_page},
      {"tallyglass.reset", MenuAction::forward_to_page},
      {"focus.toggleProfile", MenuAction::forward_to_page},
      {"plexo:open-window", MenuAction::surface},
      {"plexo:typing-speed-widget", MenuAction::toggle_widget},
      {"plexo:quit", MenuAction::quit},
      {"PLEXO:QUIT", MenuAction::ignore},
      {"timer.start ", MenuAction::ignore},
      {"", MenuAction::ignore},
  };
  for (const auto& c : cases) EXPECT_EQ(action_for(c.id), c.action) << c.id;
}

}  // namespace
}  // namespace scrivanta::plexo_ui::tray
