#pragma once
// Operation trace scopes: a task-local "current trace id" bound around an asynchronous
// operation, and tasks that start with their starter's trace id and logging span.
//
//   co_await trace::in_trace_scope(trace::make_trace_id(id), handle(request));
//   trace::TraceId id = trace::current_trace_id();         // null outside every scope
//   auto task = trace::spawn_traced(keymap_transaction());  // keeps the id and the span
//   auto r = co_await trace::spawn_traced_and_wait(draft_read());
//   trace::log(LogLevel::Debug, target, "device op failed", {{"op", "ping"}});
//
// The id travels with the task, not with the thread: the runtime's executor installs it in the
// running thread only for the duration of one resumption, so a task resumed on another worker
// still reads its own id, and two tasks on one worker never read each other's. Tasks started by
// plain runtime spawning start with no id and no span.
//
// A logging span is a name with fields (the dispatcher's "ipc" span carries `method` and
// `trace_id`); trace::log appends the fields of the current spans and the current trace id to
// every event it writes, so the lines of a started operation carry its starter's span.

#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/select.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/runtime/task_local.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace scrivanta::device_driver::trace {

namespace asio = boost::asio;

// Immutable shared text: capturing or passing it never copies the characters.
using TraceId = std::shared_ptr<const std::string>;

struct LogSpan {
  std::string name;
  std::vector<platform::LogField> fields;
  std::shared_ptr<const LogSpan> parent;  // the span that was current when this one was opened
};
using SpanHandle = std::shared_ptr<const LogSpan>;

inline const runtime::TaskLocal<std::string> CURRENT_TRACE_ID;
inline const runtime::TaskLocal<LogSpan> CURRENT_SPAN;

TraceId make_trace_id(std::string text);
// A fresh id: a random version-4 UUID as 32 lower-case hexadecimal digits.
TraceId fresh_trace_id();

// The id of the innermost enclosing scope; null outside every scope.
inline TraceId current_trace_id() noexcept { return CURRENT_TRACE_ID.get(); }
inline SpanHandle current_span() noexcept { return CURRENT_SPAN.get(); }

// Runs `op` so that current_trace_id() answers `id` in every step of it, its clean-up included.
template <typename R>
asio::awaitable<R> in_trace_scope(TraceId id, asio::awaitable<R> op) {
  return CURRENT_TRACE_ID.scope(std::move(id), std::move(op));
}

// A span named `name` with `fields`, nested in the current span.
SpanHandle make_span(std::string name, std::vector<platform::LogField> fields);

// Runs `op` inside the span: it is current in every step of `op`.
template <typename R>
asio::awaitable<R> in_span(SpanHandle span, asio::awaitable<R> op) {
  return CURRENT_SPAN.scope(std::move(span), std::move(op));
}

// Runs `op` inside the span with a deadline, as timeout_at(clock, deadline, in_span(span, op))
// does, but with one child for the span and the deadline's race.
template <typename R>
asio::awaitable<std::expected<R, runtime::TimedOut>> in_span_until(SpanHandle span, runtime::Clock& clock,
                                                                   runtime::Clock::time_point deadline,
                                                                   asio::awaitable<R> op) {
  return CURRENT_SPAN.scope_until(std::move(span), clock, deadline, std::move(op));
}

namespace detail {
template <typename R>
asio::awaitable<R> traced_body(TraceId id, SpanHandle span, asio::awaitable<R> op) {
  if (span) op = in_span(std::move(span), std::move(op));
  if (id) op = in_trace_scope(std::move(id), std::move(op));
  return op;
}
}  // namespace detail

// Starts `op` as a task of its own on `executor`, with the caller's trace id and span. The
// handle yields the result, or the task's failure; dropping it does not stop the task.
template <typename R>
runtime::Task<R> spawn_traced(const asio::any_io_executor& executor, asio::awaitable<R> op) {
  return runtime::spawn(executor, detail::traced_body(current_trace_id(), current_span(), std::move(op)));
}

// The same on the runtime that runs the caller; a call from outside the runtime is a
// programming error (std::logic_error).
template <typename R>
runtime::Task<R> spawn_traced(asio::awaitable<R> op) {
  runtime::Runtime* rt = runtime::Runtime::current();
  if (!rt) throw std::logic_error("spawn_traced called outside the runtime");
  return spawn_traced(rt->executor(), std::move(op));
}

// Starts `op` as above and waits for it: its result, or its failure rethrown unchanged. A task
// cancelled by the runtime's shutdown leaves the waiter waiting until it is discarded too.
template <typename R>
asio::awaitable<R> spawn_traced_and_wait(asio::awaitable<R> op) {
  auto task = spawn_traced(std::move(op));
  auto outcome = co_await task.join();
  if (!outcome) {
    if (outcome.error().kind == runtime::TaskErrorKind::Failed) outcome.error().rethrow();
    co_await runtime::never();
    outcome.error().rethrow();
  }
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome);
}

// Logs through the platform's log sink with the fields of the current spans (innermost first,
// a name given twice only once) and `trace_id` when a scope is current and no field carries it.
void log(platform::LogLevel level, std::string_view target, std::string_view message,
         std::initializer_list<platform::LogField> fields = {});
// The same for a line that records a change to what the user stored (platform::log_stored_change).
void log_stored_change(platform::LogLevel level, std::string_view target, std::string_view message,
                       std::initializer_list<platform::LogField> fields = {});

}  // namespace scrivanta::device_driver::trace
