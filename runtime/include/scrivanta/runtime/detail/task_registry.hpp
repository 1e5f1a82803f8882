#pragma once
// Every live task of one io_context (one of the runtime's loops), so that the runtime's shutdown
// can abort them all.
#include "scrivanta/runtime/task.hpp"

#include <boost/asio/execution_context.hpp>

#include <condition_variable>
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
  // Waits until every task has ended (after close_and_abort_all, they all do); false when none
  // was left to wait for.
  bool wait_drained();
  std::size_t live() const;

 private:
  void shutdown() override {}

  mutable std::mutex mutex_;
  std::condition_variable drained_;
  std::unordered_map<TaskControl*, std::weak_ptr<TaskControl>> live_;
  bool closing_ = false;
};

}  // namespace scrivanta::runtime::detail
