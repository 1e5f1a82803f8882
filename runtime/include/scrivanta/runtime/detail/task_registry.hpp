#pragma once
// Every live task of one io_context, so that the runtime's shutdown can abort them all.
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
  void abort_all_and_wait();
  std::size_t live() const;

 private:
  void shutdown() override {}

  mutable std::mutex mutex_;
  std::condition_variable drained_;
  std::unordered_map<TaskControl*, std::weak_ptr<TaskControl>> live_;
  bool closing_ = false;
};

}  // namespace scrivanta::runtime::detail
