#include "scrivanta/platform/os/autostart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/core.h>

#include "scrivanta/platform/documents/atomic_write.hpp"
#include "scrivanta/platform/os/child_process.hpp"
#include "scrivanta/platform/paths.hpp"
#include "scrivanta/runtime/try.hpp"
#include "utf8_text.hpp"

namespace scrivanta::platform {
namespace fs = std::filesystem;
namespace {

std::expected<ChildOutcome, IoError> run_systemctl(std::initializer_list<std::string_view> args) {
  ChildCommand command = scrub_appimage_env("systemctl");
  for (std::string_view a : args) command.arg(std::string(a));
  return run_and_capture(command);
}

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

AutostartError AutostartError::filesystem(fs::path path, IoError error) {
  AutostartError e(Kind::Filesystem);
  e.path_ = std::move(path);
  e.io_ = std::move(error);
  return e;
}

AutostartError AutostartError::command(std::string program, std::optional<int> exit_code, std::string error_output) {
  AutostartError e(Kind::Command);
  e.program_ = std::move(program);
  e.exit_code_ = exit_code;
  e.detail_ = std::move(error_output);
  return e;
}

AutostartError AutostartError::executable_unresolvable(std::string text) {
  AutostartError e(Kind::ExecutableUnresolvable);
  e.detail_ = std::move(text);
  return e;
}

AutostartError AutostartError::stop_failed(std::string text) {
  AutostartError e(Kind::StopFailed);
  e.detail_ = std::move(text);
  return e;
}

std::string AutostartError::display() const {
  switch (kind_) {
    case Kind::NoHome: return "could not resolve home directory for the current user";
    case Kind::Filesystem:
      return fmt::format("filesystem error at {}: {}", utf8::lossy(path_.native()), io_ ? io_->text : "");
    case Kind::Command:
      return fmt::format("autostart command `{}` failed (exit {}): {}", program_,
                         exit_code_ ? fmt::format("Some({})", *exit_code_) : std::string("None"), detail_);
    case Kind::ExecutableUnresolvable: return fmt::format("daemon executable not resolvable: {}", detail_);
    case Kind::StopFailed: return fmt::format("background service did not stop cleanly: {}", detail_);
  }
  return {};
}

std::expected<fs::path, AutostartError> unit_path(const AutostartInputs& inputs) {
  std::optional<fs::path> home = inputs.home ? inputs.home : home_folder();
  if (!home) return std::unexpected(AutostartError::no_home());
  return *home / ".config" / "systemd" / "user" / std::string(kUnitName);
}

std::expected<fs::path, AutostartError> resolve_executable(const AutostartInputs& inputs) {
  if (inputs.executable) return *inputs.executable;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(AutostartError::executable_unresolvable(IoError::from_errno(ec.value()).text));
  return exe;
}

AppImageVariables appimage_variables(const AutostartInputs& inputs) {
  if (inputs.appimage_variables) return *inputs.appimage_variables;
  return AppImageVariables{env_value("APPIMAGE"), env_value("APPDIR")};
}

std::expected<void, AutostartError> write_unit_file(const fs::path& unit, std::string_view text) {
  // The unit says what the user's service manager runs: whoever may write it or its folder may
  // run anything as the user, so neither is ever writable by others, whatever the umask.
  const fs::path parent = unit.parent_path();
  if (!parent.empty()) {
    if (auto made = create_missing_folders(parent, FolderVisibility::Readable); !made)
      return std::unexpected(AutostartError::filesystem(parent, IoError::from_errno(made.error().os_error)));
  }
  fs::path temp = unit;
  temp.replace_extension("tmp-autostart");
  // Made afresh, the unit is 0644 less the umask: a temporary left by an earlier write would keep
  // its own mode, and forcing 0644 would widen what a strict umask asks for.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(AutostartError::filesystem(temp, IoError::from_errno(errno)));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(AutostartError::filesystem(temp, IoError::from_errno(errno)));
  auto written = write_all(fd, text);
  ::close(fd);
  if (!written) return std::unexpected(AutostartError::filesystem(temp, written.error()));
  if (::rename(temp.c_str(), unit.c_str()) != 0) {
    return std::unexpected(AutostartError::filesystem(unit, IoError::from_errno(errno)));
  }
  return {};
}

std::expected<UnitRemoval, AutostartError> remove_unit_file(const fs::path& unit) {
  if (::unlink(unit.c_str()) == 0) return UnitRemoval::Removed;
  if (errno == ENOENT) return UnitRemoval::NotPresent;
  return std::unexpected(AutostartError::filesystem(unit, IoError::from_errno(errno)));
}

std::expected<void, AutostartError> install_autostart(const AutostartInputs& inputs) {
  auto unit = SCRIVANTA_TRY(unit_path(inputs));
  auto executable = SCRIVANTA_TRY(resolve_executable(inputs));
  const std::string text = render_unit(exec_target(executable, appimage_variables(inputs)));
  SCRIVANTA_TRY(write_unit_file(unit, text));
  (void)run_systemctl({"--user", "daemon-reload"});  // best effort
  auto enabled = run_systemctl({"--user", "enable", "--now", kUnitName});
  if (!enabled) return std::unexpected(AutostartError::command("systemctl", std::nullopt, enabled.error().text));
  if (!enabled->success()) {
    return std::unexpected(
        AutostartError::command("systemctl", enabled->exit_code, utf8::lossy(enabled->standard_error)));
  }
  return {};
}

std::expected<void, AutostartError> uninstall_autostart(const AutostartInputs& inputs) {
  auto unit = SCRIVANTA_TRY(unit_path(inputs));
  struct stat st {};
  if (::stat(unit.c_str(), &st) == 0) {
    (void)run_systemctl({"--user", "disable", "--now", kUnitName});  // best effort
  }
  SCRIVANTA_TRY(remove_unit_file(unit));
  (void)run_systemctl({"--user", "daemon-reload"});
  return {};
}

}  // namespace scrivanta::platform
