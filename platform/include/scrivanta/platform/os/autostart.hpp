#pragma once
// Installing and removing the systemd user unit of the service, and asking the user manager to
// pick it up (`systemctl --user`).

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "scrivanta/platform/io_error.hpp"
#include "scrivanta/platform/os/systemd_unit.hpp"

namespace scrivanta::platform {

// The facts the unit depends on; each one left empty is taken from the running process.
struct AutostartInputs {
  std::optional<std::filesystem::path> home;
  std::optional<std::filesystem::path> executable;
  std::optional<AppImageVariables> appimage_variables;
};

class AutostartError {
 public:
  enum class Kind { NoHome, Filesystem, Command, ExecutableUnresolvable, StopFailed };

  static AutostartError no_home() { return AutostartError(Kind::NoHome); }
  static AutostartError filesystem(std::filesystem::path path, IoError error);
  static AutostartError command(std::string program, std::optional<int> exit_code, std::string error_output);
  static AutostartError executable_unresolvable(std::string text);
  static AutostartError stop_failed(std::string text);

  Kind kind() const { return kind_; }
  const std::filesystem::path& path() const { return path_; }
  const std::optional<IoError>& io() const { return io_; }
  const std::string& program() const { return program_; }
  std::optional<int> exit_code() const { return exit_code_; }
  const std::string& detail() const { return detail_; }  // error output, or the carried text

  std::string display() const;

 private:
  explicit AutostartError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::filesystem::path path_;
  std::optional<IoError> io_;
  std::string program_;
  std::optional<int> exit_code_;
  std::string detail_;
};

enum class UnitRemoval { Removed, NotPresent };

// ~/.config/systemd/user/scrivanta-plexod.service (XDG_CONFIG_HOME plays no part).
std::expected<std::filesystem::path, AutostartError> unit_path(const AutostartInputs& inputs);
std::expected<std::filesystem::path, AutostartError> resolve_executable(const AutostartInputs& inputs);
AppImageVariables appimage_variables(const AutostartInputs& inputs);

// Writes "<unit>.tmp-autostart" beside the unit and renames it over the unit.
std::expected<void, AutostartError> write_unit_file(const std::filesystem::path& unit, std::string_view text);
std::expected<UnitRemoval, AutostartError> remove_unit_file(const std::filesystem::path& unit);

// Writes the unit, reloads the manager (outcome ignored) and runs `enable --now`, whose outcome
// decides the result.
std::expected<void, AutostartError> install_autostart(const AutostartInputs& inputs = {});
// `disable --now` when the unit exists (outcome ignored), removes it, reloads the manager.
std::expected<void, AutostartError> uninstall_autostart(const AutostartInputs& inputs = {});

}  // namespace scrivanta::platform
