#pragma once
// Every live task of one io_context (one of the runtime's loops), so that the runtime's shutdown
// can abort them all.
#include "scrivanta/runtime/task.hpp"

#include <boost/asio/execution_context.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace scrivanta::runtime::detail {

class TaskRegistry : public asio::execution_context::service {
 public:
  using key_type = TaskRegistry;
  static inline asio::execution_context::id id;

  explicit TaskRegistry(asio::execution_context& context);

  // True when the registry is closing: the caller aborts the new task at once.
  bool add(const std::shared_ptr<TaskControl>& control);
  void remove(TaskControl* control);
  // From now on every new task is aborted at once; the live ones are aborted now.
  void close_and_abort_all();
  // An operation run alongside a task (see alongside.hpp) starts and ends. Its task aborts it,
  // so the registry only counts it, and the shutdown waits for it as for a task.
  void hold_alongside() noexcept;
  void release_alongside() noexcept;
  // Waits until every task and every operation alongside one has ended (after
  // close_and_abort_all, they all do); false when none was left to wait for.
  bool wait_drained();
  std::size_t live() const;

 private:
  void shutdown() override {}

  mutable std::mutex mutex_;
  std::condition_variable drained_;
  std::unordered_map<TaskControl*, std::weak_ptr<TaskControl>> live_;
  bool closing_ = false;
  // Counted without the mutex: most operations start and end on their loop while nobody
  // waits. Sequentially consistent, with closing_seen_, so that an end that finds the registry
  // not closing happened before the shutdown's count (see release_alongside).
  std::atomic<std::size_t> alongside_{0};
  std::atomic<bool> closing_seen_{false};
};

}  // namespace scrivanta::runtime::detail
