#include "scrivanta/runtime/clock.hpp"

#include "scrivanta/runtime/detail/wait.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace scrivanta::runtime {

Clock::time_point SteadyClock::now() const { return std::chrono::steady_clock::now(); }

asio::awaitable<void> SteadyClock::sleep_until(time_point deadline) {
  auto cancel = co_await asio::this_coro::cancellation_state;
  if (detail::out_of_budget()) co_await detail::yield_now();
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
  detail::complete_or_throw(cancel);
}

Clock& steady_clock() {
  static SteadyClock clock;
  return clock;
}

struct ManualClock::State : detail::WaitOwner {
  time_point now;
  std::size_t sleepers = 0;
  detail::WaitList sleeping;
  detail::WaitList watchers;  // wait_for_sleepers()
  void on_waiter_left(detail::WaitList& list) override {
    if (&list == &sleeping) --sleepers;
  }
};

ManualClock::ManualClock(time_point start) : state_(std::make_shared<State>()) { state_->now = start; }

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->now;
}

asio::awaitable<void> ManualClock::sleep_until(time_point deadline) {
  auto state = state_;
  auto cancel = co_await asio::this_coro::cancellation_state;
  if (detail::out_of_budget()) co_await detail::yield_now();
  std::unique_lock lock(state->mutex);
  while (state->now < deadline) {
    detail::Waiter waiter;
    waiter.key = deadline.time_since_epoch().count();
    // A task aborted since its last wait throws at the park below before the waiter is linked:
    // it must not be counted as a sleeper.
    if (cancel.cancelled() != asio::cancellation_type::none) detail::throw_aborted();
    ++state->sleepers;
    detail::notify_all(state->watchers);
    co_await detail::park(std::move(lock), state, state->sleeping, waiter);
    lock = std::unique_lock(state->mutex);
  }
  detail::complete_or_throw(cancel);
}

void ManualClock::advance(duration by) {
  std::lock_guard lock(state_->mutex);
  state_->now += by;
  const auto now = state_->now.time_since_epoch().count();
  detail::Waiter* waiter = state_->sleeping.front();
  while (waiter) {
    detail::Waiter* next = waiter->next;
    if (waiter->key <= now) {
      --state_->sleepers;
      detail::notify(*waiter);
    }
    waiter = next;
  }
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(state_->mutex);
  return state_->sleepers;
}

asio::awaitable<void> ManualClock::wait_for_sleepers(std::size_t count) const {
  auto state = state_;
  std::unique_lock lock(state->mutex);
  while (state->sleepers < count) {
    detail::Waiter waiter;
    co_await detail::park(std::move(lock), state, state->watchers, waiter);
    lock = std::unique_lock(state->mutex);
  }
}

asio::awaitable<void> sleep_for(Clock& clock, Clock::duration duration) {
  return clock.sleep_until(clock.now() + duration);
}

asio::awaitable<void> sleep_until(Clock& clock, Clock::time_point deadline) { return clock.sleep_until(deadline); }

}  // namespace scrivanta::runtime
