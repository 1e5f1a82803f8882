/*
 * Keeps the daemon that ships beside the app registered as a systemd user unit and running. A
 * supervision pass takes one process-wide lock, finds the sidecar executable, then installs or
 * restarts the unit and polls systemctl until it reports active. ensure_daemon_autostart only logs
 * what happened, while restart_daemon_and_wait and supervise_daemon_task hand a result back to the
 * caller. The same sidecar lookup serves run_daemon_passthrough, which replaces the current
 * process with the daemon when the first argument is the passthrough flag.
 */
#include "scrivanta/plexo_ui/supervision.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "scrivanta/platform/documents/whole_file.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/platform/os/systemd_unit.hpp"
#include "scrivanta/platform/paths.hpp"
#include "scrivanta/platform/stores/start_failure.hpp"
#include "scrivanta/protocol/utf8.hpp"

extern char** environ;

namespace scrivanta::plexo_ui {

namespace fs = std::filesystem;
namespace json = protocol::json;
using platform::AutostartError;
using platform::LogLevel;

namespace {
constexpr std::string_view kTarget = "plexo_ui_lib";

// stat follows symbolic links, so a link to a regular file passes, while a folder, which can also
// carry the execute bit, does not. access then asks whether the process's real user may run it.
bool regular_executable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Reads the link the Linux kernel keeps for the running program, which names the real file even
// when the app was started through a symbolic link.
std::optional<fs::path> own_executable() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

// An error here means the program could not be run at all. A systemctl that ran and exited
// non-zero is still a value, so callers look at success() themselves: unit_is_active takes it as
// an answer, restart_unit as a failure.
std::expected<platform::ChildOutcome, AutostartError> systemctl(std::vector<std::string> args) {
  auto command = platform::scrub_appimage_env("systemctl");
  command.args = std::move(args);
  auto outcome = platform::run_and_capture(command);
  if (!outcome) return std::unexpected(AutostartError::command("systemctl", std::nullopt, outcome.error().text));
  return *outcome;
}

// The child's error output as text, invalid bytes replaced by U+FFFD.
std::string lossy_text(std::string_view bytes) {
  std::string out;
  while (!bytes.empty()) {
    // One undecodable byte costs one replacement character and decoding resumes at the next byte:
    // 'a', 0xFF, 'b' becomes a, U+FFFD, b.
    if (auto c = protocol::decode_utf8_char(bytes)) {
      out.append(bytes.substr(0, c->second));
      bytes.remove_prefix(c->second);
    } else {
      protocol::append_utf8(out, 0xfffd);
      bytes.remove_prefix(1);
    }
  }
  return out;
}

// A variable that is set but empty comes back as an empty string; only an unset one gives nullopt.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}
}  // namespace

std::optional<fs::path> sidecar_in_folder(const fs::path& folder) {
  fs::path exact = folder / std::string(kSidecarName);
  if (regular_executable(exact)) return exact;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  const std::string prefix = std::string(kSidecarName) + "-";
  // A read error ends the scan, but the names gathered before it are still tried.
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    auto name = it->path().filename().string();
    if (name.starts_with(prefix)) names.push_back(std::move(name));
  }
  // Directory order is unspecified, so sorting makes the choice repeatable: of two executable
  // candidates ending in "-a" and "-b", the one ending in "-a" wins.
  std::sort(names.begin(), names.end());
  for (const auto& name : names)
    if (regular_executable(folder / name)) return folder / name;
  return std::nullopt;
}

std::optional<fs::path> daemon_sidecar_path() {
  auto exe = own_executable();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  return sidecar_in_folder(exe->parent_path());
}

bool passthrough_requested(const std::vector<std::string>& args) {
  return args.size() >= 2 && args[1] == kPassthroughFlag;
}

