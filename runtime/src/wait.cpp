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
  asio::post(executor, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
}

void notify(Waiter& waiter) noexcept {
  if (!waiter.list) return;
  waiter.list->remove(waiter);
  complete(std::move(waiter.executor), std::move(waiter.handler), {});
}

void notify_all(WaitList& list) noexcept {
  while (Waiter* waiter = list.front()) notify(*waiter);
}

asio::awaitable<void> park(std::unique_lock<std::mutex> lock, std::shared_ptr<WaitOwner> owner,
                           WaitList& list, Waiter& waiter) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [&](auto handler) {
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
        lock.unlock();
      },
      asio::use_awaitable);
}

namespace {
thread_local unsigned tl_budget = 0;
constexpr unsigned kBudget = 64;
}  // namespace

bool out_of_budget() noexcept {
  if (++tl_budget < kBudget) return false;
  tl_budget = 0;
  return true;
}

asio::awaitable<void> yield_now() {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
}

[[noreturn]] void throw_aborted() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

bool try_commit(const asio::cancellation_state& state) noexcept {
  const TaskContext* context = current_context();
  const ClaimNode* claims = context ? context->claims.get() : nullptr;
  bool all_mine = claims != nullptr;
  for (const ClaimNode* node = claims; node; node = node->next.get()) {
    if (node->core->winner() == node->branch) continue;
    all_mine = false;
    if (node->core->winner() != SelectCore::kNone) return false;
  }
  if (all_mine) return true;  // this branch already took effect; finish it
  if (state.cancelled() != asio::cancellation_type::none) return false;
  for (const ClaimNode* node = claims; node; node = node->next.get()) {
    node->core->claim(node->branch);
  }
  return true;
}

void commit_or_throw(const asio::cancellation_state& state) {
  if (!try_commit(state)) throw_aborted();
}

}  // namespace scrivanta::runtime::detail
