#include "scrivanta/runtime/task.hpp"

#include "scrivanta/runtime/detail/locals.hpp"
#include "scrivanta/runtime/detail/task_registry.hpp"
#include "scrivanta/runtime/runtime.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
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
  } catch (...) {
  }
  return "task failed: unknown exception";
}

void TaskError::rethrow() const {
  if (kind == TaskErrorKind::Failed && failure) std::rethrow_exception(failure);
  detail::throw_aborted();
}

namespace detail {

void TaskControl::abort() {
  if (aborted_.exchange(true, std::memory_order_acq_rel)) return;
  // The signal is emitted on the task's strand, where the task itself installs and clears the
  // handlers of its waits, so an abort never races with the task's own steps.
  asio::post(executor_.strand(), [self = shared_from_this()] {
    if (!self->finished_on_strand_) self->signal_.emit(asio::cancellation_type::terminal);
  });
}

void TaskControl::mark_finished() noexcept {
  finished_on_strand_ = true;
  finished_.store(true, std::memory_order_release);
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
  if (live_.empty()) drained_.notify_all();
}

void TaskRegistry::abort_all_and_wait() {
  std::unique_lock lock(mutex_);
  closing_ = true;
  for (auto& [key, weak] : live_) {
    if (auto control = weak.lock()) control->abort();
  }
  drained_.wait(lock, [&] { return live_.empty(); });
}

std::size_t TaskRegistry::live() const {
  std::lock_guard lock(mutex_);
  return live_.size();
}

std::shared_ptr<TaskControl> launch_task(const asio::any_io_executor& executor, TaskLocals locals,
                                         asio::awaitable<void> body) {
  auto context = locals == TaskLocals::Inherited ? inheritable_context() : nullptr;
  auto control = std::make_shared<TaskControl>(fresh_task_executor(executor, std::move(context)));
  auto& registry = asio::use_service<TaskRegistry>(
      asio::query(control->executor(), asio::execution::context));
  const bool closing = registry.add(control);
  asio::co_spawn(asio::any_io_executor(control->executor()), std::move(body),
                 asio::bind_cancellation_slot(
                     control->slot(), [control, &registry](std::exception_ptr) {
                       control->mark_finished();
                       registry.remove(control.get());
                     }));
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
