#include "scrivanta/platform/documents/sibling_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "scrivanta/platform/paths.hpp"
#include "stores/file_names.hpp"

namespace scrivanta::platform {
namespace fs = std::filesystem;

SiblingLock::SiblingLock(SiblingLock&& other) noexcept : guarded_(std::move(other.guarded_)), fd_(other.fd_) {
  other.fd_ = -1;
}

SiblingLock& SiblingLock::operator=(SiblingLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    guarded_ = std::move(other.guarded_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

SiblingLock::~SiblingLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<SiblingLock, IoError> lock_sibling(const fs::path& path) {
  auto named = detail::split_file_name(path);
  if (!named) return std::unexpected(detail::names_no_file(path));
  fs::path lock_path =
      named->parent.empty() ? fs::path(named->name + ".lock") : named->parent / (named->name + ".lock");
  if (!named->parent.empty()) {
    if (auto made = create_missing_private_folders(named->parent); !made)
      return std::unexpected(IoError::from_errno(made.error().os_error));
  }
  // Private like the documents it guards: a permissive umask must not leave a file of the
  // service's folders open to every user.
  const int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  // Each call opens its own file description, so the lock also excludes threads of this process.
  if (::flock(fd, LOCK_EX) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(IoError::from_errno(e));
  }
  return SiblingLock(path, fd);
}

}  // namespace scrivanta::platform