// Returns only when the flag is not the first argument. Otherwise the process either becomes the
// daemon or exits with status 1, so nothing after the call runs.
void run_daemon_passthrough(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], kPassthroughFlag.data()) != 0) return;
  auto sidecar = daemon_sidecar_path();
  if (!sidecar) {
    auto exe = own_executable();
    std::string shown = exe ? fmt::format("Ok(\"{}\")", exe->string()) : std::string("Err(unknown)");
    std::fprintf(stderr, "scrivanta-plexod was not found next to %s\n", shown.c_str());
    std::_Exit(1);
  }
  // Only the environment of this command is used below; the argument list is built here from argv.
  auto command = daemon_sidecar_command(*sidecar);
  std::vector<std::string> args{sidecar->string()};
  // Starts at 2 to drop the program name and the flag. Called as "app flag x y", the daemon sees
  // its own path, then x and y.
  for (int i = 2; i < argc; ++i) args.emplace_back(argv[i]);
  std::vector<char*> argv_out;
  // These pointers refer into args, so args must be complete before they are collected and stay
  // unchanged until execve. The list has to end in a null pointer, which execve uses to find its
  // end.
  for (auto& a : args) argv_out.push_back(a.data());
  argv_out.push_back(nullptr);
  std::vector<std::string> env_text;
  std::vector<char*> env_out;
  // Without an environment in the command, the current one is passed on.
  char** envp = environ;
  if (command.environment) {
    for (const auto& [name, value] : *command.environment) env_text.push_back(name + "=" + value);
    // A second loop, run once env_text is full: taking pointers while it still grows would leave
    // the earlier ones dangling after a reallocation.
    for (auto& e : env_text) env_out.push_back(e.data());
    env_out.push_back(nullptr);
    envp = env_out.data();
  }
  // A successful exec throws away whatever stdio still holds in its buffers, so they are written
  // out first.
  std::fflush(nullptr);
  ::execve(sidecar->c_str(), argv_out.data(), envp);
  // Reached only when execve failed. errno is saved at once because fprintf may change it.
  int error = errno;
  std::fprintf(stderr, "couldn't start %s: %s\n", sidecar->c_str(), std::strerror(error));
  std::_Exit(1);
}

platform::ChildCommand daemon_sidecar_command(const fs::path& sidecar) {
  return platform::scrub_appimage_env(sidecar.string());
}

platform::ChildCommand xdg_open_sanitized() { return platform::scrub_appimage_env("xdg-open"); }

// Answers from the exit status, which is zero only for an active unit. A unit that is stopped,
// failed, unknown or still starting gives false, not an error.
std::expected<bool, AutostartError> unit_is_active() {
  auto outcome = systemctl({"--user", "is-active", "--quiet", std::string(kUnitName)});
  if (!outcome) return std::unexpected(outcome.error());
  return outcome->success();
}

std::expected<void, AutostartError> restart_unit() {
  auto outcome = systemctl({"--user", "restart", std::string(kUnitName)});
  if (!outcome) return std::unexpected(outcome.error());
  if (!outcome->success())
    return std::unexpected(
        AutostartError::command("systemctl", outcome->exit_code, lossy_text(outcome->standard_error)));
  return {};
}

// The error case is an unknown unit path. A stat that fails for whatever reason reads as "no unit
// file".
std::expected<bool, AutostartError> unit_file_exists(const platform::AutostartInputs& inputs) {
  auto unit = platform::unit_path(inputs);
  if (!unit) return std::unexpected(unit.error());
  struct stat st {};
  return ::stat(unit->c_str(), &st) == 0;
}

