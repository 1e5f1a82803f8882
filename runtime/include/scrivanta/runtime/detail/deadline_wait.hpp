#pragma once
// A wait of one primitive that also ends when a clock reaches a deadline, with no race and no
// coroutine of its own: the clock's armed timer (see Clock::arm_timer) unlinks the parked waiter
// under the primitive's mutex, as an abort does, and resumes it. Whichever of the waker, the
// deadline and an abort reaches the waiter first under that mutex decides; the others find it
// unlinked. The deadline stays armed across the primitive's repeated parks of one wait.
//
// The deadline ending a parked wait is that wait taking effect, as a won timer of timeout() is:
// it claims, in the deadline's own handler, the selects the wait was handed to (those entered
// since `origin`), so that another branch ready a moment later loses; where one of them was won
// elsewhere already, it leaves the waiter parked for the abort that follows.
//
//   std::unique_lock lock(state->mutex);
//   if (!ready()) {
//     lock.unlock();
//     DeadlineWait wait(state, state->waiters, clock, deadline, co_await asio::this_coro::executor);
//     lock.lock();
//     while (!ready() && !wait.expired()) {
//       co_await wait.park(std::move(lock));
//       lock = std::unique_lock(state->mutex);
//     }
//     if (wait.ended_by_deadline()) ... timed out: take nothing, even what came since
//   }
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/detail/wait.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>

namespace scrivanta::runtime::detail {

class DeadlineWait {
 public:
  // Arms the deadline; its completion runs through `executor`. Call without the owner's mutex
  // held: a deadline passed at the call ends the wait at once, inline.
  DeadlineWait(std::shared_ptr<WaitOwner> owner, WaitList& list, Clock& clock, Clock::time_point deadline,
               const asio::any_io_executor& executor, WaitOrigin origin);
  ~DeadlineWait();
  DeadlineWait(const DeadlineWait&) = delete;
  DeadlineWait& operator=(const DeadlineWait&) = delete;

  // True once the deadline has come. Read under the owner's mutex.
  bool expired() const noexcept;
  // True when the deadline ended the wait while it was parked (and claimed it). When the
  // deadline came while the waiter was not parked (woken, and not parked again yet), the caller
  // decides: what it was woken for wins; without that, it commits the time-out itself.
  bool ended_by_deadline() const noexcept;
  // Parks the waiter as detail::park does; also returns when the deadline ends the wait.
  asio::awaitable<void> park(std::unique_lock<std::mutex> lock);

 private:
  struct Shared;
  // Shared with the timer's completion, which may run after the waiting coroutine went on.
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<ArmedTimer> timer_;
};

}  // namespace scrivanta::runtime::detail
