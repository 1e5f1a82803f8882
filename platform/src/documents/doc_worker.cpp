// The worker behind every StoredDocument: one job at a time (write the newest dirty value, else
// read the file for the readers queued so far), on the runtime's blocking pool, ending by itself
// when nothing is left to do.

#include <algorithm>

#include "scrivanta/platform/documents/document.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::platform::persistence {

namespace {

constexpr std::string_view kTarget = "scrivanta_platform::persistence::document";

SharedError engine_error(const std::filesystem::path& path, const char* message) {
  return std::make_shared<const MigrationError>(
      MigrationError::Io{path, SystemError(IoError::custom(IoErrorKind::Other, message))});
}

PersistenceStatus failed(SharedError error) { return PersistenceStatus(PersistenceStatus::Failed{std::move(error)}); }

// Takes the pending save by value, so its receiver lives in this coroutine for as long as the
// watch runs. The recovery runs only after a failed outcome and may be empty.
asio::awaitable<void> watch_pending(PendingSave pending, std::function<asio::awaitable<void>()> recovery) {
  const std::filesystem::path path = pending.path();
  auto outcome = co_await pending.wait();
  if (outcome) co_return;
  log_event(LogLevel::Warn, kTarget,
            "a stored document's write failed after its save was answered; announcing what the store holds",
            {{"path", path_text(path)}, {"error", outcome.error().display()}});
  if (recovery) co_await recovery();
}

}  // namespace

SharedError worker_ended_error(const std::filesystem::path& path) {
  return engine_error(path, "the document's worker ended without an answer");
}

SharedError panicked_error(const std::filesystem::path& path) {
  return engine_error(path, "the document's reader or writer panicked");
}

// ---- PendingSave

asio::awaitable<std::expected<void, PersistenceStatus>> PendingSave::wait() {
  // No receiver means nothing is left to wait for, so this succeeds at once. The receiver is
  // dropped after one answer, so a second wait takes this path too, whatever the first one
  // returned.
  if (!receiver_) co_return std::expected<void, PersistenceStatus>();
  auto answer = co_await receiver_->receive();
  receiver_.reset();
  if (!answer) co_return std::unexpected(failed(worker_ended_error(path_)));
  if (!*answer) co_return std::unexpected(failed(answer->error()));
  co_return std::expected<void, PersistenceStatus>();
}

void PendingSave::follow(std::function<asio::awaitable<void>()> recovery) {
  if (auto task = watch(std::move(recovery))) std::move(*task).detach();
}

// Moves this save into a task on the current runtime. Without a runtime nothing is moved, so the
// save can still be waited on here.
std::optional<runtime::Task<void>> PendingSave::watch(std::function<asio::awaitable<void>()> recovery) {
  if (!receiver_) return std::nullopt;
  runtime::Runtime* rt = runtime::Runtime::current();
  if (!rt) {
    log_event(LogLevel::Warn, kTarget, "a pending save can't be followed outside a runtime",
              {{"path", path_text(path_)}});
    return std::nullopt;
  }
  return runtime::spawn(*rt, watch_pending(std::move(*this), std::move(recovery)));
}

