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
#include "scrivanta/runtime/detail/locals.hpp"
#include "scrivanta/runtime/select.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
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
// operation's scope on a clock that arms no timers.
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

// timeout()'s race: select_biased(op, sleep_until(deadline)) with op's result never dropped.
// On a clock that arms timers the sleep is a timer the select cancels like a losing branch:
// no branch coroutine, executor or strand is made for it, and losing costs no exception.
// `local`, when it names a key, is bound in op's branch itself, so that a scope around a timed
// operation costs no second child.
template <typename T>
asio::awaitable<SelectResult<T, void>> timed_race(WaitOrigin origin, Clock& clock, Clock::time_point deadline,
                                                  asio::awaitable<T> op, RaceLocal local = {}) {
  using Variant = SelectResult<T, void>;
  if (!clock.arms_timers()) {
    if (local.key) op = with_local<T>(std::move(local), std::move(op));
    co_return co_await select_impl<false, SelectFirst::KeepFirst, T, void>(std::move(origin), std::move(op),
                                                                           clock.sleep_until(deadline));
  }
  auto executor = co_await asio::this_coro::executor;
  const auto* task = executor.template target<TaskExecutor>();
  if (!task) {
    // Not inside a task: give the race a strand of its own, as select() does.
    co_return co_await run_on(fresh_task_executor(executor, nullptr),
                              timed_race<T>(std::move(origin), clock, deadline, std::move(op), std::move(local)));
  }
  auto core = std::make_shared<SelectCore>(2, *task);
  std::optional<Variant> out;
  std::exception_ptr error;
  if (local.key) core->bind_branch_local(0, local.key, std::move(local.value));
  spawn_branch<0, true, Variant>(core, std::move(op), &out, &error, origin);
  if (core->winner() == SelectCore::kNone) {
    core->branch_started(1);
    // The completion runs on the selecting task's executor (its strand), in the branch's context.
    auto timer = clock.arm_timer(deadline, asio::any_io_executor(core->parent()),
                                 [core, origin, context = core->branch_context(1)] {
                                   core->timer_fired(origin, context);
                                   core->branch_finished(1);
                                 });
    if (timer) core->set_timer(1, std::move(timer));
  }
  co_return co_await finish_race<Variant, 1>(std::move(core), out, error);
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
  const auto waited = deadline - clock.now();
  auto outcome = co_await detail::timed_race<T>(std::move(origin), clock, deadline, std::move(op), std::move(local));
  if (outcome.index() == 1) co_return std::unexpected(TimedOut{waited});
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, TimedOut>();
  } else {
    co_return std::move(std::get<0>(outcome));
  }
}

template <typename T>
asio::awaitable<std::expected<T, TimedOut>> timeout(Clock& clock, Clock::duration duration, asio::awaitable<T> op,
                                                    detail::WaitOrigin origin = detail::wait_origin()) {
  auto outcome = co_await timeout_at(clock, clock.now() + duration, std::move(op), std::move(origin));
  if (!outcome) outcome = std::unexpected(TimedOut{duration});
  co_return outcome;
}

}  // namespace scrivanta::runtime
