#pragma once
// The windows' saved geometry, restored when a window opens: ".window-state.json" in the config
// folder holds, per window label, the size, position, maximised, decorated and full-screen state
// (never whether the window was shown). Every window takes part.
//
//   auto saved = read_window_states(dirs.config / kWindowStateFile);   // empty when unreadable
//   if (auto it = saved.find("main"); it != saved.end()) restore(window, it->second);
//   saved["main"] = current;  write_window_states(path, saved);

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace scrivanta::plexo_ui {

inline constexpr std::string_view kWindowStateFile = ".window-state.json";

struct WindowState {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool maximized = false;
  bool decorated = true;
  bool fullscreen = false;
  friend bool operator==(const WindowState&, const WindowState&) = default;
};

using WindowStates = std::map<std::string, WindowState, std::less<>>;

// The text of the file; windows whose record is incomplete or out of range are left out, so one
// bad record never costs the others.
WindowStates parse_window_states(std::string_view text);
std::string window_states_text(const WindowStates& states);

// A missing or unreadable file reads as no saved state.
WindowStates read_window_states(const std::filesystem::path& file);
std::expected<void, std::string> write_window_states(const std::filesystem::path& file, const WindowStates& states);

}  // namespace scrivanta::plexo_ui
