#include "scrivanta/platform/os/inhibit.hpp"

#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/platform/os/child_process.hpp"

namespace scrivanta::platform {

SleepInhibitGuard SleepInhibitor::inhibit(std::string_view reason) const {
  ChildCommand command;
  command.program = "systemd-inhibit";
  command.arg("--what=sleep:idle")
      .arg("--who=Scrivanta Plexo")
      .arg("--why=" + std::string(reason))
      .arg("--mode=block")
      .arg("sleep")
      .arg("infinity");
  // A group of its own, so that the release also ends the `sleep` the tool starts.
  auto pid = spawn_detached(command, ProcessGroup::OwnGroup);
  if (!pid) {
    log_event(LogLevel::Debug, "scrivanta_platform::sleep_inhibit::imp", "systemd-inhibit unavailable; host may sleep",
              {{"error", pid.error().text}});
    return SleepInhibitGuard();
  }
  return SleepInhibitGuard(sleep_inhibit::InhibitorChild{*pid, sleep_inhibit::open_pidfd(*pid), true});
}

}  // namespace scrivanta::platform
