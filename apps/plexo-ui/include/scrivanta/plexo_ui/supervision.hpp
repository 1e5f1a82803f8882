#pragma once
// Keeping the service beside the application registered with the user's systemd manager and
// running: finding it, the passthrough that turns this process into the service, `systemctl
// --user` for the unit, the readiness wait, the autostart check at start, and the restart and
// repair work with their texts for the user. One process-wide lock serialises the work.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scrivanta/platform/os/autostart.hpp"
#include "scrivanta/platform/os/child_process.hpp"
#include "scrivanta/protocol/json/value.hpp"

namespace scrivanta::plexo_ui {

inline constexpr std::string_view kSidecarName = "scrivanta-plexod";
inline constexpr std::string_view kPassthroughFlag = "--run-scrivanta-plexod";
inline constexpr std::string_view kUnitName = "scrivanta-plexod.service";

// The service in `folder`: the regular executable file "scrivanta-plexod", else the first
// regular executable file named "scrivanta-plexod-*" in byte order. Folders, other kinds of file
// and files without execute permission never count.
std::optional<std::filesystem::path> sidecar_in_folder(const std::filesystem::path& folder);
// The service beside this process's executable.
std::optional<std::filesystem::path> daemon_sidecar_path();

// Whether the arguments (argv[0] first) ask for the passthrough: exactly the flag in the first
// position after the program name.
bool passthrough_requested(const std::vector<std::string>& args);
// Returns unless the passthrough is asked for; then replaces this process with the service (its
// PID and exit status become the service's), or ends it with status 1 when that cannot be done.
void run_daemon_passthrough(int argc, char** argv);

// A command for the service, or for xdg-open, with the environment prepared for an AppImage.
platform::ChildCommand daemon_sidecar_command(const std::filesystem::path& sidecar);
platform::ChildCommand xdg_open_sanitized();

// systemctl --user is-active --quiet / restart for the unit.
std::expected<bool, platform::AutostartError> unit_is_active();
std::expected<void, platform::AutostartError> restart_unit();
std::expected<bool, platform::AutostartError> unit_file_exists(const platform::AutostartInputs& inputs);
// Whether the installed unit runs `executable` (an unreadable unit counts as pointing at it).
std::expected<bool, platform::AutostartError> unit_points_at(const platform::AutostartInputs& inputs,
                                                             const std::filesystem::path& executable);

// Sleeps, synchronously; tests hand in one that only records and moves their own clock.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
Sleeper real_sleeper();

// Up to 60 checks 250 ms apart; a user-facing text when the unit does not become active.
std::expected<void, std::string> wait_until_daemon_active(const Sleeper& sleep);

enum class RepairAction { loginItems, moveToApplications, reinstall };

struct RepairOutcome {
  bool ok = false;
  std::string message;
  std::optional<RepairAction> action;
  bool operator==(const RepairOutcome&) const = default;
};
std::string_view repair_action_name(RepairAction action);
protocol::json::Value to_json(const RepairOutcome& outcome);

// What the work depends on; tests replace the lookup and the sleeper.
struct Supervision {
  std::function<std::optional<std::filesystem::path>()> sidecar = daemon_sidecar_path;
  Sleeper sleep = real_sleeper();
  std::optional<std::filesystem::path> home;  // none: the process's home folder

  platform::AutostartInputs inputs_for(const std::filesystem::path& sidecar) const;

  // Once at start, on a thread of its own; its outcome is only logged.
  void ensure_daemon_autostart() const;
  std::expected<void, std::string> restart_daemon_and_wait() const;
  RepairOutcome supervise_daemon_task() const;
  RepairOutcome daemon_startup_failure_text(const platform::AutostartInputs& inputs, std::string_view fallback) const;
};

// Serialises the autostart check, the restart, the repair and the update installer.
std::mutex& daemon_supervision_lock();

}  // namespace scrivanta::plexo_ui
