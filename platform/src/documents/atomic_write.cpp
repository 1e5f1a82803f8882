/*
 * Replaces a file's contents in one step: the bytes go to a temporary in the target's folder, are
 * synced, and the temporary is renamed over the target. A temporary is held under an flock from
 * just after its creation until its TempSibling is destroyed. The cleanup that runs before each
 * new one relies on this and takes an unlocked temporary as left over. The rename itself is not
 * synced to the folder here; sync_parent_dir is a separate step for the caller.
 */
#include "scrivanta/platform/documents/atomic_write.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "scrivanta/runtime/try.hpp"

namespace scrivanta::platform {
namespace fs = std::filesystem;
namespace {

std::atomic<unsigned long long> write_counter{0};
std::atomic<unsigned long long> temp_counter{0};

// For pid 4242 and counter 0, notes.json becomes notes.json.tmp.4242.0. The cleanup recognises
// this form through is_pid_and_counter, so the two must change together. Staying in the target's
// folder is also what lets rename replace the target.
fs::path sibling_name(const fs::path& target, unsigned long long n) {
  fs::path name = target;
  name += fmt::format(".tmp.{}.{}", ::getpid(), n);
  return name;
}

int fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

// write may take fewer bytes than offered: if 4 of 10 go out, the loop offers the other 6. After a
// failure the bytes already written stay in the file. Empty input succeeds without a write.
std::expected<void, IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return std::unexpected(IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {

// "<digits>.<digits>": the pid and counter part of a temporary's name.
bool is_pid_and_counter(std::string_view rest) {
  const auto dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == rest.size()) return false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (i == dot) continue;
    if (rest[i] < '0' || rest[i] > '9') return false;
  }
  return true;
}

int close_retrying(int fd) {
  if (fd < 0) return 0;
  // Linux releases the descriptor even when close reports EINTR; retrying could close another.
  if (::close(fd) != 0 && errno != EINTR) return errno;
  return 0;
}

}  // namespace

TempSibling::TempSibling(TempSibling&& other) noexcept
    : path_(std::move(other.path_)), write_fd_(other.write_fd_), lock_fd_(other.lock_fd_) {
  other.write_fd_ = -1;
  other.lock_fd_ = -1;
}

TempSibling& TempSibling::operator=(TempSibling&& other) noexcept {
  if (this != &other) {
    close_retrying(write_fd_);
    close_retrying(lock_fd_);
    path_ = std::move(other.path_);
    write_fd_ = std::exchange(other.write_fd_, -1);
    lock_fd_ = std::exchange(other.lock_fd_, -1);
  }
  return *this;
}

// Closing the last descriptor releases the lock, but the file stays: unlinking a temporary that
// was not renamed is up to the code that uses it.
TempSibling::~TempSibling() {
  close_retrying(write_fd_);
  close_retrying(lock_fd_);
}

// Closes the writing descriptor early so that its error can be reported before the rename. The
// lock stays held through lock_fd_, and a second call finds -1 and returns 0.
int TempSibling::close_for_writing() { return close_retrying(std::exchange(write_fd_, -1)); }

std::size_t remove_stale_temp_siblings(const fs::path& target) {
  const std::string prefix = target.filename().native() + ".tmp.";
  if (prefix.size() == 5) return 0;  // names no file
  fs::path parent = target.parent_path();
  if (parent.empty()) parent = ".";
  const int dir_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return 0;
  // closedir closes the duplicate, while dir_fd stays open for the openat, fstatat and unlinkat
  // calls below, which so act on the same folder even if its path changes meanwhile.
  DIR* dir = ::fdopendir(::dup(dir_fd));
  if (dir == nullptr) {
    ::close(dir_fd);
    return 0;
  }
  std::vector<std::string> candidates;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name.size() > prefix.size() && name.starts_with(prefix) && is_pid_and_counter(name.substr(prefix.size())))
      candidates.emplace_back(name);
  }
  ::closedir(dir);
  std::size_t removed = 0;
  for (const std::string& name : candidates) {
    // O_NOFOLLOW turns down a symbolic link, and O_NONBLOCK keeps a FIFO of that name from
    // blocking the open.
    const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;  // gone already, a link, or not ours to open
    struct stat held {};
    struct stat named {};
    // Only a regular file that no writer has locked, and still the one under that name.
    const bool stale = ::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                       ::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                       named.st_dev == held.st_dev && named.st_ino == held.st_ino;
    // Unlinked while the lock is held: a writer that created the file but had not locked it yet
    // finds it gone once it gets the lock, and starts over under another name.
    if (stale && ::unlinkat(dir_fd, name.c_str(), 0) == 0) ++removed;
    ::close(fd);
  }
  ::close(dir_fd);
  return removed;
}

std::expected<TempSibling, IoError> create_temp_sibling(const fs::path& target, FileVisibility visibility) {
  remove_stale_temp_siblings(target);
  mode_t mode = 0666;
  if (visibility == FileVisibility::Private) mode = 0600;
  if (visibility == FileVisibility::Readable) mode = 0644;
  int taken = 0;
  // Two cases lead to another round with a fresh counter: the name exists, which becomes an error
  // at the ninth collision, or a cleanup unlinked the file before the lock was held.
  for (;;) {
    fs::path temp = sibling_name(target, write_counter.fetch_add(1));
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      const int e = errno;
      if (e != EEXIST || ++taken == 9) return std::unexpected(IoError::from_errno(e));
      continue;
    }
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return std::unexpected(IoError::from_errno(e));
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_nlink == 0) {
      ::close(fd);  // a cleanup took it for stale between the creation and the lock
      continue;
    }
    // The lock lives on the open file description, which the duplicate keeps open after the
    // writing descriptor is closed.
    const int lock_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (lock_fd < 0) {
      const int e = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return std::unexpected(IoError::from_errno(e));
    }
    return TempSibling(std::move(temp), fd, lock_fd);
  }
}

std::expected<void, IoError> write_atomically(const fs::path& target, std::string_view bytes,
                                              FileVisibility visibility) {
  auto temp = SCRIVANTA_TRY(create_temp_sibling(target, visibility));
  // The error passed in was built from errno before this runs, so the unlink can't overwrite the
  // reason.
  auto fail = [&](IoError error) -> std::expected<void, IoError> {
    ::unlink(temp.path().c_str());
    return std::unexpected(std::move(error));
  };
  if (auto written = write_all(temp.fd(), bytes); !written) return fail(written.error());
  // Synced before the rename, so that after a crash the target's name does not lead to data that
  // never reached the disk.
  if (const int e = fsync_retrying(temp.fd()); e != 0) return fail(IoError::from_errno(e));
  if (const int e = temp.close_for_writing(); e != 0) return fail(IoError::from_errno(e));
  if (::rename(temp.path().c_str(), target.c_str()) != 0) return fail(IoError::from_errno(errno));
  return {};
}

fs::path temp_sibling_path(const fs::path& target) { return sibling_name(target, temp_counter.fetch_add(1)); }

// Best effort: a folder that can't be opened or synced is passed over without a report. A bare
// name such as notes.json has an empty parent, so the current folder is synced.
void sync_parent_dir(const fs::path& path) {
  if (path.empty() || path == path.root_path()) return;  // no parent folder
  fs::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync_retrying(fd);
  ::close(fd);
}

}  // namespace scrivanta::platform
