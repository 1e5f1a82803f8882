/*
 * A one-way flag: set() raises it and wakes the parked waiters under the state's mutex, and wait()
 * tests it under that mutex before parking, so a later wait() finds it raised and does not park.
 */
#include "scrivanta/runtime/event.hpp"

#include "scrivanta/runtime/detail/wait.hpp"

#include <boost/asio/this_coro.hpp>

namespace scrivanta::runtime {

struct Event::State : detail::WaitOwner {
  bool set = false;
  detail::WaitList waiters;
};

Event::Event() : state_(std::make_shared<State>()) {}

void Event::set() {
  std::lock_guard lock(state_->mutex);
  state_->set = true;
  detail::notify_all(state_->waiters);
}

bool Event::is_set() const {
  std::lock_guard lock(state_->mutex);
  return state_->set;
}

boost::asio::awaitable<void> Event::wait() const {
  // The coroutine's own reference keeps the mutex and the wait list alive while it is parked, even
  // if the Event goes.
  auto state = state_;
  auto cancel = co_await boost::asio::this_coro::cancellation_state;
  if (detail::out_of_budget()) co_await detail::yield_now();
  std::unique_lock lock(state->mutex);
  while (!state->set) {
    detail::Waiter waiter;
    co_await detail::park(std::move(lock), state, state->waiters, waiter);
    lock = std::unique_lock(state->mutex);
  }
  detail::complete_or_throw(cancel);
}

}  // namespace scrivanta::runtime
