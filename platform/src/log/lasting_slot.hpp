#pragma once
// A shared value any thread may read or replace, for the process-wide slots the log path reads
// (the installed sink, the panic hook, the bound crash reporter). Each slot is made once and
// never destroyed: a thread left running to the process's end (one waiting on a keychain that
// may never answer) may log, report or panic while exit() destroys static objects.
//
//   LastingSlot<const LogSink>& sinks() { static auto* slot = new LastingSlot<const LogSink>; return *slot; }

#include <memory>
#include <mutex>
#include <utility>

namespace scrivanta::platform {

template <typename T>
class LastingSlot {
 public:
  std::shared_ptr<T> load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // The value replaced is handed back, to go after the lock is let go: its destructor may log.
  std::shared_ptr<T> exchange(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    value_.swap(value);
    return value;
  }
  void store(std::shared_ptr<T> value) { (void)exchange(std::move(value)); }
  // The next value made from the current one under one lock, so no other change slips between.
  template <typename Make>
  void update(Make make_next) {
    std::shared_ptr<T> previous;
    std::lock_guard lock(mutex_);
    previous = std::exchange(value_, make_next(value_));
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
};

}  // namespace scrivanta::platform
