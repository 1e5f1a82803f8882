#pragma once
// Work a task runs alongside itself, on its own strand: a connection's requests, most of which
// finish without ever waiting.
//
//   runtime::AlongsideHandle handle =
//       runtime::spawn_alongside(co_await this_coro::executor, serve(request), context);
//   ...
//   handle.abort();   // before the task that started it ends
//
// The operation starts inside the call and runs up to its first suspension there, so one that
// never waits has run to its end when spawn_alongside returns, and its handle reports it finished
// already (no clean-up is left for the strand to run); one that waits goes on, on the same strand
// (it never runs at the same time as its starter), with exactly the task-local values of the
// given context in every step. It has no strand, task record or result channel of its own: it reports what it
// did itself, and its starter holds its handle.
//
// Abort is cooperative, as a task's: the operation's current wait ends with operation_aborted at
// its next suspension point, and every later wait fails at once. The abort is posted to the
// strand, so it never runs inside the caller's own step. The starter aborts every operation it
// started and has not seen end before it ends itself; the runtime's shutdown, which aborts tasks,
// waits for these operations too.
#include "scrivanta/runtime/task_executor.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>

namespace scrivanta::runtime {

namespace detail {
class AlongsideControl;
}

// Used on the strand of the operation only.
class AlongsideHandle {
 public:
  AlongsideHandle() = default;
  explicit AlongsideHandle(std::shared_ptr<detail::AlongsideControl> control) : control_(std::move(control)) {}

  // Nothing once the operation has ended.
  void abort() const;
  bool is_finished() const noexcept;

 private:
  std::shared_ptr<detail::AlongsideControl> control_;
};

// `executor` is the executor of the calling task (its strand runs the operation); from outside
// every task the operation gets a strand of its own and starts when that strand runs it.
// `context` holds the task-local values the operation starts with (none when null); select
// claims in it are left out (the operation belongs to no select).
AlongsideHandle spawn_alongside(const asio::any_io_executor& executor, asio::awaitable<void> op,
                                std::shared_ptr<const detail::TaskContext> context);

}  // namespace scrivanta::runtime
