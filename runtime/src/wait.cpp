#include "scrivanta/runtime/detail/wait.hpp"

#include "scrivanta/runtime/detail/select_core.hpp"
#include "scrivanta/runtime/task_executor.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace scrivanta::runtime::detail {

void WaitList::push_back(Waiter& waiter) noexcept {
  waiter.prev = tail_;
  waiter.next = nullptr;
  if (tail_) {
    tail_->next = &waiter;
  } else {
    head_ = &waiter;
  }
  tail_ = &waiter;
  waiter.list = this;
}

void WaitList::remove(Waiter& waiter) noexcept {
  if (waiter.prev) {
    waiter.prev->next = waiter.next;
  } else {
    head_ = waiter.next;
  }
  if (waiter.next) {
    waiter.next->prev = waiter.prev;
  } else {
    tail_ = waiter.prev;
  }
  waiter.prev = waiter.next = nullptr;
  waiter.list = nullptr;
}

void complete(asio::any_io_executor executor, Handler handler, boost::system::error_code ec) {
  auto resume = [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); };
  if (const auto* task = executor.target<TaskExecutor>()) {
    // Where asio::post ends up for a task's executor (its never-blocking variant, the same work
    // tracking), without the type-erased copies of the executor and of the function on the way,
    // and without a copy of the task's executor for that variant.
    task->execute_never_blocking(std::move(resume));
    return;
  }
  asio::post(executor, std::move(resume));
}

void notify(Waiter& waiter) noexcept {
  if (!waiter.list) return;
  waiter.list->remove(waiter);
  complete(std::move(waiter.executor), std::move(waiter.handler), {});
}

void notify_all(WaitList& list) noexcept {
  while (Waiter* waiter = list.front()) notify(*waiter);
}

// Not a coroutine itself: the caller awaits the initiation directly. A coroutine frame here
// would cost an allocation per wait and, on an abort, one more rethrow of operation_aborted on
// its way out, and every select loser is such an abort. The initiation runs only when the
// caller awaits it, so it owns the lock and the owner; `list` and `waiter` live in the
// caller's frame for the whole wait.
asio::awaitable<void> park(std::unique_lock<std::mutex> lock, std::shared_ptr<WaitOwner> owner, WaitList& list,
                           Waiter& waiter) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [lock = std::move(lock), owner = std::move(owner), &list, &waiter](auto handler) mutable {
        // On this stack: once the mutex is released the waiter may be woken and its frame,
        // which holds this initiation, freed on another thread before the unlock returns.
        std::unique_lock held = std::move(lock);
        auto slot = asio::get_associated_cancellation_slot(handler);
        waiter.granted = false;
        waiter.executor = asio::get_associated_executor(handler);
        waiter.handler = Handler(std::move(handler));
        list.push_back(waiter);
        if (slot.is_connected()) {
          // Runs on the task's strand; the slot is cleared when the handler runs, so the
          // references stay valid for as long as this can be called.
          slot.assign([owner, &list, &waiter](asio::cancellation_type) {
            std::unique_lock guard(owner->mutex);
            if (waiter.list != &list) return;  // already woken: the wake-up wins
            list.remove(waiter);
            auto handler = std::move(waiter.handler);
            auto executor = std::move(waiter.executor);
            owner->on_waiter_left(list);
            guard.unlock();
            complete(std::move(executor), std::move(handler), asio::error::operation_aborted);
          });
        }
        held.unlock();
      },
      asio::use_awaitable);
}

namespace {
thread_local unsigned tl_budget = 0;
constexpr unsigned kBudget = 64;
}  // namespace

}  // namespace scrivanta::runtime::detail

namespace scrivanta::runtime {

bool out_of_budget() noexcept {
  if (++detail::tl_budget < detail::kBudget) return false;
  detail::tl_budget = 0;
  return true;
}

asio::awaitable<void> yield_now() {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
}

}  // namespace scrivanta::runtime

namespace scrivanta::runtime::detail {

[[noreturn]] void throw_aborted() { throw boost::system::system_error(asio::error::operation_aborted); }

WaitOrigin wait_origin() noexcept {
  const TaskContext* context = current_context();
  return WaitOrigin{context ? context->claims : nullptr};
}

namespace {

// False when an enclosing select was won by another branch (or closed). Sets `all_mine` when
// every enclosing select was already won by this branch.
bool undecided_or_mine(const ClaimNode* claims, bool& all_mine) noexcept {
  all_mine = claims != nullptr;
  for (const ClaimNode* node = claims; node; node = node->next.get()) {
    if (node->core->winner() == node->branch) continue;
    all_mine = false;
    if (node->core->winner() != SelectCore::kNone) return false;
  }
  return true;
}

const ClaimNode* running_claims() noexcept {
  const TaskContext* context = current_context();
  return context ? context->claims.get() : nullptr;
}

}  // namespace

bool try_commit(const asio::cancellation_state& state, const WaitOrigin& origin) noexcept {
  const ClaimNode* claims = running_claims();
  bool all_mine = false;
  if (!undecided_or_mine(claims, all_mine)) return false;
  if (all_mine) return true;  // this branch already took effect; finish it
  if (state.cancelled() != asio::cancellation_type::none) return false;
  // The selects entered since the operation was made are the nodes in front of its origin.
  // An origin that is not on the running chain at all (a wait made in some other branch and
  // awaited here) was made inside whatever runs now: it claims nothing.
  const ClaimNode* stop = origin.claims.get();
  bool on_chain = stop == nullptr;
  for (const ClaimNode* node = claims; node && !on_chain; node = node->next.get()) {
    on_chain = node == stop;
  }
  if (!on_chain) return true;
  for (const ClaimNode* node = claims; node != stop; node = node->next.get()) {
    node->core->claim(node->branch);
  }
  return true;
}

void commit_or_throw(const asio::cancellation_state& state, const WaitOrigin& origin) {
  if (!try_commit(state, origin)) throw_aborted();
}

bool may_complete(const asio::cancellation_state& state) noexcept {
  bool all_mine = false;
  if (!undecided_or_mine(running_claims(), all_mine)) return false;
  return all_mine || state.cancelled() == asio::cancellation_type::none;
}

void complete_or_throw(const asio::cancellation_state& state) {
  if (!may_complete(state)) throw_aborted();
}

}  // namespace scrivanta::runtime::detail
