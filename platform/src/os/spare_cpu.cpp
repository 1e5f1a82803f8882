#include "scrivanta/platform/os/spare_cpu.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <limits>

namespace scrivanta::platform::os {

std::optional<long> runnable_threads(std::string_view loadavg) noexcept {
  // Three load averages, each followed by one blank, then "runnable/threads".
  for (int field = 0; field < 3; ++field) {
    const auto blank = loadavg.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    loadavg.remove_prefix(blank + 1);
  }
  unsigned long runnable = 0;  // unsigned: a sign is not of the form
  const auto [end, error] = std::from_chars(loadavg.data(), loadavg.data() + loadavg.size(), runnable);
  if (error != std::errc{} || end == loadavg.data() || end == loadavg.data() + loadavg.size() || *end != '/') {
    return std::nullopt;
  }
  if (runnable > static_cast<unsigned long>(std::numeric_limits<long>::max())) return std::nullopt;
  return static_cast<long>(runnable);
}

bool spare_cpu() noexcept {
  // Opened once for the process; a pread from the start gives a fresh reading each time.
  static const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  static const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (fd < 0 || cpus < 2) return false;
  std::array<char, 128> text{};
  const ssize_t read = ::pread(fd, text.data(), text.size(), 0);
  if (read <= 0) return false;
  const auto runnable = runnable_threads(std::string_view(text.data(), static_cast<std::size_t>(read)));
  return runnable && *runnable > 0 && *runnable < cpus;
}

}  // namespace scrivanta::platform::os
