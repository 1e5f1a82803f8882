// The launcher with the desktop's real tools: gtk-launch and xdg-open from the system, a private
// Xvfb display, and a temporary data folder whose .desktop entry records the arguments it is
// started with. Nothing of the host's session is used.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "scrivanta/input_router/launcher.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/log_capture.hpp"
#include "scrivanta/testing/x11_display.hpp"

namespace {

using namespace scrivanta::input_router;
namespace fs = std::filesystem;

TEST(RealLaunchTools, DesktopIdsAndUrlsReachTheRecordingEntry) {
  if (!fs::exists("/usr/bin/gtk-launch") || !fs::exists("/usr/bin/xdg-open")) {
    GTEST_SKIP() << "gtk-launch (libgtk-3-bin) or xdg-open (xdg-utils) is not installed";
  }
  scrivanta::testing::XvfbDisplay display;
  ASSERT_TRUE(display.ok()) << display.error();
  scrivanta::testing::TempDir home;
  const fs::path record = home.path() / "record";
  const fs::path script = home.path() / "record.sh";
  scrivanta::testing::write_file(script, "#!/bin/sh\nprintf '%s|' \"$@\" >> '" + record.string() +
                                             "'\nprintf '\\n' >> '" + record.string() + "'\n");
  ::chmod(script.c_str(), 0755);
  scrivanta::testing::write_file(home.path() / "share/applications/recorder.desktop",
                                 "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + script.string() +
                                     " started %u\nMimeType=x-scheme-handler/https;\n");
  scrivanta::testing::write_file(home.path() / "config/mimeapps.list",
                                 "[Default Applications]\nx-scheme-handler/https=recorder.desktop\n");
  setenv("PATH", "/usr/bin:/bin", 1);
  setenv("DISPLAY", display.name().c_str(), 1);
  setenv("HOME", home.path().c_str(), 1);
  setenv("XDG_DATA_HOME", (home.path() / "share").c_str(), 1);
  setenv("XDG_DATA_DIRS", (home.path() / "no-system-data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  unsetenv("XDG_CURRENT_DESKTOP");
  unsetenv("BROWSER");

  launcher::LinuxLauncher launcher;
  auto lines = [&] {
    std::vector<std::string> out;
    std::string text = scrivanta::testing::file_text(record);
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      out.push_back(text.substr(start, end - start));
    }
    return out;
  };

  // A desktop id: gtk-launch starts the entry (which runs on its own, so the record is awaited).
  ASSERT_TRUE(launcher.launch_app("recorder").has_value());
  ASSERT_TRUE(scrivanta::testing::eventually([&] { return lines().size() == 1; }));
  EXPECT_EQ(lines()[0], "started|");

  // A URL: xdg-open hands it, as one argument, to the entry that handles its scheme.
  ASSERT_TRUE(launcher.open_url("https://example.org/a b?c=1", false).has_value());
  ASSERT_TRUE(scrivanta::testing::eventually([&] { return lines().size() == 2; }));
  EXPECT_EQ(lines()[1], "started|https://example.org/a b?c=1|");

  // A missing desktop id: the real gtk-launch's refusal, and no xdg-open for a bare id.
  scrivanta::testing::LogCapture logs;
  auto missing = launcher.launch_app("org.example.Missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, LaunchError::Kind::OsRefused);
  EXPECT_TRUE(missing.error().text.starts_with("`gtk-launch` exited with ")) << missing.error().text;
  EXPECT_TRUE(missing.error().text.ends_with("no such application org.example.Missing")) << missing.error().text;
  EXPECT_EQ(logs.count("gtk-launch: no such .desktop id (or gtk-launch absent); the target is no URL the launch policy "
                       "allows, so xdg-open is not tried"),
            1u);
  EXPECT_EQ(lines().size(), 2u);
}

}  // namespace
