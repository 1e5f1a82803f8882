#include "scrivanta/device_driver/activity.hpp"

#include <chrono>

namespace scrivanta::device_driver {

std::uint64_t ActivityCell::elapsed_ms() const {
  const auto elapsed = clock_->now() - start_;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

void ActivityCell::record() { last_.store(elapsed_ms(), std::memory_order_release); }

std::function<void()> activity_hook(std::shared_ptr<ActivityCell> cell) {
  return [cell = std::move(cell)] { cell->record(); };
}

bool InputActivityProbe::actively_typing() const {
  const std::uint64_t last = cell_->last_ms();
  if (last == ActivityCell::kNever) return false;
  const std::uint64_t now = cell_->elapsed_ms();
  const std::uint64_t idle = now > last ? now - last : 0;
  return idle < threshold_ms_;
}

}  // namespace scrivanta::device_driver
