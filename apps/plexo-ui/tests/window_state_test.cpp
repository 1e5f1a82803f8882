// The saved window geometry: a round trip through the file, and records that are damaged or
// out of range are dropped one by one.

#include "scrivanta/plexo_ui/window_state.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "scrivanta/testing/files.hpp"

namespace scrivanta::plexo_ui {
namespace {

TEST(WindowState, RoundTripThroughTheFile) {
  testing::TempDir dir;
  const auto file = dir.path() / std::string(kWindowStateFile);
  EXPECT_TRUE(read_window_states(file).empty()) << "no file is no saved state";
  // The negative coordinate has to survive the round trip: a window may sit partly above or left
  // of the origin. The two records differ in all three flags, so a flag that is lost or fixed to
  // one value breaks the equality below.
  const WindowStates states{{"main", {10, -20, 1280, 800, false, true, false}},
                            {"typing-speed-widget", {1500, 40, 268, 244, false, false, true}}};
  ASSERT_TRUE(write_window_states(file, states));
  EXPECT_EQ(read_window_states(file), states);
  // The comparison is exact: owner read and write, 0600, with any group or other bit failing it.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(WindowState, DamagedRecordsAreDroppedOneByOne) {
  // Spliced into several cases as the intact neighbour, so a count of 1 means the damaged record
  // went and this one stayed.
  const std::string good =
      R"({"x":1,"y":2,"width":300,"height":200,"maximized":true,"decorated":true,"fullscreen":false})";
  struct Case {
    const char* name;
    std::string text;
    std::size_t kept;
  };
  // Damage to the whole text gives an empty result, while damage inside one record costs that
  // record alone. In "a missing member", "w" lacks "fullscreen" and is dropped, "main" is kept, so
  // the size is 1.
  const std::vector<Case> cases = {
      {"not JSON", "{", 0},
      {"not an object", "[1]", 0},
      {"a good record", R"({"main":)" + good + "}", 1},
      {"a missing member",
       R"({"main":)" + good + R"(,"w":{"x":1,"y":2,"width":3,"height":4,"maximized":true,"decorated":true}})", 1},
      {"a zero width",
       R"({"w":{"x":1,"y":2,"width":0,"height":4,"maximized":true,"decorated":true,"fullscreen":false}})", 0},
      {"a position past any screen",
       R"({"w":{"x":99999999,"y":2,"width":3,"height":4,"maximized":true,"decorated":true,"fullscreen":false}})", 0},
      {"a text for a number",
       R"({"w":{"x":"1","y":2,"width":3,"height":4,"maximized":true,"decorated":true,"fullscreen":false}})", 0},
      {"a fraction",
       R"({"w":{"x":1.5,"y":2,"width":3,"height":4,"maximized":true,"decorated":true,"fullscreen":false}})", 0},
      {"a record that is no object", R"({"main":)" + good + R"(,"w":7})", 1},
  };
  // Parses the text directly, with no file involved, and compares just the number of surviving
  // records.
  for (const auto& c : cases) EXPECT_EQ(parse_window_states(c.text).size(), c.kept) << c.name;
}

}  // namespace
}  // namespace scrivanta::plexo_ui
