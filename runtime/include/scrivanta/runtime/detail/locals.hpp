#pragma once
#include "scrivanta/runtime/task_executor.hpp"

#include <memory>

namespace scrivanta::runtime::detail {

struct LocalNode {
  const void* key;
  std::shared_ptr<const void> value;
  std::shared_ptr<const LocalNode> next;
};

// The innermost value bound to `key` for the running task, or null.
std::shared_ptr<const void> find_local(const void* key) noexcept;

// The running task's executor with `key` bound to `value` on top of its current values.
TaskExecutor executor_with_local(const asio::any_io_executor& current, const void* key,
                                 std::shared_ptr<const void> value);

// The running task's values without its select claims (what a spawned task inherits).
std::shared_ptr<const TaskContext> inheritable_context();

}  // namespace scrivanta::runtime::detail
