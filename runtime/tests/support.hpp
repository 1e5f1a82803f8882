#pragma once
// Small helpers for the runtime's own tests.
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task_executor.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>

namespace scrivanta::runtime::testing {

// Lets every other ready handler run once; no clock involved.
inline asio::awaitable<void> yield() {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
}

// Yields until `condition` holds (the other side runs on other threads meanwhile).
inline asio::awaitable<void> until(std::function<bool()> condition) {
  while (!condition()) co_await yield();
}

// Waits (bounded, as a safety net only) until the number of live task executors is `expected`,
// that is until the tasks that ran have let go of theirs, and returns the number then.
inline std::size_t settled_executors(std::size_t expected) {
  using namespace std::chrono_literals;
  for (int i = 0; i < 5000 && detail::live_task_executors() != expected; ++i) std::this_thread::sleep_for(1ms);
  return detail::live_task_executors();
}

// Runs `op` on `runtime`, failing the test when it did not complete.
template <typename T>
T run(Runtime& runtime, asio::awaitable<T> op) {
  auto outcome = runtime.block_on(std::move(op));
  if constexpr (std::is_void_v<T>) {
    if (!outcome) ADD_FAILURE() << outcome.error().message();
  } else {
    if (outcome) return *std::move(outcome);
    ADD_FAILURE() << outcome.error().message();
    return T{};
  }
}

}  // namespace scrivanta::runtime::testing