// Compares the installed unit with the lines it should hold for this executable. Each expected
// line must appear in full, so a path that merely begins like the wanted one does not match;
// order, section and additional lines play no part.
std::expected<bool, AutostartError> unit_points_at(const platform::AutostartInputs& inputs,
                                                   const fs::path& executable) {
  auto unit = platform::unit_path(inputs);
  if (!unit) return std::unexpected(unit.error());
  // An unreadable unit (a folder, say) counts as pointing here.
  auto read = platform::read_whole_file(*unit);
  if (!read) return true;
  const std::string text = std::move(*read);

  auto target = platform::exec_target(executable, platform::appimage_variables(inputs));
  std::vector<std::string> expected;
  if (const auto* plain = std::get_if<platform::PlainTarget>(&target)) {
    expected.push_back("ExecStart=" + platform::quote_exec_argument(plain->executable.native()));
  } else {
    const auto& image = std::get<platform::AppImageTarget>(target);
    expected.push_back("ExecStart=" + platform::quote_exec_argument(image.appimage.native()) + " " +
                       std::string(kPassthroughFlag));
    // An AppImage unit is also checked for how the image is to run: one more line when it extracts
    // itself, two more when it does not. A unit written for the other mode therefore counts as
    // pointing elsewhere and is installed again.
    if (image.extract_and_run) {
      expected.push_back("Environment=APPIMAGE_EXTRACT_AND_RUN=1");
    } else {
      expected.push_back("KillMode=mixed");
      expected.push_back("UnsetEnvironment=APPIMAGE_EXTRACT_AND_RUN");
    }
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Splits at '\n' and drops one trailing '\r', so "a\r\nb" gives "a" and "b". The <= lets a text
  // that ends in a newline yield a last empty line, which matches nothing expected.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  for (const auto& want : expected)
    if (std::find(lines.begin(), lines.end(), want) == lines.end()) return false;
  return true;
}

Sleeper real_sleeper() {
  return [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

// Polls up to 60 times with 250 ms after each miss, 15,000 ms in all, which is the 15 seconds
// named in the final message; change them together. Time spent in systemctl comes on top.
std::expected<void, std::string> wait_until_daemon_active(const Sleeper& sleep) {
  constexpr int kAttempts = 60;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto active = unit_is_active();
    if (active && *active) return {};
    // A systemctl that cannot be run is tolerated until the last attempt, so a passing failure
    // does not end the wait early.
    if (!active && attempt == kAttempts)
      return std::unexpected("Couldn't verify the background service started: " + active.error().display());
    sleep(std::chrono::milliseconds(250));
  }
  return std::unexpected(
      std::string("The background service was registered but did not become ready within 15 seconds."));
}

std::string_view repair_action_name(RepairAction action) {
  switch (action) {
    case RepairAction::loginItems: return "loginItems";
    case RepairAction::moveToApplications: return "moveToApplications";
    case RepairAction::reinstall: return "reinstall";
  }
  // Reached only by a value outside the enumerators. With no default label above, compilers can
  // warn when a new enumerator lacks a case.
  return "reinstall";
}

json::Value to_json(const RepairOutcome& outcome) {
  return json::Value::object(
      {{"ok", outcome.ok},
       {"message", outcome.message},
       {"action", outcome.action ? json::Value(repair_action_name(*outcome.action)) : json::Value(nullptr)}});
}

// One mutex for the whole process, held through the entire wait, so two passes cannot install or
// restart the unit at the same time. It is not recursive: code called under it must not take it
// again.
std::mutex& daemon_supervision_lock() {
  static std::mutex lock;
  return lock;
}

platform::AutostartInputs Supervision::inputs_for(const fs::path& sidecar) const {
  platform::AutostartInputs inputs;
  inputs.home = home;
  inputs.executable = sidecar;
  inputs.appimage_variables = platform::AppImageVariables{env("APPIMAGE"), env("APPDIR")};
  return inputs;
}

// Leaves a healthy unit alone and installs it when the file is missing, the daemon is not active
// or the unit names another executable. Nothing is returned; every outcome goes to the log.
void Supervision::ensure_daemon_autostart() const {
  std::lock_guard lock(daemon_supervision_lock());
  auto found = sidecar();
  if (!found) {
    platform::log_event(LogLevel::Warn, kTarget,
                        "scrivanta-plexod executable not found next to the app executable; start the daemon by hand "
                        "or rebuild the app so that it ships beside it");
    return;
  }
  auto inputs = inputs_for(*found);
  const std::string daemon = found->string();
  auto installed = unit_file_exists(inputs);
  if (!installed) {
    platform::log_event(LogLevel::Error, kTarget, "could not check daemon autostart state",
                        {{"error", installed.error().display()}});
    return;
  }
  if (*installed) {
    // The unit says what the service manager runs: one that others may change is narrowed
    // whether or not it is written again below.
    if (auto unit = platform::unit_path(inputs)) platform::narrow_file_open_to_others(*unit, 0644);
    auto active = unit_is_active();
    // Not knowing whether the daemon runs is treated like knowing it does not: both fall through
    // to the install below.
    if (!active) {
      platform::log_event(LogLevel::Warn, kTarget, "could not check whether the daemon is running; repairing",
                          {{"error", active.error().display()}});
    } else if (!*active) {
      platform::log_event(LogLevel::Warn, kTarget,
                          "daemon autostart unit file exists but the daemon is not running; repairing");
    } else {
      auto points = unit_points_at(inputs, *found);
      // Here the daemon is known to be running, so a failed check of the target leaves the unit as
      // it is instead of replacing it.
      if (!points || *points) {
        if (!points)
          platform::log_event(LogLevel::Warn, kTarget,
                              "could not check daemon autostart target path; leaving entry as-is",
                              {{"error", points.error().display()}});
        platform::log_event(LogLevel::Info, kTarget,
                            "daemon autostart installed + daemon running; service manager owns it");
        return;
      }
      platform::log_event(LogLevel::Warn, kTarget,
                          "daemon autostart points at a different path; re-pointing to this app's daemon",
                          {{"daemon", daemon}});
    }
  }
  if (auto done = platform::install_autostart(inputs); !done) {
    platform::log_event(LogLevel::Error, kTarget, "failed to install/start daemon autostart; UI will keep retrying",
                        {{"error", done.error().display()}});
    return;
  }
  if (auto ready = wait_until_daemon_active(sleep); ready) {
    platform::log_event(LogLevel::Info, kTarget, "installed + verified daemon autostart", {{"daemon", daemon}});
  } else {
    platform::log_event(LogLevel::Error, kTarget, "daemon registration completed but health verification failed",
                        {{"detail", ready.error()}, {"daemon", daemon}});
  }
}

// Restarts before looking for the sidecar, so a missing executable is reported even if systemctl
// accepted the restart.
std::expected<void, std::string> Supervision::restart_daemon_and_wait() const {
  std::lock_guard lock(daemon_supervision_lock());
  if (auto restarted = restart_unit(); !restarted) return std::unexpected(restarted.error().display());
  if (!sidecar())
    return std::unexpected(std::string("Plexo's bundled background service is missing; reinstall Plexo."));
  return wait_until_daemon_active(sleep);
}

// Unlike ensure_daemon_autostart, this installs without first checking whether the unit is already
// in order, and turns each failure into text with an optional repair action.
RepairOutcome Supervision::supervise_daemon_task() const {
  std::lock_guard lock(daemon_supervision_lock());
  auto found = sidecar();
  if (!found)
    return {false,
            "Couldn't find Plexo's background service next to the app. Reinstall Plexo \u2014 and on macOS make sure "
            "Plexo is in your Applications folder, not still in Downloads.",
            RepairAction::reinstall};
  auto inputs = inputs_for(*found);
  if (auto done = platform::install_autostart(inputs); !done)
    return {false, "Couldn't start the background service: " + done.error().display(), std::nullopt};
  if (auto ready = wait_until_daemon_active(sleep); !ready) return daemon_startup_failure_text(inputs, ready.error());
  return {true, "Plexo's background service is running.", std::nullopt};
}

// Picks the most specific explanation first: the executable is gone, then a recorded start
// failure, then a unit that is installed but not active, and last the caller's fallback text.
RepairOutcome Supervision::daemon_startup_failure_text(const platform::AutostartInputs& inputs,
                                                       std::string_view fallback) const {
  if (inputs.executable) {
    struct stat st {};
    if (::stat(inputs.executable->c_str(), &st) != 0)
      return {false,
              "Plexo's background service executable disappeared while starting \u2014 security software has likely "
              "quarantined it. Restore it from your antivirus quarantine (or add an exclusion for Scrivanta Plexo), "
              "then reinstall Plexo.",
              RepairAction::reinstall};
  }
  // A check that fails counts as false. Not knowing whether the unit is installed thus leads to
  // the fallback text, while not knowing whether it is active reads as not running.
  bool installed = unit_file_exists(inputs).value_or(false);
  bool active = unit_is_active().value_or(false);
  if (auto record = platform::logs::read_start_failure_record())
    return {false, "Plexo\u2019s background service couldn\u2019t start: " + record->reason + ".", std::nullopt};
  if (installed && !active)
    return {false,
            "Plexo's background service starts but doesn't stay running. Restart your computer; if this keeps "
            "happening, reinstall Plexo.",
            std::nullopt};
  return {false, std::string(fallback) + " If this persists, restart your computer or reinstall Plexo.", std::nullopt};
}

}  // namespace scrivanta::plexo_ui
