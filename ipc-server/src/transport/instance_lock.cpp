/*
 * Keeps two services off one socket path by holding an exclusive flock on a ".lock" file beside
 * it. acquire opens, checks and locks that file, and the object it returns owns the descriptor, so
 * the lock lasts until the destructor closes it. instance_lock_held asks the same question from
 * outside, neither creating the file nor keeping a lock.
 */
#include "scrivanta/ipc_server/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "scrivanta/platform/platform_errors.hpp"

namespace scrivanta::ipc_server::transport {

namespace fs = std::filesystem;
using platform::IoError;
using platform::IoErrorKind;

namespace {

IoError path_error(const fs::path& path, const IoError& cause) { return cause.wrapped(platform::path_text(path)); }

// O_NONBLOCK keeps a FIFO at this path from hanging the open before its type can be checked.
// O_NOFOLLOW fails with ELOOP when the last path component is a symbolic link.
int open_no_follow(const fs::path& path, int flags) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

fs::path instance_lock_path(const fs::path& socket_path) {
  fs::path lock = socket_path;
  // Appends to the file name without a separator: "run/a.sock" gives "run/a.sock.lock".
  lock += ".lock";
  return lock;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<InstanceLock, IoError> InstanceLock::acquire(const fs::path& lock_path) {
  const int fd = open_no_follow(lock_path, O_RDWR | O_CREAT);
  if (fd < 0) {
    const int error_number = errno;
    if (error_number == ELOOP) {
      return std::unexpected(path_error(lock_path, IoError{IoErrorKind::InvalidInput, ELOOP,
                                                           "is a symbolic link, which the lock file never follows"}));
    }
    return std::unexpected(path_error(lock_path, IoError::from_errno(error_number)));
  }
  // Takes ownership before the checks, so each error return below also closes the descriptor.
  InstanceLock lock(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(path_error(lock_path, IoError::from_errno(errno)));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(path_error(
        lock_path, IoError::custom(IoErrorKind::InvalidInput, "is not a regular file, as a lock file must be")));
  }
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Another open of the file holds the lock. Reporting it as EADDRINUSE lets is_address_in_use
    // recognise it.
    if (errno == EWOULDBLOCK) {
      return std::unexpected(
          IoError{IoErrorKind::Other, EADDRINUSE, "another scrivanta-plexod is already listening on the UDS socket"});
    }
    return std::unexpected(path_error(lock_path, IoError::from_errno(errno)));
  }
  return lock;
}

bool is_address_in_use(const IoError& error) { return error.os_error == EADDRINUSE; }

bool instance_lock_held(const fs::path& socket_path) {
  const int fd = open_no_follow(instance_lock_path(socket_path), O_RDONLY);
  // A lock file that is missing or cannot be opened counts as not held.
  if (fd < 0) return false;
  // A shared probe that is let go at once: it conflicts only with the running service's lock.
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_SH | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  // Read errno before the unlock and close below, which may overwrite it.
  const bool held = rc != 0 && errno == EWOULDBLOCK;
  if (rc == 0) ::flock(fd, LOCK_UN);
  ::close(fd);
  return held;
}

}  // namespace scrivanta::ipc_server::transport
