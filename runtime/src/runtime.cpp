#include "scrivanta/runtime/runtime.hpp"

#include "scrivanta/runtime/detail/task_registry.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace scrivanta::runtime {

namespace {
thread_local Runtime* tl_runtime = nullptr;

// A fixed set of threads taking jobs in order. Shutting down lets them finish every job
// already queued, since those are file writes and clean-up that must not be lost.
class BlockingPool {
 public:
  BlockingPool(Runtime* runtime, std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) {
      threads_.emplace_back([this, runtime] {
        tl_runtime = runtime;
        run();
      });
    }
  }

  void post(std::move_only_function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      if (!stopping_) {
        jobs_.push_back(std::move(job));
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
        ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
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

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::move_only_function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

struct Runtime::Impl {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> workers;
  std::optional<BlockingPool> blocking;
  std::mutex shutdown_mutex;
  bool stopped = false;
};

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>()) {
  std::size_t workers = options.worker_threads;
  if (workers == 0) workers = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  impl_->work.emplace(impl_->io.get_executor());
  impl_->blocking.emplace(this, std::max<std::size_t>(1, options.blocking_threads));
  for (std::size_t i = 0; i < workers; ++i) {
    impl_->workers.emplace_back([this] {
      tl_runtime = this;
      for (;;) {
        try {
          impl_->io.run();
          return;
        } catch (const std::exception& e) {
          fmt::print(stderr, "runtime handler ended by an exception: {}\n", e.what());
        } catch (...) {
          fmt::print(stderr, "runtime handler ended by an unknown exception\n");
        }
      }
    });
  }
}

Runtime::~Runtime() { shutdown(); }

Runtime* Runtime::current() noexcept { return tl_runtime; }

asio::any_io_executor Runtime::executor() const { return impl_->io.get_executor(); }

asio::io_context& Runtime::io_context() noexcept { return impl_->io; }

std::size_t Runtime::worker_threads() const noexcept { return impl_->workers.size(); }

void Runtime::post_blocking(std::move_only_function<void()> job) { impl_->blocking->post(std::move(job)); }

void Runtime::shutdown() {
  if (tl_runtime == this) throw std::logic_error("Runtime::shutdown called from the runtime's own thread");
  std::lock_guard lock(impl_->shutdown_mutex);
  if (impl_->stopped) return;
  impl_->stopped = true;
  asio::use_service<detail::TaskRegistry>(impl_->io).abort_all_and_wait();
  impl_->blocking->stop_and_join();
  impl_->work.reset();
  impl_->io.stop();
  for (auto& worker : impl_->workers) {
    if (worker.joinable()) worker.join();
  }
}

}  // namespace scrivanta::runtime
