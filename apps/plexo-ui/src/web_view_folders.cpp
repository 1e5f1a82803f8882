/*
 * Creates the web view's data and cache folders with their subfolders, plus one private database
 * file, and collects failures as text instead of stopping at the first. A parent folder gates its
 * children: when it fails, nothing below it is tried, but the other tree still is. An empty result
 * means that each step succeeded.
 */
#include "scrivanta/plexo_ui/web_view_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "scrivanta/platform/io_error.hpp"
#include "scrivanta/platform/paths.hpp"

namespace scrivanta::plexo_ui {

namespace fs = std::filesystem;

namespace {

std::string errno_text(const fs::path& path, int error) {
  return fmt::format("{}: {}", path.native(), platform::IoError::from_errno(error).text);
}

// Creates the file empty and private when missing (an empty file is an empty database to the
// web view); narrows one of the user's own that others may read.
std::optional<std::string> secure_private_file(const fs::path& path) {
  // O_EXCL makes the existence check and the creation one step, so an existing file comes back as
  // EEXIST and is never opened here.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::close(fd);
    return std::nullopt;
  }
  if (errno != EEXIST) return errno_text(path, errno);
  struct stat st {};
  // lstat describes a link itself, so a symbolic link fails the regular-file check.
  if (::lstat(path.c_str(), &st) != 0) return errno_text(path, errno);
  if (!S_ISREG(st.st_mode)) return fmt::format("{}: not a regular file", path.native());
  if (st.st_uid != ::geteuid()) return fmt::format("{}: it belongs to another user (uid {})", path.native(), st.st_uid);
  // The mask 07777 also covers the setuid, setgid and sticky bits, so 0644 and 04600 are both
  // reset to 0600.
  if ((st.st_mode & 07777) != 0600 && ::chmod(path.c_str(), 0600) != 0) return errno_text(path, errno);
  return std::nullopt;
}

}  // namespace

std::vector<std::string> secure_web_view_folders(const fs::path& data, const fs::path& cache) {
  std::vector<std::string> problems;
  auto folder = [&](const fs::path& path) {
    if (auto secured = platform::create_own_folder(path); !secured) {
      problems.push_back(secured.error().text);
      return false;
    }
    return true;
  };
  if (folder(data)) {
    (void)folder(data / "storage");
    if (auto problem = secure_private_file(data / "hsts-storage.sqlite")) problems.push_back(std::move(*problem));
  }
  if (folder(cache)) {
    (void)folder(cache / "WebKitCache");
    (void)folder(cache / "CacheStorage");
  }
  return problems;
}

}  // namespace scrivanta::plexo_ui
