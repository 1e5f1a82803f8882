#pragma once
// A clock for the firmware install's pauses, moved only past waits of lengths the caller names.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/runtime/clock.hpp"

namespace scrivanta::ipc_server::firmware::test {

// The runtime's manual clock, moved by the test only past waits of the lengths it names: once some
// task sleeps exactly one of them past now, time moves by that much. Waits of other lengths (a
// ping's bound, a refresh's limit) are never reached this way, so nothing times out because the
// machine is slow.
class PacedClock final : public runtime::Clock {
 public:
  time_point now() const override { return inner_.now(); }

  boost::asio::awaitable<void> sleep_until(time_point deadline) override {
    Registration registration(*this, deadline);
    co_await inner_.sleep_until(deadline);
  }

  // Lets the paused tasks go on until finish(): each time a task sleeps exactly one of `steps` past
  // now, calls `before` and moves time by that step. The number of steps taken.
  std::size_t pace(std::initializer_list<duration> steps, const std::function<void()>& before = {}) {
    const std::vector<duration> lengths(steps);
    std::size_t taken = 0;
    for (;;) {
      std::optional<duration> due;
      {
        std::unique_lock lock(mutex_);
        auto ready = [&] {
          if (finished_) return true;
          for (auto length : lengths)
            if (sleeping_.contains(inner_.now() + length)) return true;
          return false;
        };
        changed_.wait(lock, ready);
        if (finished_) return taken;
        for (auto length : lengths)
          if (sleeping_.contains(inner_.now() + length)) {
            due = length;
            break;
          }
      }
      if (before) before();
      inner_.advance(*due);
      ++taken;
    }
  }
  void finish() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    changed_.notify_all();
  }
  void rearm() {
    std::lock_guard lock(mutex_);
    finished_ = false;
  }

 private:
  struct Registration {
    Registration(PacedClock& clock, time_point deadline) : clock(clock), deadline(deadline) {
      std::lock_guard lock(clock.mutex_);
      clock.sleeping_.insert(deadline);
      clock.changed_.notify_all();
    }
    ~Registration() {
      std::lock_guard lock(clock.mutex_);
      clock.sleeping_.erase(clock.sleeping_.find(deadline));
      clock.changed_.notify_all();
    }
    PacedClock& clock;
    time_point deadline;
  };

  runtime::ManualClock inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::multiset<time_point> sleeping_;
  bool finished_ = false;
};

}  // namespace scrivanta::ipc_server::firmware::test
