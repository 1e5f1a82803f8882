#include "scrivanta/runtime/detail/permit_core.hpp"

#include "scrivanta/runtime/mutex.hpp"
#include "scrivanta/runtime/rw_lock.hpp"
#include "scrivanta/runtime/semaphore.hpp"

#include <boost/asio/this_coro.hpp>

#include <memory>
#include <type_traits>
#include <utility>

namespace scrivanta::runtime::detail {

bool PermitCore::try_acquire(std::size_t count) {
  std::lock_guard lock(mutex);
  if (!waiters_.empty() || permits_ < count) return false;
  permits_ -= count;
  return true;
}

namespace {
// A mutex's guard holds the core alone; the other guards also hold the count they took.
template <typename Guard>
Guard make_guard(std::shared_ptr<PermitCore> core, std::size_t count) {
  if constexpr (std::is_constructible_v<Guard, std::shared_ptr<PermitCore>, std::size_t>) {
    return Guard(std::move(core), count);
  } else {
    return Guard(std::move(core));
  }
}
}  // namespace

template <typename Guard>
asio::awaitable<Guard> PermitCore::acquire(std::size_t count, WaitOrigin origin) {
  auto self = shared_from_this();
  auto cancel = co_await asio::this_coro::cancellation_state;
  if (detail::out_of_budget()) co_await detail::yield_now();
  std::unique_lock lock(mutex);
  if (waiters_.empty() && permits_ >= count) {
    commit_or_throw(cancel, origin);
    permits_ -= count;
    co_return make_guard<Guard>(std::move(self), count);
  }
  Waiter waiter;
  waiter.amount = count;
  // Permits handed to this waiter go back if it does not keep them: aborted right after the
  // grant, beaten in a select, or its frame destroyed before it resumed.
  struct GrantGuard {
    PermitCore& core;
    Waiter& waiter;
    bool kept = false;
    ~GrantGuard() {
      if (waiter.granted && !kept) core.release(waiter.amount);
    }
  } guard{*this, waiter};
  // A task aborted since its last wait (during the yield above, say) throws at the park below
  // before the waiter is linked: it must not be counted as parked.
  if (cancel.cancelled() != asio::cancellation_type::none) throw_aborted();
  ++parked_;
  co_await park(std::move(lock), self, waiters_, waiter);
  commit_or_throw(cancel, origin);
  guard.kept = true;
  co_return make_guard<Guard>(std::move(self), count);
}

template asio::awaitable<MutexGuard> PermitCore::acquire<MutexGuard>(std::size_t, WaitOrigin);
template asio::awaitable<ReadGuard> PermitCore::acquire<ReadGuard>(std::size_t, WaitOrigin);
template asio::awaitable<WriteGuard> PermitCore::acquire<WriteGuard>(std::size_t, WaitOrigin);
template asio::awaitable<SemaphorePermit> PermitCore::acquire<SemaphorePermit>(std::size_t, WaitOrigin);

void PermitCore::release(std::size_t count) {
  std::lock_guard lock(mutex);
  permits_ += count;
  grant_waiting();
}

std::size_t PermitCore::available() {
  std::lock_guard lock(mutex);
  return permits_;
}

void PermitCore::grant_waiting() {
  while (Waiter* waiter = waiters_.front()) {
    if (permits_ < waiter->amount) return;
    permits_ -= waiter->amount;
    waiter->granted = true;
    --parked_;
    notify(*waiter);
  }
}

void PermitCore::on_waiter_left(WaitList&) {
  --parked_;
  grant_waiting();
}

std::size_t PermitCore::waiters() {
  std::lock_guard lock(mutex);
  return parked_;
}

}  // namespace scrivanta::runtime::detail
