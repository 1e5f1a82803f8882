#include "scrivanta/platform/documents/whole_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace scrivanta::platform {

std::expected<std::string, IoError> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  std::string data;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      data.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(IoError::from_errno(error));
    }
  }
  ::close(fd);
  return data;
}

}  // namespace scrivanta::platform
