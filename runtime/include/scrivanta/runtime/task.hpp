#pragma once
// Tasks: coroutines spawned on the runtime, each on a strand of its own.
//
//   Task<int> task = spawn(runtime, compute());          // or spawn(co_await this_coro::executor, ...)
//   task.abort();                                        // cooperative: takes effect at its next
//                                                        // suspension point
//   std::expected<int, TaskError> r = co_await task.join();
//   std::move(task).detach();                            // let go; the task runs on
//
// Dropping a Task handle does not stop the task (use abort(), or a TaskSet, which aborts what it
// still holds when dropped). A task spawned with TaskLocals::Inherited carries the spawner's
// task-local values; by default it starts with none. Handles may outlive the runtime: once the
// task has ended (or the runtime dropped it unstarted), abort() does nothing.
//
// Abort: the task's current wait ends with operation_aborted (every primitive of this library
// documents what such an end leaves behind), the exception unwinds the coroutine, and join()
// reports TaskErrorKind::Cancelled. A task that has not started yet never runs its body. Every
// later wait of an aborted task fails at once, so a task cannot wait its way out of an abort.
#include "scrivanta/runtime/oneshot.hpp"
#include "scrivanta/runtime/task_executor.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace scrivanta::runtime {

class Runtime;

enum class TaskLocals {
  Fresh,      // the task starts with no task-local values
  Inherited,  // the task starts with the spawner's task-local values
};

enum class TaskErrorKind {
  Cancelled,  // aborted, or dropped by the runtime's shutdown before it finished
  Failed,     // an exception escaped the task's body
};

struct TaskError {
  TaskErrorKind kind = TaskErrorKind::Cancelled;
  std::exception_ptr failure;  // set for Failed

  // "task was cancelled" or "task failed: <what()>".
  std::string message() const;
  // Rethrows the failure unchanged (Failed) or throws operation_aborted (Cancelled).
  [[noreturn]] void rethrow() const;
};

namespace detail {

// Shared by a task's handles and its runner. It holds the task's strand only while the task
// can still run: handles may outlive the runtime, and a strand must not outlive its io_context.
class TaskControl : public std::enable_shared_from_this<TaskControl> {
 public:
  explicit TaskControl(TaskExecutor executor) : executor_(std::move(executor)) {}

  void abort();
  // co_spawn has queued the task's first step (or run it): an abort may be emitted from now on.
  void launched();
  bool is_finished() const noexcept { return finished_.load(std::memory_order_acquire); }
  bool abort_requested() const noexcept { return aborted_.load(std::memory_order_acquire); }

  asio::cancellation_slot slot() { return signal_.slot(); }
  void mark_finished() noexcept;  // on the task's strand
  // Lets go of the strand: the task has ended, or its io_context dropped it unrun.
  void release_executor() noexcept;

 private:
  void post_abort();  // with executor_mutex_ held

  std::mutex executor_mutex_;  // abort() may come from any thread
  std::optional<TaskExecutor> executor_;
  asio::cancellation_signal signal_;  // emitted on the task's strand only
  std::atomic<bool> aborted_{false};
  bool launched_ = false;      // under executor_mutex_
  bool abort_posted_ = false;  // under executor_mutex_
  std::atomic<bool> finished_{false};
  bool finished_on_strand_ = false;
};

std::shared_ptr<TaskControl> launch_task(const asio::any_io_executor& executor, TaskLocals locals,
                                         asio::awaitable<void> body);
// The task starts with exactly the values of `context` (none when null).
std::shared_ptr<TaskControl> launch_task(const asio::any_io_executor& executor,
                                         std::shared_ptr<const TaskContext> context, asio::awaitable<void> body);
asio::any_io_executor runtime_executor(Runtime& runtime);
bool is_cancellation(const std::exception_ptr& failure, const asio::cancellation_state& state);

}  // namespace detail

// Runs `op` and captures how it ended, as a task's join() reports it: its value, Cancelled when
// it was aborted, Failed when an exception escaped it. Never throws.
template <typename T>
asio::awaitable<std::expected<T, TaskError>> run_capturing(asio::awaitable<T> op) {
  auto cancel = co_await asio::this_coro::cancellation_state;
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      co_return std::expected<void, TaskError>();
    } else {
      std::optional<T> value;
      value.emplace(co_await std::move(op));
      co_return std::expected<T, TaskError>(std::in_place, std::move(*value));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (detail::is_cancellation(failure, cancel)) {
    co_return std::unexpected(TaskError{TaskErrorKind::Cancelled, nullptr});
  }
  co_return std::unexpected(TaskError{TaskErrorKind::Failed, failure});
}

namespace detail {

template <typename T>
asio::awaitable<void> task_body(asio::awaitable<T> op, OneshotSender<std::expected<T, TaskError>> result) {
  auto outcome = co_await run_capturing(std::move(op));
  (void)result.send(std::move(outcome));
}

}  // namespace detail

// Aborts a task; copyable, does not keep the task's result.
class AbortHandle {
 public:
  AbortHandle() = default;
  explicit AbortHandle(std::shared_ptr<detail::TaskControl> control) : control_(std::move(control)) {}
  void abort() const {
    if (control_) control_->abort();
  }
  bool is_finished() const noexcept { return !control_ || control_->is_finished(); }

 private:
  std::shared_ptr<detail::TaskControl> control_;
};

template <typename T>
class Task {
 public:
  using Result = std::expected<T, TaskError>;

  Task() = default;
  Task(std::shared_ptr<detail::TaskControl> control, OneshotReceiver<Result> result)
      : control_(std::move(control)), result_(std::move(result)) {}
  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept = default;

  // Waits for the task's end. Await it once. Aborting the waiter does not abort the task.
  asio::awaitable<Result> join(detail::WaitOrigin origin = detail::wait_origin()) {
    auto outcome = co_await result_.receive(std::move(origin));
    if (!outcome) co_return std::unexpected(TaskError{TaskErrorKind::Cancelled, nullptr});
    co_return std::move(*outcome);
  }

  void abort() const {
    if (control_) control_->abort();
  }
  AbortHandle abort_handle() const { return AbortHandle(control_); }
  // True once the task has ended (its result, if any, is ready for join()).
  bool is_finished() const { return !control_ || control_->is_finished() || result_.is_terminated(); }
  // Lets go of the task; it runs to its end.
  void detach() && {
    control_.reset();
    result_ = OneshotReceiver<Result>();
  }

 private:
  std::shared_ptr<detail::TaskControl> control_;
  OneshotReceiver<Result> result_;
};

template <typename T>
Task<T> spawn(const asio::any_io_executor& executor, asio::awaitable<T> op, TaskLocals locals = TaskLocals::Fresh) {
  auto [sender, receiver] = make_oneshot<std::expected<T, TaskError>>();
  auto control = detail::launch_task(executor, locals, detail::task_body<T>(std::move(op), std::move(sender)));
  return Task<T>(std::move(control), std::move(receiver));
}

template <typename T>
Task<T> spawn(Runtime& runtime, asio::awaitable<T> op, TaskLocals locals = TaskLocals::Fresh) {
  return spawn(detail::runtime_executor(runtime), std::move(op), locals);
}

}  // namespace scrivanta::runtime
