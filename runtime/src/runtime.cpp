#include "scrivanta/runtime/runtime.hpp"

#include "scrivanta/runtime/detail/task_registry.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <fmt/format.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace scrivanta::runtime {

namespace {
thread_local Runtime* tl_runtime = nullptr;

// Up to a fixed number of threads taking jobs in order. A thread starts only when a job finds no
// idle one, so a process that blocks on nothing (or on one thing at a time) does not pay for the
// others' stacks and start-up. Shutting down lets them finish every job already queued, since
// those are file writes and clean-up that must not be lost.
class ThreadPool {
 public:
  ThreadPool(Runtime* runtime, std::size_t threads) : runtime_(runtime), limit_(threads) { threads_.reserve(limit_); }

  void post(std::move_only_function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      if (!stopping_) {
        jobs_.push_back(std::move(job));
        // Each idle thread takes one of the queued jobs; a job beyond those gets a thread of its
        // own while the pool has room, as a pool started in full would have given it.
        if (jobs_.size() > idle_ && threads_.size() < limit_) {
          try {
            threads_.emplace_back([this] {
              tl_runtime = runtime_;
              run();
            });
            return;
          } catch (const std::system_error&) {
            // No thread to spare: the threads already running take the job in turn; with none
            // at all the job cannot run, and the caller hears so.
            if (threads_.empty()) {
              jobs_.pop_back();
              throw;
            }
          }
        }
        ready_.notify_one();
        return;
      }
    }
    // Shut down already: the job is dropped (outside the lock, its captures may be heavy).
  }

