#pragma once
// Time for everything whose behaviour depends on it, behind a Clock that tests control.
//
//   Clock& clock = steady_clock();                        // the real monotonic clock
//   co_await sleep_for(clock, 200ms);
//   auto r = co_await timeout(clock, 5s, rx.receive());   // std::expected<T, TimedOut>
//
//   ManualClock manual;                                   // in tests: time moves only by hand
//   co_await manual.wait_for_sleepers(1);                 // until a task is asleep on it
//   manual.advance(200ms);                                // wakes every sleeper that is due
//
// Abort: an aborted sleep leaves nothing behind. An aborted timeout() aborts its operation
// (see that operation's own rule).
#include "scrivanta/runtime/detail/in_place_race.hpp"
#include "scrivanta/runtime/detail/locals.hpp"
#include "scrivanta/runtime/select.hpp"
#include "scrivanta/runtime/task_executor.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace scrivanta::runtime {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  // Completes once now() has reached `deadline` (at once when it already has).
  virtual asio::awaitable<void> sleep_until(time_point deadline) = 0;

  // Whether arm_timer() works on this clock. timeout() uses it where it does, and races a
  // sleep_until() where it does not; the two behave alike.
  virtual bool arms_timers() const noexcept { return false; }
  // A deadline without a coroutine of its own, for timeout(). `done` runs once now() has
  // reached `deadline`, unless the returned timer's cancel() took it back first. When the
  // deadline has passed at the call it runs at once, inline, and the result is null; otherwise
  // it runs through `executor`, on which cancel() and the timer's release must also be called.
  // A clock whose arms_timers() is false throws std::logic_error.
  virtual std::shared_ptr<detail::ArmedTimer> arm_timer(time_point deadline, const asio::any_io_executor& executor,
                                                        detail::TimerDone done);
};

class SteadyClock final : public Clock {
 public:
  time_point now() const override;
  asio::awaitable<void> sleep_until(time_point deadline) override;
  bool arms_timers() const noexcept override { return true; }
  std::shared_ptr<detail::ArmedTimer> arm_timer(time_point deadline, const asio::any_io_executor& executor,
                                                detail::TimerDone done) override;
};

// The process-wide real clock.
Clock& steady_clock();

class ManualClock final : public Clock {
 public:
  explicit ManualClock(time_point start = time_point(std::chrono::hours(1)));

  time_point now() const override;
  asio::awaitable<void> sleep_until(time_point deadline) override;
  // An armed timer counts as a sleeper until it fires or is cancelled.
  bool arms_timers() const noexcept override { return true; }
  std::shared_ptr<detail::ArmedTimer> arm_timer(time_point deadline, const asio::any_io_executor& executor,
                                                detail::TimerDone done) override;

  // Moves time forward and wakes every sleeper whose deadline is reached.
  void advance(duration by);
  // The number of tasks asleep on this clock right now.
  std::size_t sleepers() const;
  // Completes once at least `count` tasks are asleep on this clock.
  asio::awaitable<void> wait_for_sleepers(std::size_t count) const;

 private:
  struct State;
  struct Timer;
  std::shared_ptr<State> state_;
};

asio::awaitable<void> sleep_for(Clock& clock, Clock::duration duration);
asio::awaitable<void> sleep_until(Clock& clock, Clock::time_point deadline);

struct TimedOut {
  Clock::duration after;
};

