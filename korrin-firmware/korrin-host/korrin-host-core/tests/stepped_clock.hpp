#pragma once
// The runtime's manual clock, plus a view of the deadlines tasks sleep until, so a test can wait
// (on its own thread) until a task has reached a given timer and then move time exactly there.
// Nothing sleeps for real and nothing is asserted on elapsed time.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "scrivanta/runtime/clock.hpp"

namespace korrin::host::testing {

class SteppedClock final : public scrivanta::runtime::Clock {
 public:
  time_point now() const override { return inner_.now(); }

  boost::asio::awaitable<void> sleep_until(time_point deadline) override {
    if (deadline <= inner_.now()) {
      co_await inner_.sleep_until(deadline);
      co_return;
    }
    Registration registration(*this, deadline);
    co_await inner_.sleep_until(deadline);
  }

  // Blocks until some task sleeps until exactly `deadline` (and it is still ahead).
  void wait_for_sleeper(time_point deadline) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return sleeping_.contains(deadline) && deadline > inner_.now(); });
  }
  void wait_for_sleeper_after(std::chrono::nanoseconds offset) { wait_for_sleeper(start_ + offset); }
  // Whether some task sleeps until exactly `start + offset` now (and it is still ahead).
  bool has_sleeper_after(std::chrono::nanoseconds offset) {
    std::lock_guard lock(mutex_);
    return sleeping_.contains(start_ + offset) && start_ + offset > inner_.now();
  }

  // Moves time to `start + offset`, waking every sleeper that is due.
  void advance_to(std::chrono::nanoseconds offset) {
    const time_point target = start_ + offset;
    const auto now = inner_.now();
    if (target > now) inner_.advance(target - now);
  }
  // Waits for the sleeper at `start + offset`, then moves time there.
  void step_to(std::chrono::nanoseconds offset) {
    wait_for_sleeper_after(offset);
    advance_to(offset);
  }

  time_point start() const { return start_; }

 private:
  struct Registration {
    Registration(SteppedClock& clock, time_point deadline) : clock(clock), deadline(deadline) {
      std::lock_guard lock(clock.mutex_);
      ++clock.sleeping_[deadline];
      clock.changed_.notify_all();
    }
    ~Registration() {
      std::lock_guard lock(clock.mutex_);
      if (--clock.sleeping_[deadline] == 0) clock.sleeping_.erase(deadline);
      clock.changed_.notify_all();
    }
    SteppedClock& clock;
    time_point deadline;
  };

  scrivanta::runtime::ManualClock inner_;
  const time_point start_ = inner_.now();
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<time_point, int> sleeping_;
};

}  // namespace korrin::host::testing
