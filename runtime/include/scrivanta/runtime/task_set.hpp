#pragma once
// A set of tasks whose results are collected as they finish, in finishing order.
//
//   TaskSet<std::optional<std::string>> requests(executor);
//   requests.spawn(handle(message));
//   auto done = co_await requests.join_next();   // nullopt when the set is empty
//   requests.size();
//
// Dropping the set aborts every task it still holds (their results are discarded).
//
// Abort: an aborted join_next() takes no result; it stays for the next join_next().
#include "scrivanta/runtime/detail/wait.hpp"
#include "scrivanta/runtime/task.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

namespace scrivanta::runtime {

namespace detail {
template <typename T>
struct TaskSetState : WaitOwner {
  std::deque<std::expected<T, TaskError>> finished;
  std::unordered_map<std::uint64_t, AbortHandle> running;
  std::uint64_t next_id = 0;
  WaitList waiters;
};

template <typename T>
asio::awaitable<void> task_set_body(asio::awaitable<T> op, std::weak_ptr<TaskSetState<T>> set, std::uint64_t id) {
  auto outcome = co_await run_capturing(std::move(op));
  if (auto state = set.lock()) {
    std::lock_guard lock(state->mutex);
    if (state->running.erase(id) == 0) co_return;  // aborted by the set's end
    state->finished.push_back(std::move(outcome));
    notify_all(state->waiters);
  }
}
}  // namespace detail

template <typename T>
class TaskSet {
 public:
  explicit TaskSet(asio::any_io_executor executor)
      : executor_(std::move(executor)), state_(std::make_shared<detail::TaskSetState<T>>()) {}
  TaskSet(TaskSet&&) noexcept = default;
  ~TaskSet() { abort_all(); }

  void spawn(asio::awaitable<T> op, TaskLocals locals = TaskLocals::Fresh) {
    std::uint64_t id;
    {
      std::lock_guard lock(state_->mutex);
      id = state_->next_id++;
      state_->running.emplace(id, AbortHandle());
    }
    auto control = detail::launch_task(executor_, locals, detail::task_set_body<T>(std::move(op), state_, id));
    std::lock_guard lock(state_->mutex);
    auto it = state_->running.find(id);
    if (it != state_->running.end()) it->second = AbortHandle(std::move(control));
  }

  // Tasks spawned and not yet collected.
  std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->running.size() + state_->finished.size();
  }
  bool empty() const { return size() == 0; }

  // The result of the next task to finish; nullopt when the set holds no task.
  asio::awaitable<std::optional<std::expected<T, TaskError>>> join_next(
      detail::WaitOrigin origin = detail::wait_origin()) {
    auto state = state_;
    auto cancel = co_await asio::this_coro::cancellation_state;
    if (detail::out_of_budget()) co_await detail::yield_now();
    std::unique_lock lock(state->mutex);
    for (;;) {
      if (!state->finished.empty()) {
        detail::commit_or_throw(cancel, origin);
        std::optional<std::expected<T, TaskError>> outcome(std::move(state->finished.front()));
        state->finished.pop_front();
        co_return outcome;
      }
      if (state->running.empty()) {
        detail::commit_or_throw(cancel, origin);
        co_return std::nullopt;
      }
      detail::Waiter waiter;
      co_await detail::park(std::move(lock), state, state->waiters, waiter);
      lock = std::unique_lock(state->mutex);
    }
  }

  // Aborts every running task; their results are discarded.
  void abort_all() {
    if (!state_) return;
    std::unordered_map<std::uint64_t, AbortHandle> running;
    {
      std::lock_guard lock(state_->mutex);
      running.swap(state_->running);
      detail::notify_all(state_->waiters);
    }
    for (auto& [id, handle] : running) handle.abort();
  }

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<detail::TaskSetState<T>> state_;
};

}  // namespace scrivanta::runtime
