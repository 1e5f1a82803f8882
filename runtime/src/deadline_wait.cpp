#include "scrivanta/runtime/detail/deadline_wait.hpp"

#include <utility>

namespace scrivanta::runtime::detail {

struct DeadlineWait::Shared {
  Shared(std::shared_ptr<WaitOwner> owner, WaitList& list, WaitOrigin origin)
      : owner(std::move(owner)), list(&list), origin(std::move(origin)) {}
  std::shared_ptr<WaitOwner> owner;
  WaitList* list;
  WaitOrigin origin;
  Waiter waiter;
  bool expired = false;  // under owner->mutex
  bool ended = false;    // under owner->mutex
};

DeadlineWait::DeadlineWait(std::shared_ptr<WaitOwner> owner, WaitList& list, Clock& clock, Clock::time_point deadline,
                           const asio::any_io_executor& executor, WaitOrigin origin)
    : shared_(std::make_shared<Shared>(std::move(owner), list, std::move(origin))) {
  timer_ = clock.arm_timer(deadline, executor, [shared = shared_] {
    std::unique_lock guard(shared->owner->mutex);
    shared->expired = true;
    if (shared->waiter.list != shared->list) return;  // not parked, or woken already: nothing to end
    // Runs in the waiting task's context (the completion goes through its executor), as the
    // waiter's own commit would. Nothing cancelled the deadline itself, so only the selects
    // around the wait decide.
    if (!try_commit(asio::cancellation_state(), shared->origin)) return;
    shared->ended = true;
    shared->list->remove(shared->waiter);
    auto handler = std::move(shared->waiter.handler);
    auto resume_on = std::move(shared->waiter.executor);
    shared->owner->on_waiter_left(*shared->list);
    guard.unlock();
    complete(std::move(resume_on), std::move(handler), {});
  });
}

DeadlineWait::~DeadlineWait() {
  // The completion, if it is on its way already, finds the waiter unlinked and only marks the
  // wait expired.
  if (timer_) (void)timer_->cancel();
}

bool DeadlineWait::expired() const noexcept { return shared_->expired; }

bool DeadlineWait::ended_by_deadline() const noexcept { return shared_->ended; }

asio::awaitable<void> DeadlineWait::park(std::unique_lock<std::mutex> lock) {
  return detail::park(std::move(lock), shared_->owner, *shared_->list, shared_->waiter);
}

}  // namespace scrivanta::runtime::detail
