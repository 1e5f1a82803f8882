/*
 * Ends the child process that holds a sleep inhibitor and reaps it, through a pidfd where one
 * could be opened and by its pid otherwise.
 */
#include "scrivanta/platform/os/inhibit_release.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace scrivanta::platform::sleep_inhibit {

// A result of -1 makes release() fall back to the pid.
int open_pidfd(pid_t pid) noexcept {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  (void)pid;
  return -1;
#endif
}

void release(std::optional<InhibitorChild>& slot) noexcept {
  if (!slot) return;
  InhibitorChild child = *slot;
  // Emptied first, so a second call finds nothing to release.
  slot.reset();

  bool signalled = false;
#ifdef SYS_pidfd_send_signal
  if (child.pidfd >= 0) signalled = ::syscall(SYS_pidfd_send_signal, child.pidfd, SIGKILL, nullptr, 0) == 0;
#endif
  if (!signalled && child.pidfd < 0) ::kill(child.pid, SIGKILL);
  // The group id is the child's pid, which cannot be reused before the child is reaped below.
  if (child.own_group) ::kill(-child.pid, SIGKILL);

  if (child.pidfd >= 0) {
    siginfo_t info{};
    // Waits until the child has ended, so that no zombie is left; an interrupted wait is simply
    // started again.
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child.pidfd), &info, WEXITED) < 0 &&
           errno == EINTR) {}
    ::close(child.pidfd);
  } else {
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {}
  }
}

std::string offline_update_reason(std::string_view model) { return "Sending an update to your " + std::string(model); }

}  // namespace scrivanta::platform::sleep_inhibit
