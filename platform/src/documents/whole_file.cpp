#include "scrivanta/platform/documents/whole_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace scrivanta::platform {

std::expected<std::string, IoError> read_whole_file(const std::filesystem::path& path) {
  return read_file_head(path, std::numeric_limits<std::size_t>::max());
}

std::expected<std::string, IoError> read_file_head(const std::filesystem::path& path, std::size_t most) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  // Read straight into the result, sized for the whole file plus the byte that shows its end, so
  // that a document takes one or two reads rather than one per small block; a file that grows
  // meanwhile is still read to its end.
  std::size_t block = 8192;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    block = std::max(block, static_cast<std::size_t>(st.st_size) + 1);
  std::string data;
  std::size_t used = 0;
  while (used < most) {
    if (used == data.size()) data.resize(used + std::min(block, most - used));
    const ssize_t n = ::read(fd, data.data() + used, data.size() - used);
    if (n > 0) {
      used += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(IoError::from_errno(error));
    }
  }
  ::close(fd);
  data.resize(used);
  return data;
}

}  // namespace scrivanta::platform
