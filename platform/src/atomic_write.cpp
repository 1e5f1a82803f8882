/*
 * Replaces a file's content by way of a temporary sibling: the bytes are written in full and
 * synced, then the sibling is renamed over the target, so whoever opens the target finds the old
 * content or the new, not a part. The rename reaches the disk for certain only once the parent
 * folder is synced too; that is a separate call, which the write does not make.
 */
#include "scrivanta/platform/atomic_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/core.h>

namespace scrivanta::platform {
namespace fs = std::filesystem;
namespace {

std::atomic<unsigned long long> write_counter{0};
std::atomic<unsigned long long> temp_counter{0};

// Appends to the whole path, so the sibling shares the target's folder and rename stays within one
// file system. With pid 41 and n 0, a/b.json becomes a/b.json.tmp.41.0.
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

std::expected<void, IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    // Going round again after a zero-byte write could loop forever, as nothing was consumed.
    if (n == 0) return std::unexpected(IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, IoError> write_atomically(const fs::path& target, std::string_view bytes,
                                              FileVisibility visibility) {
  // The umask narrows either mode for the new file; an existing target's own mode is not carried
  // over.
  const mode_t mode = visibility == FileVisibility::Private ? 0600 : 0666;
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 9; ++attempt) {
    temp = sibling_name(target, write_counter.fetch_add(1));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) break;
    const int e = errno;
    // A taken name gets a fresh number, up to nine tries; the ninth failure returns here, so fd is
    // open after the loop.
    if (e != EEXIST || attempt == 8) return std::unexpected(IoError::from_errno(e));
  }
  // The caller builds the error before close and unlink run, as both may overwrite errno.
  auto fail = [&](IoError error) -> std::expected<void, IoError> {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(std::move(error));
  };
  if (auto written = write_all(fd, bytes); !written) return fail(written.error());
  if (const int e = fsync_retrying(fd); e != 0) return fail(IoError::from_errno(e));
  const int closed = ::close(fd);
  // Keeps fail from closing the number again, when another thread may already own it.
  fd = -1;
  if (closed != 0 && errno != EINTR) return fail(IoError::from_errno(errno));
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(IoError::from_errno(errno));
  return {};
}

fs::path temp_sibling_path(const fs::path& target) { return sibling_name(target, temp_counter.fetch_add(1)); }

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
