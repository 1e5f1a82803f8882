// Which desktop the do-not-disturb toggle believes it runs on: the first known piece of
// XDG_CURRENT_DESKTOP decides, then its first named piece, then the two older session variables.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "scrivanta/focus/linux_toggle.hpp"
#include "scrivanta/testing/dbusmock.hpp"

namespace scrivanta::focus {
namespace {

using testing::ScopedEnv;

// std::nullopt stands for a variable that isn't set at all. The name only labels a failure.
struct DetectionCase {
  const char* name;
  std::optional<std::string> xdg_current_desktop;
  std::optional<std::string> kde_full_session;
  std::optional<std::string> gnome_desktop_session_id;
  DesktopKind expected;
};

// Shared by two tests, so the rules are checked on plain values and again through the real
// environment. In "sway:GNOME" the tiling desktop counts as known although it comes back as
// other(), so it decides and GNOME is passed over. In "X-Generic:KDE" the first piece is unknown
// and KDE decides. "X-Cinnamon" has no known piece, so its first named piece is returned as
// spelled. With only colons and spaces the session variables are asked, KDE's before GNOME's.
const std::vector<DetectionCase>& detection_cases() {
  static const std::vector<DetectionCase> cases = {
      {"ubuntu then GNOME", "ubuntu:GNOME", {}, {}, DesktopKind::gnome()},
      {"KDE", "KDE", {}, {}, DesktopKind::kde()},
      {"plasma in any case", "Plasma", {}, {}, DesktopKind::kde()},
      {"Unity is GNOME's", "Unity", {}, {}, DesktopKind::gnome()},
      {"spaces around the name", "  GNOME  ", {}, {}, DesktopKind::gnome()},
      {"Unicode white space around the name", "\u00a0GNOME\u3000", {}, {}, DesktopKind::gnome()},
      {"the first known piece decides", "sway:GNOME", {}, {}, DesktopKind::other("sway")},
      {"an unknown piece before a known one", "X-Generic:KDE", {}, {}, DesktopKind::kde()},
      {"an unknown desktop", "X-Cinnamon", {}, {}, DesktopKind::other("X-Cinnamon")},
      {"a tiling desktop keeps its case", "Hyprland", {}, {}, DesktopKind::other("Hyprland")},
      {"every tiling desktop", "river", {}, {}, DesktopKind::other("river")},
      {"the first named piece, trimmed", " : Budgie :Pantheon", {}, {}, DesktopKind::other("Budgie")},
      {"only colons, KDE session", ":::", "true", {}, DesktopKind::kde()},
      {"only colons and spaces, GNOME session", " : ", {}, "this-is-deprecated", DesktopKind::gnome()},
      {"empty, nothing else", "", {}, {}, DesktopKind::unknown()},
      {"unset, both session variables", {}, "true", "x", DesktopKind::kde()},
      {"unset, an empty KDE session variable counts", {}, "", {}, DesktopKind::kde()},
      {"unset, an empty GNOME session variable counts", {}, {}, "", DesktopKind::gnome()},
      {"nothing set", {}, {}, {}, DesktopKind::unknown()},
      {"a named piece wins over the session variables", "X-Cinnamon", "true", "x", DesktopKind::other("X-Cinnamon")},
  };
  return cases;
}

TEST(DesktopDetection, FromTheThreeVariables) {
  for (const auto& c : detection_cases()) {
    const auto detected = detect_desktop({c.xdg_current_desktop, c.kde_full_session, c.gnome_desktop_session_id});
    EXPECT_EQ(detected, c.expected) << c.name << ": got " << detected.debug();
  }
}

TEST(DesktopDetection, ReadsThisProcesssEnvironment) {
  for (const auto& c : detection_cases()) {
    // All three variables are set or cleared for each case, so the desktop the tests run on can't
    // leak into the result. The guards need names: a temporary would be gone before
    // detect_desktop() runs.
    ScopedEnv xdg("XDG_CURRENT_DESKTOP", c.xdg_current_desktop);
    ScopedEnv kde("KDE_FULL_SESSION", c.kde_full_session);
    ScopedEnv gnome("GNOME_DESKTOP_SESSION_ID", c.gnome_desktop_session_id);
    const auto detected = detect_desktop();
    EXPECT_EQ(detected, c.expected) << c.name << ": got " << detected.debug();
  }
}

TEST(DesktopDetection, AValueThatIsNotUtf8CountsAsUnset) {
  {
    // One bad byte discards the whole value, even though "GNOME" can be read in front of it, so
    // detection falls through to KDE_FULL_SESSION.
    ScopedEnv xdg("XDG_CURRENT_DESKTOP", std::string("GNOME\xff"));
    ScopedEnv kde("KDE_FULL_SESSION", "true");
    ScopedEnv gnome("GNOME_DESKTOP_SESSION_ID", std::nullopt);
    EXPECT_EQ(detect_desktop(), DesktopKind::kde()) << "the desktop variable is skipped, the session one read";
  }
  {
    ScopedEnv xdg("XDG_CURRENT_DESKTOP", std::nullopt);
    // A two-byte lead with no continuation byte after it. The KDE variable would win if it counted
    // as set; because it doesn't, the GNOME one decides.
    ScopedEnv kde("KDE_FULL_SESSION", std::string("\xc3("));
    ScopedEnv gnome("GNOME_DESKTOP_SESSION_ID", "x");
    EXPECT_EQ(detect_desktop(), DesktopKind::gnome());
  }
}

TEST(DesktopDetection, DebugFormForLogFields) {
  struct Case {
    DesktopKind desktop;
    const char* expected;
  };
  // The text in other() is quoted and escaped, so a"b\c becomes Other("a\"b\\c"). In the last row
  // the input holds a real tab, while the raw string expects a backslash followed by t.
  const std::vector<Case> cases = {
      {DesktopKind::gnome(), "Gnome"},
      {DesktopKind::kde(), "Kde"},
      {DesktopKind::unknown(), "Unknown"},
      {DesktopKind::other("sway"), R"(Other("sway"))"},
      {DesktopKind::other(R"(a"b\c)"), R"(Other("a\"b\\c"))"},
      {DesktopKind::other("tab\there"), R"(Other("tab\there"))"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.desktop.debug(), c.expected);
}

}  // namespace
}  // namespace scrivanta::focus