  void stop_and_join() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    // No thread is added once stopping_ is set, so the vector is read here without the lock.
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  void run() {
    for (;;) {
      std::move_only_function<void()> job;
      {
        std::unique_lock lock(mutex_);
        if (jobs_.empty() && !stopping_) {
          ++idle_;
          ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
          --idle_;
        }
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      try {
        job();
      } catch (const std::exception& e) {
        fmt::print(stderr, "blocking job ended by an exception: {}\n", e.what());
      } catch (...) {
        fmt::print(stderr, "blocking job ended by an unknown exception\n");
      }
    }
  }

  Runtime* const runtime_;
  const std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::size_t idle_ = 0;  // threads waiting for a job
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

namespace {

// One worker's event loop. Its io_context is told that one thread runs it, which lets asio keep
// what a handler posts to its own loop in the thread's private queue; other threads still post
// to it safely.
struct Loop {
  // Exposes the shutdown that destroys what the loop still has queued, so that every loop can
  // drop its handlers while the others still stand (a queued handler may hold a strand of
  // another loop, whose service must outlive it).
  struct Context : asio::io_context {
    Context() : asio::io_context(1) {}
    using asio::execution_context::shutdown;
  };

  Context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  // Set once the thread runs the loop; the thread is written under the runtime's start mutex.
  std::atomic<bool> running{false};
  std::thread thread;
};

thread_local Loop* tl_loop = nullptr;

}  // namespace

struct Runtime::Impl {
  Runtime* owner = nullptr;
  std::vector<std::unique_ptr<Loop>> loops;
  mutable std::atomic<std::size_t> next{0};
  std::optional<ThreadPool> blocking;
  std::optional<ThreadPool> network;
  std::mutex shutdown_mutex;
  bool stopped = false;
  // Guards every loop's thread and `no_more_threads`, set once the loops are being stopped.
  mutable std::mutex start_mutex;
  mutable bool no_more_threads = false;
  std::chrono::microseconds poll_before_sleep{0};
  bool (*poll_while)() noexcept = nullptr;

  // The next loop in turn, its thread started if this is the first executor it hands out.
  Loop& next_loop() const { return running(*loops[next.fetch_add(1, std::memory_order_relaxed) % loops.size()]); }

  // A loop only gets its thread once something can be queued on it, and everything queued on a
  // loop comes through an executor the runtime handed out. So a process with little to do (a
  // service before its first clients) runs one thread, not one per core, and a loop whose thread
  // cannot be made lends out a loop that runs instead.
  Loop& running(Loop& loop) const {
    if (loop.running.load(std::memory_order_acquire)) return loop;
    std::lock_guard lock(start_mutex);
    if (loop.running.load(std::memory_order_relaxed) || no_more_threads) return loop;
    try {
      loop.thread = std::thread([this, raw = &loop] { run_loop(*raw); });
    } catch (const std::system_error&) {
      for (auto& other : loops) {
        if (other->running.load(std::memory_order_relaxed)) return *other;
      }
      throw;  // no loop runs at all: the runtime cannot work
    }
    loop.running.store(true, std::memory_order_release);
    return loop;
  }

  void run_loop(Loop& loop) const {
    tl_runtime = owner;
    tl_loop = &loop;
    for (;;) {
      try {
        if (poll_before_sleep.count() > 0) {
          run_polling(loop);
        } else {
          loop.io.run();
        }
        return;
      } catch (const std::exception& e) {
        fmt::print(stderr, "runtime handler ended by an exception: {}\n", e.what());
      } catch (...) {
        fmt::print(stderr, "runtime handler ended by an unknown exception\n");
      }
    }
  }

  // Runs the loop like run(), except that a loop that slept for less than `poll_before_sleep`
  // (its next event came that soon, as a peer's next call does) keeps looking for ready handlers
  // and readiness events, without waiting in the kernel, until that long passes with nothing to
  // run. Only a short sleep starts the polling: handlers that were ready at once (the writes of a
  // round of notifications, say) say nothing about when the next event comes. `poll_while` may
  // forbid it. Each round gives the CPU to whatever else is runnable on it, so that a peer woken
  // on this CPU runs at once; a round that took far longer than a round takes means that the
  // thread lost its CPU to another one, and the polling then ends at once, since a thread waiting
  // its turn behind others is later to its next event than one sleeping in the kernel, which that
  // event wakes.
  void run_polling(Loop& loop) const {
    using Clock = std::chrono::steady_clock;
    constexpr auto kLostTheCpu = std::chrono::microseconds{10};
    const auto window = std::chrono::duration_cast<Clock::duration>(poll_before_sleep);
    bool polling = false;
    for (;;) {
      if (polling) {
        polling = false;
        auto round = Clock::now();
        auto until = round + window;
        for (;;) {
          if (loop.io.poll() > 0) {
            round = Clock::now();
            until = round + window;
            continue;
          }
          if (loop.io.stopped()) return;
          ::sched_yield();
          const auto now = Clock::now();
          if (now >= until || now - round > kLostTheCpu) break;
          round = now;
        }
      }
      if (loop.io.poll_one() > 0) continue;
      if (loop.io.stopped()) return;
      const auto asleep = Clock::now();
      if (loop.io.run_one() == 0) return;
      polling = Clock::now() - asleep < window && (!poll_while || poll_while());
    }
  }
};

std::size_t usable_cpus() noexcept {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
    return static_cast<std::size_t>(CPU_COUNT(&allowed));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// The loops: one io_context per worker thread, each run by its own thread only. A task stays on
// the loop it was spawned on (a task's executor is a strand over its loop's io_context, and so
// is every executor it hands on), so a connection's reads, its requests' handlers and its
// writes run on one thread, and a call costs the one wake-up of its readiness event. The accept
// loops hand each new connection to the next loop in turn, which spreads the connections (and
// so the load) over every core; work started from outside the loops (main, the blocking pool,
// other threads) is spread the same way. The task registry is a service of each io_context; the
// shutdown closes every registry before it waits for any, so a task that spawns onto another
// loop while the runtime stops is aborted at once, wherever it lands.
Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>()) {
  std::size_t workers = options.worker_threads;
  // More loops than the CPUs the process may use only make them take turns, and each loop that
  // polls before it sleeps then spins on a CPU another needs.
  if (workers == 0) workers = std::max<std::size_t>(2, usable_cpus());
  impl_->loops.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) impl_->loops.push_back(std::make_unique<Loop>());
  impl_->blocking.emplace(this, std::max<std::size_t>(1, options.blocking_threads));
  impl_->network.emplace(this, std::max<std::size_t>(1, options.network_threads));
  impl_->owner = this;
  impl_->poll_before_sleep = std::max(options.poll_before_sleep, std::chrono::microseconds{0});
  impl_->poll_while = options.poll_while;
  // The first loop runs from the start, so that a runtime that cannot make a thread says so here.
  impl_->running(*impl_->loops.front());
}

Runtime::~Runtime() { shutdown(); }

Runtime* Runtime::current() noexcept { return tl_runtime; }

asio::any_io_executor Runtime::executor() const {
  if (tl_runtime == this && tl_loop) return tl_loop->io.get_executor();
  return impl_->next_loop().io.get_executor();
}

asio::any_io_executor Runtime::next_executor() const { return impl_->next_loop().io.get_executor(); }

std::size_t Runtime::worker_threads() const noexcept { return impl_->loops.size(); }

void Runtime::post_blocking(std::move_only_function<void()> job, BlockingPool pool) {
  (pool == BlockingPool::Network ? impl_->network : impl_->blocking)->post(std::move(job));
}

void Runtime::shutdown() {
  if (tl_runtime == this) throw std::logic_error("Runtime::shutdown called from the runtime's own thread");
  std::lock_guard lock(impl_->shutdown_mutex);
  if (impl_->stopped) return;
  impl_->stopped = true;
  for (auto& loop : impl_->loops) asio::use_service<detail::TaskRegistry>(loop->io).close_and_abort_all();
  // Until every loop is empty at once: a task still ending on one loop may have spawned onto a
  // loop already waited for (aborted at once there, it ends too).
  for (bool waited = true; waited;) {
    waited = false;
    for (auto& loop : impl_->loops) waited = asio::use_service<detail::TaskRegistry>(loop->io).wait_drained() || waited;
  }
  impl_->blocking->stop_and_join();
  impl_->network->stop_and_join();
  {
    // From here on an executor handed out no longer starts a loop: nothing would stop it.
    std::lock_guard start(impl_->start_mutex);
    impl_->no_more_threads = true;
  }
  for (auto& loop : impl_->loops) {
    loop->work.reset();
    loop->io.stop();
  }
  for (auto& loop : impl_->loops) {
    if (loop->thread.joinable()) loop->thread.join();
  }
  for (auto& loop : impl_->loops) loop->io.shutdown();
}

asio::any_io_executor next_loop_executor(const asio::any_io_executor& fallback) {
  if (Runtime* runtime = Runtime::current()) return runtime->next_executor();
  return fallback;
}

}  // namespace scrivanta::runtime
