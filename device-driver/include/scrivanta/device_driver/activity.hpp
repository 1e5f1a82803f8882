#pragma once
// Keyboard activity: the hook the service installs on the device manager records, in a shared
// cell, the milliseconds since a start instant at which a key last went down; the input-activity
// probe reads the cell to tell whether the user is actively typing.

#include "scrivanta/runtime/clock.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>

namespace scrivanta::device_driver {

class ActivityCell {
 public:
  static constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

  ActivityCell(runtime::Clock& clock, runtime::Clock::time_point start) : clock_(&clock), start_(start) {}

  // Stores the milliseconds elapsed since the start instant.
  void record();
  // kNever until the first key went down.
  std::uint64_t last_ms() const { return last_.load(std::memory_order_acquire); }
  std::uint64_t elapsed_ms() const;

 private:
  runtime::Clock* clock_;
  runtime::Clock::time_point start_;
  std::atomic<std::uint64_t> last_{kNever};
};

// The hook for DeviceManager::set_activity_hook.
std::function<void()> activity_hook(std::shared_ptr<ActivityCell> cell);

class InputActivityProbe {
 public:
  InputActivityProbe(std::shared_ptr<const ActivityCell> cell, std::uint64_t threshold_ms)
      : cell_(std::move(cell)), threshold_ms_(threshold_ms) {}

  // Not typing while no key went down since the start; otherwise typing exactly when the idle
  // time (elapsed minus the cell, 0 when the cell is ahead) is below the threshold.
  bool actively_typing() const;

 private:
  std::shared_ptr<const ActivityCell> cell_;
  std::uint64_t threshold_ms_;
};

}  // namespace scrivanta::device_driver
