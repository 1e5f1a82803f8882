#pragma once
// Task-local values: a value bound around an asynchronous operation, readable in every step of
// it, on whichever worker thread the step runs, and invisible to every other task.
//
//   inline const TaskLocal<std::string> trace_id;
//   co_await trace_id.scope(std::make_shared<const std::string>(id), handle(request));
//   std::shared_ptr<const std::string> id = trace_id.get();   // null outside every scope
//
// The value lives in the executor the operation runs on (see TaskExecutor), not in a bare
// thread_local: the executor installs it in the running thread around each step and removes it
// afterwards. Scopes nest (the inner value shadows the outer one until the inner operation
// ends); a task spawned with TaskLocals::Inherited starts with the spawner's values, a task
// spawned with a TaskLocalValues set with exactly those values, any other task with none:
//
//   spawn(executor, handle(request), TaskLocalValues().bind(trace_id, id).bind(span, request_span));
//
// The operation's clean-up (its frame's destruction at the end) also runs with
// the value in place.
//
// Abort: aborting the task aborts the operation inside the scope; the value is gone with it.
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/detail/locals.hpp"
#include "scrivanta/runtime/task.hpp"

#include <boost/asio/awaitable.hpp>

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <utility>

namespace scrivanta::runtime {

template <typename T>
class TaskLocal {
 public:
  TaskLocal() = default;
  TaskLocal(const TaskLocal&) = delete;
  TaskLocal& operator=(const TaskLocal&) = delete;

  // The value of the innermost enclosing scope, or null. Costs one reference-count increment.
  std::shared_ptr<const T> get() const noexcept { return std::static_pointer_cast<const T>(detail::find_local(this)); }

  // Runs `op` with this key bound to `value` for every step of it.
  template <typename R>
  asio::awaitable<R> scope(std::shared_ptr<const T> value, asio::awaitable<R> op) const {
    return detail::with_local<R>(detail::RaceLocal{this, std::shared_ptr<const void>(std::move(value))}, std::move(op));
  }

  // timeout_at(clock, deadline, scope(value, op)) in one child instead of two: the deadline's
  // race runs `op` with the value bound, under the same rules as timeout_at().
  template <typename R>
  asio::awaitable<std::expected<R, TimedOut>> scope_until(std::shared_ptr<const T> value, Clock& clock,
                                                          Clock::time_point deadline, asio::awaitable<R> op,
                                                          detail::WaitOrigin origin = detail::wait_origin()) const {
    return timeout_at(clock, deadline, std::move(op), std::move(origin),
                      detail::RaceLocal{this, std::shared_ptr<const void>(std::move(value))});
  }
};

// The task-local values a new task starts with, whatever the spawner has bound. Binding a key
// twice keeps the later value.
class TaskLocalValues {
 public:
  template <typename T>
  TaskLocalValues& bind(const TaskLocal<T>& key, std::shared_ptr<const T> value) & {
    locals_ = std::make_shared<const detail::LocalNode>(detail::LocalNode{&key, std::move(value), std::move(locals_)});
    return *this;
  }
  template <typename T>
  TaskLocalValues&& bind(const TaskLocal<T>& key, std::shared_ptr<const T> value) && {
    return std::move(bind(key, std::move(value)));
  }

 private:
  template <typename R>
  friend Task<R> spawn(const asio::any_io_executor& executor, asio::awaitable<R> op, TaskLocalValues values);

  std::shared_ptr<const detail::LocalNode> locals_;
};

// Spawns `op` as a task that starts with exactly `values` bound.
template <typename T>
Task<T> spawn(const asio::any_io_executor& executor, asio::awaitable<T> op, TaskLocalValues values) {
  auto context = std::make_shared<detail::TaskContext>();
  context->locals = std::move(values.locals_);
  auto [sender, receiver] = make_oneshot<std::expected<T, TaskError>>();
  auto control = detail::launch_task(executor, std::shared_ptr<const detail::TaskContext>(std::move(context)),
                                     detail::task_body<T>(std::move(op), std::move(sender)));
  return Task<T>(std::move(control), std::move(receiver));
}

}  // namespace scrivanta::runtime
