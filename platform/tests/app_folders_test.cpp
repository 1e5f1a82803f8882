/*
 * Checks how installed applications are found from desktop entry files: which folders are
 * searched, which entries are kept, how deep the search goes, and how the results are ordered and
 * merged. The tests build real files in temporary folders and set the environment variables that
 * the search reads. The last test runs the whole scan, while the earlier ones exercise its steps
 * one at a time.
 */
#include "scrivanta/platform/os/app_folders.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/temp_home.hpp"

namespace scrivanta::platform {
namespace {

namespace fs = std::filesystem;
using scrivanta::testing::write_file;
using testing::TempHome;

// Puts the group header in front of the body. The action-only case below writes its text without
// this helper because it needs a different header.
std::string entry(const std::string& body) { return "[Desktop Entry]\n" + body; }

TEST(ApplicationFolders, OrderAndDefaults) {
  TempHome home;
  home.set_env("HOME", "/home/u");
  EXPECT_EQ(application_folders(), (std::vector<fs::path>{"/home/u/.local/share/applications",
                                                          "/usr/local/share/applications", "/usr/share/applications"}));
  home.set_env("XDG_DATA_HOME", "/d");
  // Splitting on colons gives "/a", "", "/b" and "". The empty parts must be dropped, leaving two
  // system folders after the user's own.
  home.set_env("XDG_DATA_DIRS", "/a::/b:");
  EXPECT_EQ(application_folders(), (std::vector<fs::path>{"/d/applications", "/a/applications", "/b/applications"}));
  // Variables set to nothing must act as if they were unset, which brings back the folder under
  // HOME and the two default system folders, three in all.
  home.set_env("XDG_DATA_HOME", "");
  home.set_env("XDG_DATA_DIRS", "");
  EXPECT_EQ(application_folders().front(), fs::path("/home/u/.local/share/applications"));
  EXPECT_EQ(application_folders().size(), 3u);
}

TEST(ScanApplicationFolder, KeepsLaunchableEntries) {
  testing::TempDir dir;
  const fs::path apps = dir.path();
  // An empty expected value means that the scan must not report the file.
  struct Case {
    std::string file;
    std::string text;
    std::optional<InstalledApp> expected;
  };
  // The cases pin down details that are easy to break. NoDisplay and Hidden match "true" in any
  // letter case, but Type must be exactly "Application". The first plain Name wins over a later
  // one and over Name[de], and without a Name the id is used. A class of spaces counts as none,
  // line ends may be CRLF, and a semicolon in the id or invalid UTF-8 drops the entry.
  const Case cases[] = {
      {"writer.desktop", entry("Name=Writer\nType=Application\nStartupWMClass=WriterWin\n"),
       InstalledApp{"writer", "Writer", "WriterWin"}},
      {"hidden-nodisplay.desktop", entry("Name=H\nType=Application\nNoDisplay=TRUE\n"), std::nullopt},
      {"hidden-false.desktop", entry("Name=Kept\nType=Application\nHidden=false\n"),
       InstalledApp{"hidden-false", "Kept", std::nullopt}},
      {"deleted.desktop", entry("Name=D\nType=Application\nHidden=True\n"), std::nullopt},
      {"link.desktop", entry("Name=L\nType=Link\n"), std::nullopt},
      {"lower.desktop", entry("Name=L\nType=application\n"), std::nullopt},
      {"names.desktop", entry("Name[de]=Deutsch\nName=First\nName=Second\nType=Application\n"),
       InstalledApp{"names", "First", std::nullopt}},
      {"action-only.desktop", "[Desktop Action new]\nName=N\nType=Application\n", std::nullopt},
      {"with space .desktop", entry("Name=Spacey\nType=Application\n"),
       InstalledApp{"with space ", "Spacey", std::nullopt}},
      {"semi;colon.desktop", entry("Name=S\nType=Application\n"), std::nullopt},
      {"blank-class.desktop", entry("Name=Blank\r\nType=Application\r\nStartupWMClass=   \r\n"),
       InstalledApp{"blank-class", "Blank", std::nullopt}},
      {"noname.desktop", entry("Type=Application\n"), InstalledApp{"noname", "noname", std::nullopt}},
      {"not-utf8.desktop", entry("Name=\xFF\nType=Application\n"), std::nullopt},
      {"readme.txt", entry("Name=T\nType=Application\n"), std::nullopt},
      {".desktop", entry("Name=Dot\nType=Application\n"), std::nullopt},
  };
  for (const auto& c : cases) write_file(apps / c.file, c.text);
  const auto found = scan_application_folder(apps);
  for (const auto& c : cases) {
    // The id is the file name without its last extension, so "with space .desktop" keeps its
    // trailing space.
    const std::string id = fs::path(c.file).stem().string();
    auto it = std::find_if(found.begin(), found.end(), [&](const InstalledApp& a) { return a.id == id; });
    if (c.expected) {
      // ASSERT_NE ends the test if the entry is missing, so the end iterator is not dereferenced
      // on the next line.
      ASSERT_NE(it, found.end()) << c.file;
      EXPECT_EQ(*it, *c.expected) << c.file;
    } else {
      EXPECT_EQ(it, found.end()) << c.file;
    }
  }
}

TEST(ScanApplicationFolder, DepthLimitAndSymbolicLinks) {
  testing::TempDir dir;
  fs::path deep = dir.path();
  // Each level puts one file a folder deeper, so levelN.desktop lies N folders below the root that
  // is scanned at depth 0. Level 16 is the last that must be found.
  for (int level = 1; level <= 17; ++level) {
    deep /= "d" + std::to_string(level);
    write_file(deep / ("level" + std::to_string(level) + ".desktop"), entry("Type=Application\n"));
  }
  write_file(dir.path() / "elsewhere" / "linked.desktop", entry("Type=Application\n"));
  // The link is made after the loop because its parent, d1, has to exist. If the search followed
  // links, linked.desktop would be counted twice.
  fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "d1" / "link-to-folder");
  std::vector<fs::path> found;
  collect_desktop_files(dir.path(), found, 0);
  std::vector<std::string> names;
  for (const auto& p : found) names.push_back(p.filename().string());
  EXPECT_NE(std::find(names.begin(), names.end(), "level16.desktop"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "level17.desktop"), names.end()) << "17 levels below: not read";
  EXPECT_EQ(std::count(names.begin(), names.end(), "linked.desktop"), 1) << "only through the real folder";
}

// With case folded the names run a, ab, delta, delta, echo, same, same. The two deltas have
// different ids, so both stay, in input order; the two entries with id "x" end up side by side and
// become one, so seven entries give six.
TEST(SortAndDedup, StableCaseFoldedOrderAndNeighbourDedup) {
  const std::vector<InstalledApp> apps = {
      {"e", "echo", {}}, {"d1", "Delta", {}}, {"d2", "delta", {}}, {"x", "Same", {}},
      {"x", "same", {}}, {"y", "ab", {}},     {"y2", "a", {}},
  };
  const auto sorted = sort_and_dedup_apps(apps);
  std::vector<std::string> ids;
  for (const auto& a : sorted) ids.push_back(a.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"y2", "y", "d1", "d2", "e", "x"}));
}

TEST(ScanInstalledApps, UserEntryWinsOverSystemEntry) {
  TempHome home;
  // Both entries share the id and the name and differ only in StartupWMClass, which shows which of
  // them survived.
  write_file(home.home() / ".local/share/applications/writer.desktop",
             entry("Name=Writer\nType=Application\nStartupWMClass=user\n"));
  write_file(home.root() / "sys/applications/writer.desktop",
             entry("Name=Writer\nType=Application\nStartupWMClass=system\n"));
  // Replaces the default system folders, so applications installed on the machine running the test
  // do not change the count.
  home.set_env("XDG_DATA_DIRS", (home.root() / "sys").string());
  const auto apps = scan_installed_apps();
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].wm_class, "user");
}

}  // namespace
}  // namespace scrivanta::platform