namespace detail {

// A task-local value an operation runs with (see TaskLocal::scope and scope_until); a null key
// binds nothing.
struct RaceLocal {
  const void* key = nullptr;
  std::shared_ptr<const void> value;
};

// `op` with `local` bound around it, in a child of its own: TaskLocal::scope(), and a timed
// operation's scope when its race runs in branches (branch_race).
template <typename T>
asio::awaitable<T> with_local(RaceLocal local, asio::awaitable<T> op) {
  auto executor = co_await asio::this_coro::executor;
  auto scoped = executor_with_local(executor, local.key, std::move(local.value));
  if constexpr (std::is_void_v<T>) {
    co_await run_on(std::move(scoped), std::move(op));
  } else {
    co_return co_await run_on(std::move(scoped), std::move(op));
  }
}

// timeout()'s race in branches: select_biased(op, sleep_until(deadline)), with op's result never
// dropped; `local`, when it names a key, bound around `op` in a child of its own.
template <typename T>
asio::awaitable<SelectResult<T, void>> branch_race(WaitOrigin origin, Clock& clock, Clock::time_point deadline,
                                                   asio::awaitable<T> op, RaceLocal local) {
  if (local.key) op = with_local<T>(std::move(local), std::move(op));
  return select_impl<false, SelectFirst::KeepFirst, T, void>(std::move(origin), std::move(op),
                                                             clock.sleep_until(deadline));
}

#if SCRIVANTA_IN_PLACE_RACE
// timeout()'s race on a clock that arms timers, inside a task: `op` runs in the caller's own
// coroutine, as select_biased(op, sleep_until(deadline)) would run it in a branch. While it runs,
// the caller's coroutine thread has the branch's executor (the caller's strand, with the race's
// claim and `local` in its context) and a cancellation of the branch's own, which the timer
// fires and which the caller's abort reaches; afterwards the caller's are back. So no branch
// coroutine is spawned and nothing is handed back to the caller: when `op` completes, the
// caller goes on in the same step. The timer is armed once `op` has reached its first
// suspension, so a result ready at the call wins and arms nothing.
class InPlaceRace final : private AfterStep {
 public:
  using Entry = asio::detail::awaitable_frame<asio::detail::awaitable_thread_entry_point, asio::any_io_executor>;

  InPlaceRace(const TaskExecutor& caller, Clock& clock, Clock::time_point deadline, WaitOrigin origin, RaceLocal local);
  ~InPlaceRace();
  InPlaceRace(const InPlaceRace&) = delete;
  InPlaceRace& operator=(const InPlaceRace&) = delete;

  // Awaited (it resumes at once) to learn the coroutine thread the caller runs on.
  struct FindThread {
    InPlaceRace* race;
    template <typename Frame>
    asio::detail::awaitable_thread<asio::any_io_executor>* operator()(Frame* frame) const {
      auto* thread = frame->detach_thread();
      frame->attach_thread(thread);
      race->entry_ = thread->entry_point();
      return thread;
    }
  };
  FindThread find_thread() noexcept { return FindThread{this}; }

  // Gives the thread the branch's executor, context and cancellation; `op` runs next.
  void enter();
  // After `op` completed, in its context: the branch completing claims as select_branch's does.
  void op_completed() noexcept;
  // After `op` failed, in its context: whether its failure is the race's outcome (it won, or
  // it failed before anybody won).
  bool failure_counts() noexcept;
  // Gives the thread the caller's executor, context and cancellation back and ends the timer.
  void leave() noexcept;
  bool timer_won() const noexcept { return core_->timer_won(); }

 private:
  void run() override;  // the first suspension of `op`: arms the timer
  void restore() noexcept;

