#include "scrivanta/runtime/clock.hpp"

#include "scrivanta/runtime/detail/wait.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <stdexcept>

namespace scrivanta::runtime {

std::shared_ptr<detail::ArmedTimer> Clock::arm_timer(time_point, const asio::any_io_executor&, detail::TimerDone) {
  throw std::logic_error("this clock arms no timers");
}

Clock::time_point SteadyClock::now() const { return std::chrono::steady_clock::now(); }

namespace {

struct SteadyTimer final : detail::ArmedTimer {
  SteadyTimer(const asio::any_io_executor& executor, Clock::time_point deadline) : timer(executor, deadline) {}
  void cancel() override { timer.cancel(); }
  asio::steady_timer timer;
};

}  // namespace

std::shared_ptr<detail::ArmedTimer> SteadyClock::arm_timer(time_point deadline, const asio::any_io_executor& executor,
                                                           detail::TimerDone done) {
  if (now() >= deadline) {
    done(true);
    return nullptr;
  }
  auto armed = std::make_shared<SteadyTimer>(executor, deadline);
  // A cancel() that comes after the expiry was queued leaves `ec` clear: the timer fired.
  armed->timer.async_wait([done = std::move(done)](const boost::system::error_code& ec) mutable { done(!ec); });
  return armed;
}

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

// An armed timer of the manual clock: a sleeper whose wake-up runs its completion.
struct ManualClock::Timer final : detail::ArmedTimer {
  explicit Timer(std::shared_ptr<State> state) : state(std::move(state)) {}
  ~Timer() override {
    std::lock_guard lock(state->mutex);
    if (waiter.list) unlink();
  }
  void cancel() override {
    std::unique_lock lock(state->mutex);
    if (!waiter.list) return;  // woken already: its completion is on its way
    unlink();
    auto handler = std::move(waiter.handler);
    auto executor = std::move(waiter.executor);
    lock.unlock();
    detail::complete(std::move(executor), std::move(handler), asio::error::operation_aborted);
  }
  void unlink() {  // under the mutex
    waiter.list->remove(waiter);
    --state->sleepers;
  }

  std::shared_ptr<State> state;
  detail::Waiter waiter;
};

std::shared_ptr<detail::ArmedTimer> ManualClock::arm_timer(time_point deadline, const asio::any_io_executor& executor,
                                                           detail::TimerDone done) {
  std::unique_lock lock(state_->mutex);
  if (state_->now >= deadline) {
    lock.unlock();
    done(true);
    return nullptr;
  }
  auto timer = std::make_shared<Timer>(state_);
  timer->waiter.key = deadline.time_since_epoch().count();
  timer->waiter.executor = executor;
  timer->waiter.handler =
      detail::Handler([done = std::move(done)](boost::system::error_code ec) mutable { done(!ec); });
  state_->sleeping.push_back(timer->waiter);
  ++state_->sleepers;
  detail::notify_all(state_->watchers);
  return timer;
}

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
