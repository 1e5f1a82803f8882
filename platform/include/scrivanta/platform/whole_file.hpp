#pragma once
// Reading a whole file with POSIX calls, so a folder or an unreadable file at the path is an
// error value (streams would throw or report nothing useful).

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <filesystem>
#include <string>

#include "scrivanta/platform/io_error.hpp"

namespace scrivanta::platform::detail {

inline std::expected<std::string, IoError> read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int err = errno;
      ::close(fd);
      return std::unexpected(IoError::from_errno(err));
    }
  }
  ::close(fd);
  return data;
}

}  // namespace scrivanta::platform::detail
