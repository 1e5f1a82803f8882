#pragma once
// The text of the systemd user unit that runs the service, byte for byte the same in the service
// and in the desktop application.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace scrivanta::platform {

inline constexpr std::string_view kUnitName = "scrivanta-plexod.service";
inline constexpr std::string_view kUnitDocumentation = "https://www.kestrovia.com/scrivanta-plexo";
inline constexpr std::string_view kAppImageRunArgument = "--run-scrivanta-plexod";

struct PlainTarget {
  std::filesystem::path executable;
  bool operator==(const PlainTarget&) const = default;
};

struct AppImageTarget {
  std::filesystem::path appimage;
  bool extract_and_run = false;  // the AppImage runs unpacked into a temporary folder
  bool operator==(const AppImageTarget&) const = default;
};

using ExecTarget = std::variant<PlainTarget, AppImageTarget>;

struct AppImageVariables {
  std::optional<std::string> appimage;  // raw bytes of APPIMAGE
  std::optional<std::string> appdir;    // raw bytes of APPDIR
  bool operator==(const AppImageVariables&) const = default;
};

// AppImage when both variables are present, APPIMAGE is absolute and names a regular file, and
// the executable lies inside APPDIR; Plain otherwise.
ExecTarget exec_target(const std::filesystem::path& executable, const AppImageVariables& variables);

// A double-quoted ExecStart path: '"' -> \", '%' -> %% (no specifier expansion), '\' -> \\,
// printable ASCII copied, every other byte \xNN. A '$' is copied: the manager never expands
// variables in the executable path, and a doubled "$$" there would name another file.
std::string quote_exec_argument(std::string_view path);

std::string render_unit(const ExecTarget& target);

}  // namespace scrivanta::platform
