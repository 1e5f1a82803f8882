#include "scrivanta/platform/os/app_folders.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "scrivanta/platform/documents/whole_file.hpp"
#include "scrivanta/platform/log/log_prune.hpp"
#include "utf8_text.hpp"

namespace scrivanta::platform {
namespace fs = std::filesystem;
namespace {

std::optional<std::string> utf8_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !utf8::is_valid(v)) return std::nullopt;
  return std::string(v);
}

bool true_in_any_case(std::string_view value) {
  if (value.size() != 4) return false;
  constexpr std::string_view word = "true";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = value[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

bool safe_desktop_id(std::string_view id) {
  constexpr std::string_view forbidden("\0\n\r!\"$%&'*;<>?^`|", 17);
  return id.find_first_of(forbidden) == std::string_view::npos;
}

std::optional<std::string> read_text(const fs::path& path) {
  auto text = read_whole_file(path);
  if (!text || !utf8::is_valid(*text)) return std::nullopt;
  return std::move(*text);
}

std::optional<InstalledApp> read_entry(const fs::path& path) {
  const std::string id = path.stem().native();
  if (!utf8::is_valid(id)) return std::nullopt;
  auto text = read_text(path);
  if (!text) return std::nullopt;
  std::optional<std::string> name;
  std::optional<std::string> wm_class;
  std::optional<std::string> type;
  bool no_display = false;
  bool hidden = false;
  bool in_entry_group = false;
  std::size_t start = 0;
  const std::string_view all(*text);
  while (start <= all.size()) {
    std::size_t end = all.find('\n', start);
    if (end == std::string_view::npos) end = all.size();
    std::string_view line = all.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = utf8::trim(line);
    if (line.empty()) {
      if (end == all.size()) break;
      continue;
    }
    if (line.front() == '[') {
      in_entry_group = line == "[Desktop Entry]";
    } else if (in_entry_group) {
      auto rest_after = [&](std::string_view key) -> std::optional<std::string_view> {
        if (!line.starts_with(key)) return std::nullopt;
        return line.substr(key.size());
      };
      if (auto v = rest_after("Name=")) {
        if (!name) name = std::string(utf8::trim(*v));
      } else if (auto v = rest_after("StartupWMClass=")) {
        wm_class = std::string(*v);
      } else if (auto v = rest_after("Type=")) {
        type = std::string(utf8::trim(*v));
      } else if (auto v = rest_after("NoDisplay=")) {
        no_display = true_in_any_case(utf8::trim(*v));
      } else if (auto v = rest_after("Hidden=")) {
        hidden = true_in_any_case(utf8::trim(*v));
      }
    }
    if (end == all.size()) break;
  }
  if (type != "Application" || no_display || hidden || !safe_desktop_id(id)) return std::nullopt;
  InstalledApp app;
  app.id = id;
  app.name = name ? *name : id;
  if (wm_class) {
    const std::string_view trimmed = utf8::trim(*wm_class);
    if (!trimmed.empty()) app.wm_class = std::string(trimmed);
  }
  return app;
}

std::string folded(const std::string& s) {
  std::string out = s;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::vector<fs::path> application_folders() {
  std::vector<fs::path> folders;
  if (auto data_home = utf8_env("XDG_DATA_HOME"); data_home && !data_home->empty()) {
    folders.push_back(fs::path(*data_home) / "applications");
  } else if (auto home = utf8_env("HOME")) {
    folders.push_back(fs::path(*home) / ".local/share/applications");
  }
  std::string dirs = utf8_env("XDG_DATA_DIRS").value_or("");
  if (dirs.empty()) dirs = "/usr/local/share:/usr/share";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t colon = dirs.find(':', start);
    if (colon == std::string::npos) colon = dirs.size();
    if (colon > start) folders.push_back(fs::path(dirs.substr(start, colon - start)) / "applications");
    start = colon + 1;
  }
  return folders;
}

void collect_desktop_files(const fs::path& folder, std::vector<fs::path>& found, int depth) {
  if (depth > kDesktopFolderDepthLimit) return;
  auto listing = DirListing::open(folder);
  if (!listing) return;
  while (auto name = next_readable_entry(*listing)) {
    const fs::path path = folder / *name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      collect_desktop_files(path, found, depth + 1);
    } else if (path.extension() == ".desktop") {
      found.push_back(path);
    }
  }
}

std::vector<InstalledApp> scan_application_folder(const fs::path& folder) {
  std::vector<fs::path> paths;
  collect_desktop_files(folder, paths, 0);
  std::vector<InstalledApp> apps;
  for (const fs::path& path : paths) {
    if (auto app = read_entry(path)) apps.push_back(std::move(*app));
  }
  return sort_and_dedup_apps(std::move(apps));
}

std::vector<InstalledApp> scan_installed_apps() {
  std::vector<InstalledApp> all;
  for (const fs::path& folder : application_folders()) {
    auto apps = scan_application_folder(folder);
    std::move(apps.begin(), apps.end(), std::back_inserter(all));
  }
  return sort_and_dedup_apps(std::move(all));
}

std::vector<InstalledApp> sort_and_dedup_apps(std::vector<InstalledApp> apps) {
  std::stable_sort(apps.begin(), apps.end(),
                   [](const InstalledApp& a, const InstalledApp& b) { return folded(a.name) < folded(b.name); });
  std::vector<InstalledApp> out;
  for (InstalledApp& app : apps) {
    if (!out.empty() && out.back().id == app.id) continue;
    out.push_back(std::move(app));
  }
  return out;
}

}  // namespace scrivanta::platform