  std::shared_ptr<SelectCore> core_;
  Clock& clock_;
  Clock::time_point deadline_;
  WaitOrigin timer_origin_;
  Entry* entry_ = nullptr;
  asio::any_io_executor caller_executor_;
  asio::cancellation_slot caller_parent_slot_;
  asio::cancellation_state caller_state_;
  const TaskContext* caller_context_ = nullptr;
  bool caller_throw_if_cancelled_ = true;
  bool forwarding_ = false;
  bool entered_ = false;
};

// timeout_at()'s race and result in one coroutine: the caller awaits no second frame for the
// result's shape. `waited` is what a TimedOut holds; none: the time from now to the deadline,
// read when the race starts.
template <typename T>
asio::awaitable<std::expected<T, TimedOut>> in_place_race(WaitOrigin origin, Clock& clock, Clock::time_point deadline,
                                                          asio::awaitable<T> op, RaceLocal local,
                                                          std::optional<Clock::duration> waited = std::nullopt) {
  using Outcome = std::expected<T, TimedOut>;
  if (!waited) waited = deadline - clock.now();
  auto executor = co_await asio::this_coro::executor;
  const auto* task = executor.template target<TaskExecutor>();
  if (!task) {
    // Not inside a task: give the race a strand of its own, as select() does.
    co_return co_await run_on(
        fresh_task_executor(executor, nullptr),
        in_place_race<T>(std::move(origin), clock, deadline, std::move(op), std::move(local), waited));
  }
  InPlaceRace race(*task, clock, deadline, std::move(origin), std::move(local));
  {
    // Learning the thread must not count as the thread having left its first handler.
    bool& switched = co_await asio::detail::awaitable_thread_has_context_switched{};
    const bool was_switched = switched;
    co_await race.find_thread();
    switched = was_switched;
  }
  race.enter();
  std::optional<Outcome> out;
  std::exception_ptr failure;
  // The result is kept even when the deadline won meanwhile: a result `op` produces is never
  // dropped.
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      out.emplace();
    } else {
      T value = co_await std::move(op);
      out.emplace(std::in_place, std::move(value));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // `op`'s frame is gone by now; it went with the branch's values in place.
  if (out) {
    race.op_completed();
  } else if (!race.failure_counts()) {
    failure = nullptr;
  }
  race.leave();
  if (out) co_return std::move(*out);
  if (race.timer_won()) co_return std::unexpected(TimedOut{*waited});
  if (failure) std::rethrow_exception(failure);
  throw_aborted();
}
#endif  // SCRIVANTA_IN_PLACE_RACE

// timeout_at() with its race in branches: for clocks that arm no timers, and where the in-place
// road is not built.
template <typename T>
asio::awaitable<std::expected<T, TimedOut>> branch_timeout(WaitOrigin origin, Clock& clock, Clock::time_point deadline,
                                                           asio::awaitable<T> op, RaceLocal local) {
  const auto waited = deadline - clock.now();
  auto outcome = co_await branch_race<T>(std::move(origin), clock, deadline, std::move(op), std::move(local));
  if (outcome.index() == 1) co_return std::unexpected(TimedOut{waited});
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, TimedOut>();
  } else {
    co_return std::move(std::get<0>(outcome));
  }
}

}  // namespace detail

// `op`, unless the deadline passes first; then `op` is aborted (its own abort rule applies)
// and the result is TimedOut. `op` is started first, so a result ready at the call wins.
//
// The deadline holds for the whole of `op`, also when it is a composite operation of several
// waits: its inner waits do not end the race (see select()). A result `op` produces is never
// dropped: when it completes although the deadline has passed (it was past its last wait when
// the timer fired), its result is returned. A single waiting operation as `op` takes effect only
// when it beats the deadline (a timed-out receive leaves its item queued).
template <typename T>
asio::awaitable<std::expected<T, TimedOut>> timeout_at(Clock& clock, Clock::time_point deadline, asio::awaitable<T> op,
                                                       detail::WaitOrigin origin = detail::wait_origin(),
                                                       detail::RaceLocal local = {}) {
  // In place on a clock that arms timers where that road is built (see in_place_race.hpp), in
  // branches otherwise; the two behave alike. Either reads the clock for the TimedOut's time
  // when it is awaited, before `op` starts.
#if SCRIVANTA_IN_PLACE_RACE
  if (clock.arms_timers()) {
    return detail::in_place_race<T>(std::move(origin), clock, deadline, std::move(op), std::move(local));
  }
#endif
  return detail::branch_timeout<T>(std::move(origin), clock, deadline, std::move(op), std::move(local));
}

template <typename T>
asio::awaitable<std::expected<T, TimedOut>> timeout(Clock& clock, Clock::duration duration, asio::awaitable<T> op,
                                                    detail::WaitOrigin origin = detail::wait_origin()) {
  auto outcome = co_await timeout_at(clock, clock.now() + duration, std::move(op), std::move(origin));
  if (!outcome) outcome = std::unexpected(TimedOut{duration});
  co_return outcome;
}

}  // namespace scrivanta::runtime
