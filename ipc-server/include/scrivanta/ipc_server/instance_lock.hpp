#pragma once
// The service's single-instance lock: an exclusive, non-blocking flock on "<socket>.lock". It is
// taken before the socket path is touched, so a second instance of the same instance name fails
// ("address in use") without disturbing the first one's socket, and it is held for as long as the
// Unix-socket accept loop runs.

#include <expected>
#include <filesystem>
#include <utility>

#include "scrivanta/platform/io_error.hpp"

namespace scrivanta::ipc_server::transport {

// The lock file of a socket path: the path with ".lock" appended.
std::filesystem::path instance_lock_path(const std::filesystem::path& socket_path);

// An exclusive flock held on the lock file while this object lives.
class InstanceLock {
 public:
  // Opens or creates the lock file (0600, never truncated) without following a symbolic link,
  // so that nobody can make the service create or lock a file elsewhere; a lock path that is a
  // link or no regular file is refused. Then locks it without waiting. Held by another process:
  // kind "address in use" (is_address_in_use below), "another scrivanta-plexod is already
  // listening on the UDS socket". Other failures are path errors for the lock file.
  static std::expected<InstanceLock, platform::IoError> acquire(const std::filesystem::path& lock_path);
  InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  InstanceLock& operator=(InstanceLock&& other) noexcept {
    std::swap(fd_, other.fd_);  // the lock held here before goes with `other`
    return *this;
  }
  InstanceLock(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The I/O error of a lock held by another process carries this error number (EADDRINUSE).
bool is_address_in_use(const platform::IoError& error);

// True when a process holds the lock of this socket path (a missing lock file, or a symbolic
// link in its place: no).
bool instance_lock_held(const std::filesystem::path& socket_path);

}  // namespace scrivanta::ipc_server::transport
