#pragma once
// Ending a sleep inhibition: the `systemd-inhibit` child is killed and reaped on every path, so
// the inhibitor lock goes with the process and no zombie stays behind.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace scrivanta::platform::sleep_inhibit {

struct InhibitorChild {
  pid_t pid = -1;
  int pidfd = -1;          // a process descriptor when one was obtained at start, else -1
  bool own_group = false;  // the child leads a process group of its own
};

// Takes the child out of `child` (leaving it empty) and kills it with SIGKILL, through the
// process descriptor when there is one. When the child leads its own group the whole group is
// killed too: `systemd-inhibit` does not take its `sleep infinity` with it when it is killed,
// and that orphan would otherwise live on. Then waits for the child, discarding status and
// errors, and closes the descriptor. Logs nothing, never fails.
void release(std::optional<InhibitorChild>& child) noexcept;

// A process descriptor for a child that has not been reaped yet; -1 when the kernel has none.
int open_pidfd(pid_t pid) noexcept;

// The reason an offline update gives for keeping the computer awake, naming the model being
// updated ("Sending an update to your wendal").
std::string offline_update_reason(std::string_view model);

}  // namespace scrivanta::platform::sleep_inhibit
