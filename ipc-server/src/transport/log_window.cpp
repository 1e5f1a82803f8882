#include "scrivanta/ipc_server/log_window.hpp"

namespace scrivanta::ipc_server::transport {

std::optional<std::uint64_t> LogWindow::admit() {
  const auto now = clock_.now();
  std::lock_guard lock(mutex_);
  if (last_line_ && now - *last_line_ < window_) {
    ++held_back_;
    return std::nullopt;
  }
  last_line_ = now;
  const std::uint64_t count = held_back_;
  held_back_ = 0;
  return count;
}

std::uint64_t LogWindow::take_held_back() {
  std::lock_guard lock(mutex_);
  const std::uint64_t count = held_back_;
  held_back_ = 0;
  return count;
}

}  // namespace scrivanta::ipc_server::transport
