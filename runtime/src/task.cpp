#include "scrivanta/runtime/task.hpp"

#include "scrivanta/runtime/detail/locals.hpp"
#include "scrivanta/runtime/detail/task_registry.hpp"
#include "scrivanta/runtime/runtime.hpp"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include <fmt/format.h>

namespace scrivanta::runtime {

std::string TaskError::message() const {
  if (kind == TaskErrorKind::Cancelled) return "task was cancelled";
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return fmt::format("task failed: {}", e.what());
  } catch (...) {}
  return "task failed: unknown exception";
}

void TaskError::rethrow() const {
  if (kind == TaskErrorKind::Failed && failure) std::rethrow_exception(failure);
  detail::throw_aborted();
}

namespace detail {

void TaskControl::abort() {
  if (aborted_.exchange(true, std::memory_order_acq_rel)) return;
  std::lock_guard lock(executor_mutex_);
  // Not launched yet (the shutdown found the task between its registration and co_spawn):
  // launched() posts the abort once the first step is queued.
  if (launched_) post_abort();
}

void TaskControl::launched() {
  std::lock_guard lock(executor_mutex_);
  launched_ = true;
  if (aborted_.load(std::memory_order_acquire)) post_abort();
}

void TaskControl::post_abort() {
  // Posted under the lock: a task that has not released its strand has not finished, so its
  // runtime (whose shutdown waits for every task) is still alive while the post happens.
  if (!executor_ || abort_posted_) return;  // ended already, or posted already
  abort_posted_ = true;
  // The signal is emitted on the task's strand, where the task itself installs and clears the
  // handlers of its waits, so an abort never races with the task's own steps. It must come
  // after the task's first step on that strand: emitted before it, the abort reaches asio's
  // co_spawn (Boost 1.81) before the body starts, its last internal await then throws, the
  // operation_aborted escapes the coroutine into the worker, and the task never finishes.
  asio::post(executor_->strand(), [self = shared_from_this()] {
    if (!self->finished_on_strand_) self->signal_.emit(asio::cancellation_type::terminal);
  });
}

void TaskControl::mark_finished() noexcept {
  finished_on_strand_ = true;
  finished_.store(true, std::memory_order_release);
  release_executor();
}

void TaskControl::release_executor() noexcept {
  std::optional<TaskExecutor> released;
  {
    std::lock_guard lock(executor_mutex_);
    released.swap(executor_);
  }
}

TaskRegistry::TaskRegistry(asio::execution_context& context) : service(context) {}

bool TaskRegistry::add(const std::shared_ptr<TaskControl>& control) {
  std::lock_guard lock(mutex_);
  live_.emplace(control.get(), control);
  return closing_;
}

void TaskRegistry::remove(TaskControl* control) {
  std::lock_guard lock(mutex_);
  live_.erase(control);
  if (live_.empty() && alongside_.load() == 0) drained_.notify_all();
}

void TaskRegistry::close_and_abort_all() {
  std::lock_guard lock(mutex_);
  closing_ = true;
  closing_seen_.store(true);
  for (auto& [key, weak] : live_) {
    if (auto control = weak.lock()) control->abort();
  }
}

void TaskRegistry::hold_alongside() noexcept { alongside_.fetch_add(1); }

void TaskRegistry::release_alongside() noexcept {
  // Either this end sees the registry closing and wakes the shutdown's wait under the mutex, or
  // it comes before the closing in the single order of these operations, and so before the
  // shutdown's first look at the count.
  if (alongside_.fetch_sub(1) == 1 && closing_seen_.load()) {
    std::lock_guard lock(mutex_);
    drained_.notify_all();
  }
}

bool TaskRegistry::wait_drained() {
  std::unique_lock lock(mutex_);
  const auto drained = [&] { return live_.empty() && alongside_.load() == 0; };
  if (drained()) return false;
  drained_.wait(lock, drained);
  return true;
}

std::size_t TaskRegistry::live() const {
  std::lock_guard lock(mutex_);
  return live_.size();
}

namespace {

// The task's completion handler. It is also destroyed unrun when the io_context goes away with
// the task never started (spawned after the shutdown): then it still lets go of the strand.
// It names the task's cancellation slot itself: co_spawn then installs a forwarding handler
// without an executor in the slot (the abort is emitted on the task's strand already), whereas
// a bind_cancellation_slot wrapper would leave a copy of the strand in the control block.
class TaskFinisher {
 public:
  using cancellation_slot_type = asio::cancellation_slot;

  TaskFinisher(std::shared_ptr<TaskControl> control, TaskRegistry* registry)
      : control_(std::move(control)), registry_(registry) {}
  TaskFinisher(TaskFinisher&&) noexcept = default;
  TaskFinisher& operator=(TaskFinisher&&) noexcept = default;
  ~TaskFinisher() {
    if (control_) control_->release_executor();
  }

  cancellation_slot_type get_cancellation_slot() const noexcept {
    return control_ ? control_->slot() : cancellation_slot_type();
  }

  void operator()(std::exception_ptr) {
    auto control = std::move(control_);
    control->mark_finished();
    registry_->remove(control.get());
  }

 private:
  std::shared_ptr<TaskControl> control_;
  TaskRegistry* registry_;
};

}  // namespace

std::shared_ptr<TaskControl> launch_task(const asio::any_io_executor& executor, TaskLocals locals,
                                         asio::awaitable<void> body) {
  return launch_task(executor, locals == TaskLocals::Inherited ? inheritable_context() : nullptr, std::move(body));
}

std::shared_ptr<TaskControl> launch_task(const asio::any_io_executor& executor,
                                         std::shared_ptr<const TaskContext> context, asio::awaitable<void> body) {
  TaskExecutor task_executor = fresh_task_executor(executor, std::move(context));
  auto control = std::make_shared<TaskControl>(task_executor);
  auto& registry = asio::use_service<TaskRegistry>(asio::query(task_executor, asio::execution::context));
  const bool closing = registry.add(control);
  asio::co_spawn(asio::any_io_executor(std::move(task_executor)), std::move(body), TaskFinisher(control, &registry));
  control->launched();
  if (closing) control->abort();
  return control;
}

asio::any_io_executor runtime_executor(Runtime& runtime) { return runtime.executor(); }

bool is_cancellation(const std::exception_ptr& failure, const asio::cancellation_state& state) {
  if (state.cancelled() == asio::cancellation_type::none) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace detail
}  // namespace scrivanta::runtime
