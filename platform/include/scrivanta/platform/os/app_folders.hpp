#pragma once
// The applications installed on the computer: launchable desktop entries of the XDG application
// folders.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace scrivanta::platform {

struct InstalledApp {
  std::string id;                       // desktop id: the entry file's name without ".desktop"
  std::string name;                     // first Name= of [Desktop Entry], else the id
  std::optional<std::string> wm_class;  // StartupWMClass=, none when absent or empty

  bool operator==(const InstalledApp&) const = default;
};

inline constexpr int kDesktopFolderDepthLimit = 16;

// The user's folder first, then each XDG_DATA_DIRS element joined with "applications".
std::vector<std::filesystem::path> application_folders();
// Reads every folder afresh; never fails.
std::vector<InstalledApp> scan_installed_apps();
std::vector<InstalledApp> scan_application_folder(const std::filesystem::path& folder);
// Appends the paths of "*.desktop" entries; folders are entered (not through symbolic links)
// down to 16 levels below the application folder (depth 0).
void collect_desktop_files(const std::filesystem::path& folder, std::vector<std::filesystem::path>& found, int depth);
// Stable sort by name (ASCII case folded), then drops an entry whose id equals its kept neighbour's.
std::vector<InstalledApp> sort_and_dedup_apps(std::vector<InstalledApp> apps);

}  // namespace scrivanta::platform
