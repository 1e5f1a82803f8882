#pragma once
// The multi-thread runtime: one event loop (an io_context) per worker thread, plus a blocking
// pool for work that must not hold a worker (file writes, clean-up).
//
// Network transfers have a pool of their own (`BlockingPool::Network`): a transfer may wait half
// a minute on a server that never answers, and however many wait so, the file reads and writes
// of the general pool go on.
//
// A task runs on the loop it was spawned on, and everything it starts from there (tasks spawned
// on its executor, timers, sockets) stays on that loop, so that the work of one connection is
// read, handled and answered on one thread without waking another. Work is spread over the
// loops when it is started from outside them: executor() from a thread that is not one of the
// workers, and next_executor() always, take the loops in turn. Nothing but the thread differs:
// a task on one loop awaits, aborts and hands values to tasks on the others as before, since
// every completion goes to the executor of the task that waits. A loop's thread starts when the
// loop's executor is first handed out, so loops nothing was ever given to cost no thread.
//
//   Runtime runtime({.worker_threads = 4});
//   auto r = runtime.block_on(service_main());           // from main() or a test, never a worker
//   co_await spawn_blocking([&] { return write_file(); });  // from a task: await a blocking call
//   runtime.post_blocking([] { prune_logs(); });         // fire and forget
//   co_await spawn_blocking([&] { return transfer(); }, BlockingPool::Network);
//
// A loop may be told to look for its next handler a little while before it sleeps
// (`poll_before_sleep`): it does so only after a sleep shorter than that, as while a peer calls
// back-to-back, so that each call finds the loop's thread awake instead of paying for the
// wake-up of an idle CPU. A loop woken less often (an idle process, timers, device reports at
// thousands a second) sleeps as soon as it has nothing to run.
//
// Shutting down (explicitly, or by destroying the runtime) aborts every task spawned on it and
// waits for them to end, lets the blocking pool finish its queued jobs, then stops the workers.
// Every wait inside a task must therefore be abortable: all of this library's are, as are
// asio's timers, sockets and signal sets.
#include "scrivanta/runtime/oneshot.hpp"
#include "scrivanta/runtime/task.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace scrivanta::runtime {

struct RuntimeOptions {
  std::size_t worker_threads = 0;    // 0: one per CPU the process may run on (at least 2)
  std::size_t blocking_threads = 4;  // at least 1
  std::size_t network_threads = 32;  // at least 1
  // Zero: a loop sleeps as soon as it has nothing to run.
  std::chrono::microseconds poll_before_sleep{0};
  // Asked each time a loop would start polling, from the loop's thread; null: always yes.
  bool (*poll_while)() noexcept = nullptr;
};

// The CPUs the calling thread may run on: its affinity, which taskset or a cgroup's cpuset makes
// fewer than the machine has; the machine's hardware threads where that cannot be read. At least 1.
std::size_t usable_cpus() noexcept;

// Which of the runtime's pools of threads a blocking call runs on.
enum class BlockingPool {
  General,  // file reads and writes, clean-up
  Network,  // transfers that wait on a peer
};

namespace detail {
template <typename R>
using BlockingOutcome = std::variant<std::conditional_t<std::is_void_v<R>, std::monostate, R>, std::exception_ptr>;

template <typename T>
asio::awaitable<void> fulfil(asio::awaitable<T> op,
                             std::shared_ptr<std::promise<std::expected<T, TaskError>>> promise) {
  struct Unanswered {
    std::shared_ptr<std::promise<std::expected<T, TaskError>>> promise;
    bool answered = false;
    ~Unanswered() {
      if (!answered) promise->set_value(std::unexpected(TaskError{TaskErrorKind::Cancelled, nullptr}));
    }
  } guard{promise};
  auto outcome = co_await run_capturing(std::move(op));
  guard.answered = true;
  promise->set_value(std::move(outcome));
}
}  // namespace detail

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The runtime whose worker or blocking thread is calling, or null.
  static Runtime* current() noexcept;

  // The loop of the calling worker thread; from any other thread the next loop in turn.
  asio::any_io_executor executor() const;
  // The next loop in turn, whoever calls: for work that should not land on the caller's loop,
  // such as a new connection taken by an accept loop.
  asio::any_io_executor next_executor() const;
  // One loop per worker thread.
  std::size_t worker_threads() const noexcept;

  // Aborts every task, waits for them, drains the blocking pool and stops the workers.
  // Idempotent. Must not be called from one of the runtime's own threads.
  void shutdown();

  // Runs `job` on the blocking pool; nobody waits for it.
  void post_blocking(std::move_only_function<void()> job, BlockingPool pool = BlockingPool::General);

  // Runs `function` on the blocking pool and waits for its result (or rethrows its
  // exception). Aborting the waiter does not stop the call; its result is then discarded.
  template <typename F>
  asio::awaitable<std::invoke_result_t<F&>> blocking(F function, BlockingPool pool = BlockingPool::General);

  // Runs `op` as a task and blocks the calling thread until it ends.
  template <typename T>
  std::expected<T, TaskError> block_on(asio::awaitable<T> op) {
    auto promise = std::make_shared<std::promise<std::expected<T, TaskError>>>();
    auto future = promise->get_future();
    std::move(spawn(executor(), detail::fulfil(std::move(op), std::move(promise)))).detach();
    return future.get();
  }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

template <typename F>
asio::awaitable<std::invoke_result_t<F&>> Runtime::blocking(F function, BlockingPool pool) {
  using R = std::invoke_result_t<F&>;
  using Outcome = detail::BlockingOutcome<R>;
  auto [sender, receiver] = make_oneshot<Outcome>();
  post_blocking(
      [function = std::move(function), sender = std::move(sender)]() mutable {
        Outcome outcome;
        try {
          if constexpr (std::is_void_v<R>) {
            function();
            outcome.template emplace<0>();
          } else {
            outcome.template emplace<0>(function());
          }
        } catch (...) {
          outcome.template emplace<1>(std::current_exception());
        }
        (void)sender.send(std::move(outcome));
      },
      pool);
  auto answer = co_await receiver.receive();
  if (!answer) throw std::runtime_error("the blocking pool dropped the call unfinished");
  if (answer->index() == 1) std::rethrow_exception(std::get<1>(*answer));
  if constexpr (!std::is_void_v<R>) co_return std::move(std::get<0>(*answer));
}

// The next loop of the runtime whose thread is calling (Runtime::next_executor); `fallback`
// on a thread of no runtime.
asio::any_io_executor next_loop_executor(const asio::any_io_executor& fallback);

// Runtime::current()->blocking(f); throws std::logic_error outside the runtime.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(F function, BlockingPool pool = BlockingPool::General) {
  Runtime* runtime = Runtime::current();
  if (!runtime) throw std::logic_error("spawn_blocking called outside the runtime");
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    co_await runtime->blocking(std::move(function), pool);
  } else {
    co_return co_await runtime->blocking(std::move(function), pool);
  }
}

}  // namespace scrivanta::runtime
