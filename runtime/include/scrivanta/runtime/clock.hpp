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
};

class SteadyClock final : public Clock {
 public:
  time_point now() const override;
  asio::awaitable<void> sleep_until(time_point deadline) override;
};

// The process-wide real clock.
Clock& steady_clock();

class ManualClock final : public Clock {
 public:
  explicit ManualClock(time_point start = time_point(std::chrono::hours(1)));

  time_point now() const override;
  asio::awaitable<void> sleep_until(time_point deadline) override;

  // Moves time forward and wakes every sleeper whose deadline is reached.
  void advance(duration by);
  // The number of tasks asleep on this clock right now.
  std::size_t sleepers() const;
  // Completes once at least `count` tasks are asleep on this clock.
  asio::awaitable<void> wait_for_sleepers(std::size_t count) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

asio::awaitable<void> sleep_for(Clock& clock, Clock::duration duration);
asio::awaitable<void> sleep_until(Clock& clock, Clock::time_point deadline);

struct TimedOut {
  Clock::duration after;
};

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
                                                       detail::WaitOrigin origin = detail::wait_origin()) {
  const auto waited = deadline - clock.now();
  auto outcome = co_await detail::select_impl<false, detail::SelectFirst::KeepFirst, T, void>(
      std::move(origin), std::move(op), clock.sleep_until(deadline));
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