namespace detail {

// ---- bookkeeping

std::uint64_t DocumentCore::generation() const {
  std::lock_guard lock(state_mutex_);
  return generation_;
}

bool DocumentCore::worker_running() const {
  std::lock_guard lock(state_mutex_);
  return worker_running_;
}

// Makes value the newest one and registers its waiter under the same lock. Only the newest value
// is kept: if 5 is queued and 6 arrives before the worker takes it, 5 is never written, and a
// finished write of 6 answers both waiters.
AnswerReceiver DocumentCore::submit(ErasedValue value) {
  auto [sender, receiver] = runtime::make_oneshot<WriteAnswer>();
  ErasedValue replaced;  // released outside the lock
  bool was_running = false;
  {
    std::lock_guard lock(state_mutex_);
    const std::uint64_t g = ++generation_;
    if (latest_) replaced = std::move(latest_->value);
    latest_ = Latest{std::move(value), g, true};
    waiters_.emplace_back(g, std::move(sender));
    was_running = worker_running_;
    worker_running_ = true;
  }
  if (!was_running) spawn_worker();
  return std::move(receiver);
}

// Must be called without state_mutex_ held: with no runtime on the thread, worker_loop runs right
// here and locks it. On the pool, the captured pointer keeps the core alive until the worker ends.
void DocumentCore::spawn_worker() {
  auto self = shared_from_this();
  if (runtime::Runtime* rt = runtime::Runtime::current()) {
    rt->post_blocking([self = std::move(self)] { self->worker_loop(); });
  } else {
    // No runtime on this thread: the caller does the work and returns once it is done.
    self->worker_loop();
  }
}

// Reads and writes run with the lock released, so saves and loads can queue up meanwhile. A dirty
// value goes before the readers, so a read starts only when no value waits to be written.
void DocumentCore::worker_loop() {
  for (;;) {
    enum class Job { End, Write, Read } job = Job::End;
    ErasedValue value;
    std::uint64_t g = 0;
    std::vector<runtime::OneshotSender<ReadAnswer>> batch;
    {
      std::lock_guard lock(state_mutex_);
      if (latest_ && latest_->dirty) {
        // Only the flag is cleared; latest_ stays in place during the write, so load_until goes on
        // answering from memory instead of reading a file about to be replaced.
        latest_->dirty = false;
        job = Job::Write;
        value = latest_->value;
        g = latest_->generation;
      } else {
        std::erase_if(readers_, [](const auto& r) { return r.is_closed(); });
        if (readers_.empty()) {
          // Cleared under the same lock that found no work. A submit or load_until either queued
          // its work before this and is served, or sees false afterwards and starts a new worker.
          worker_running_ = false;
          job = Job::End;
        } else {
          batch = std::move(readers_);
          readers_.clear();
          job = Job::Read;
        }
      }
    }

    if (job == Job::End) return;

    if (job == Job::Write) {
      WriteAnswer outcome;
      try {
        auto written = write_(context_, value.get());
        if (!written) outcome = std::unexpected(std::make_shared<const MigrationError>(std::move(written.error())));
      } catch (...) {
        // An exception becomes an ordinary failed answer. If it left the loop, worker_running_
        // would stay true and no later save or load would start a worker.
        outcome = std::unexpected(panicked_error(context_.path));
      }
      value.reset();
      std::vector<runtime::OneshotSender<WriteAnswer>> answered;
      {
        std::lock_guard lock(state_mutex_);
        bool answer = false;
        if (latest_ && latest_->generation == g) {
          latest_.reset();  // on disk, or failed with nothing newer: the file is the truth again
          answer = true;
        } else {
          // A newer save replaced the value meanwhile: a success covers these waiters, a failure
          // leaves them to the newer write.
          answer = outcome.has_value();
        }
        if (answer) {
          // Waiters up to g are answered, later ones stay. If 6 was submitted while 5 was being
          // written, a success answers the waiter of 5 and keeps that of 6; after a failure
          // neither is answered here, and the write of 6 decides for both.
          auto keep =
              std::stable_partition(waiters_.begin(), waiters_.end(), [g](const auto& w) { return w.first > g; });
          for (auto it = keep; it != waiters_.end(); ++it) answered.push_back(std::move(it->second));
          waiters_.erase(keep, waiters_.end());
        }
      }
      bool taken = false;
      for (auto& sender : answered)
        if (sender.send(outcome)) taken = true;
      // Logged only when no waiter took the failure; otherwise a caller already has it.
      if (!outcome && !taken)
        log_event(LogLevel::Warn, kTarget, "a stored document's write failed",
                  {{"path", path_text(context_.path)}, {"error", outcome.error()->display()}});
      continue;
    }

    ReadAnswer outcome;
    try {
      auto read = read_(context_);
      if (read)
        outcome = std::move(*read);
      else
        outcome = std::unexpected(std::make_shared<const MigrationError>(std::move(read.error())));
    } catch (...) {
      outcome = std::unexpected(panicked_error(context_.path));
    }
    for (auto& sender : batch) (void)sender.send(outcome);
  }
}

// ---- waiting

asio::awaitable<std::expected<ErasedLoad, PersistenceStatus>> DocumentCore::load_until(
    runtime::Clock::time_point deadline, runtime::Clock::duration wait, WithReceipt with_receipt) {
  std::optional<runtime::OneshotReceiver<ReadAnswer>> reader;
  bool was_running = true;
  {
    std::unique_lock lock(state_mutex_);
    // A value still queued or being written is newer than the file, so it is returned without a
    // disk read. The receipt joins the waiters of its generation and so gets the same answer as
    // the save that brought the value.
    if (latest_) {
      ErasedLoad out{latest_->value, std::nullopt};
      if (with_receipt == WithReceipt::yes) {
        auto [sender, receiver] = runtime::make_oneshot<WriteAnswer>();
        waiters_.emplace_back(latest_->generation, std::move(sender));
        out.receipt = std::move(receiver);
      }
      lock.unlock();
      co_return out;
    }
    auto [sender, receiver] = runtime::make_oneshot<ReadAnswer>();
    readers_.push_back(std::move(sender));
    reader = std::move(receiver);
    was_running = worker_running_;
    worker_running_ = true;
  }
  if (!was_running) spawn_worker();
  auto answer = co_await reader->receive_until(clock_, deadline);
  // The answer has three layers: the outer one is empty when the deadline passed, the middle one
  // when the sender went away without answering, and the inner one holds the read's value or
  // error.
  if (!answer)
    co_return std::unexpected(PersistenceStatus(
        PersistenceStatus::Slow{context_.path, std::chrono::duration_cast<std::chrono::nanoseconds>(wait)}));
  if (!*answer) co_return std::unexpected(failed(worker_ended_error(context_.path)));
  if (!**answer) co_return std::unexpected(failed((*answer)->error()));
  co_return ErasedLoad{std::move(***answer), std::nullopt};
}

asio::awaitable<std::expected<runtime::MutexGuard, PersistenceStatus>> DocumentCore::lock_within(
    runtime::Clock::time_point deadline, runtime::Clock::duration wait) {
  auto guard = co_await runtime::timeout_at(clock_, deadline, gate_.lock());
  if (!guard)
    co_return std::unexpected(PersistenceStatus(
        PersistenceStatus::Slow{context_.path, std::chrono::duration_cast<std::chrono::nanoseconds>(wait)}));
  co_return std::move(*guard);
}

asio::awaitable<SaveResult> DocumentCore::await_answer_until(AnswerReceiver receiver,
                                                             runtime::Clock::time_point deadline) {
  auto answer = co_await receiver.receive_until(clock_, deadline);
  // A passed deadline is not a failure: the write goes on, and the caller gets the receiver in a
  // PendingSave to wait on or follow.
  if (!answer) co_return SaveProgress(PendingSave(context_.path, std::move(receiver)));
  if (!*answer) co_return std::unexpected(failed(worker_ended_error(context_.path)));
  if (!**answer) co_return std::unexpected(failed((*answer)->error()));
  co_return SaveProgress(Saved{});
}

asio::awaitable<SaveResult> DocumentCore::save_within(ErasedValue value, runtime::Clock::duration wait) {
  // One deadline covers both the gate and the answer, so time spent waiting for the gate is taken
  // from the wait for the disk.
  const auto deadline = clock_.now() + wait;
  SCRIVANTA_CO_TRY(auto guard, co_await lock_within(deadline, wait));
  auto receiver = submit(std::move(value));
  // The value has its generation by now, so the gate opens before the disk is waited for, and the
  // next save can be submitted meanwhile.
  guard.unlock();
  co_return co_await await_answer_until(std::move(receiver), deadline);
}

}  // namespace detail

}  // namespace scrivanta::platform::persistence
