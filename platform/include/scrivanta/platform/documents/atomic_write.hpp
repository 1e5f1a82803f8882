#pragma once
// Whole-file replacement through a temporary sibling: readers see the old or the new content,
// never a mix.

#include <expected>
#include <filesystem>
#include <string_view>

#include "scrivanta/platform/io_error.hpp"

namespace scrivanta::platform {

enum class FileVisibility {
  Private,  // created 0600
  Shared,   // created 0666 less the umask
  // Created 0644 (less the umask): read by other programs of the user, such as the service
  // manager or the link opener, and never writable by anyone else whatever the umask.
  Readable,
};

// Writes `bytes` to "<name>.tmp.<pid>.<n>" beside `target`, flushes it and renames it over the
// target. The folder must exist. On failure the target is untouched and the temporary removed.
// Temporaries that interrupted writes of the same target left behind are removed first.
std::expected<void, IoError> write_atomically(const std::filesystem::path& target, std::string_view bytes,
                                              FileVisibility visibility);

// "<name>.tmp.<pid>.<n>" with a counter of its own. No file-system access.
std::filesystem::path temp_sibling_path(const std::filesystem::path& target);

// A temporary sibling being written, for writers that fill and rename it themselves. It is
// locked (flock) from its creation until the guard is destroyed, which is how a cleanup tells a
// live writer's temporary from one a killed writer left: keep the guard until after the rename.
class TempSibling {
 public:
  TempSibling(TempSibling&& other) noexcept;
  TempSibling& operator=(TempSibling&& other) noexcept;
  TempSibling(const TempSibling&) = delete;
  TempSibling& operator=(const TempSibling&) = delete;
  ~TempSibling();  // releases the lock; the file itself stays where it is

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return write_fd_; }
  // Closes the descriptor the content was written through (the lock stays held): 0 or an errno.
  int close_for_writing();

 private:
  friend std::expected<TempSibling, IoError> create_temp_sibling(const std::filesystem::path& target,
                                                                 FileVisibility visibility);
  TempSibling(std::filesystem::path path, int write_fd, int lock_fd)
      : path_(std::move(path)), write_fd_(write_fd), lock_fd_(lock_fd) {}

  std::filesystem::path path_;
  int write_fd_ = -1;
  int lock_fd_ = -1;
};

// Removes the target's stale temporaries, then creates a fresh one exclusively (in the
// visibility's mode) and locks it. Fails with AlreadyExists when nine fresh names in a row are taken.
std::expected<TempSibling, IoError> create_temp_sibling(const std::filesystem::path& target, FileVisibility visibility);

// Removes the regular files named "<name>.tmp.<digits>.<digits>" beside `target` whose lock
// nobody holds: what writers that were killed or crashed mid-write left. A live writer's
// temporary, folders, links and every other name are left alone. Returns how many went.
std::size_t remove_stale_temp_siblings(const std::filesystem::path& target);

// Flushes the folder holding `path` so that a rename into it is durable; never fails.
void sync_parent_dir(const std::filesystem::path& path);

// Writes all bytes to an open descriptor, retrying interrupted and short writes.
std::expected<void, IoError> write_all(int fd, std::string_view bytes);

}  // namespace scrivanta::platform
