#pragma once
#include "scrivanta/runtime/task_executor.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <type_traits>
#include <utility>

namespace scrivanta::runtime::detail {

template <typename R>
asio::awaitable<void> store_result(asio::awaitable<R> op, std::optional<R>* out) {
  R value = co_await std::move(op);
  out->emplace(std::move(value));
}

// Runs `op` as a child on `executor` and waits for it; an abort of the caller is passed on to
// the child, and the caller resumes only once the child has ended.
template <typename R>
asio::awaitable<R> run_on(TaskExecutor executor, asio::awaitable<R> op) {
  if constexpr (std::is_void_v<R>) {
    co_await asio::co_spawn(asio::any_io_executor(std::move(executor)), std::move(op), asio::use_awaitable);
  } else {
    std::optional<R> out;
    co_await asio::co_spawn(asio::any_io_executor(std::move(executor)), store_result(std::move(op), &out),
                            asio::use_awaitable);
    co_return std::move(*out);
  }
}

}  // namespace scrivanta::runtime::detail
