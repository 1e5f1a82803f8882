#pragma once
// Asynchronous mutex: one holder at a time, waiters served strictly in arrival order.
//
//   AsyncMutex mutex;
//   {
//     MutexGuard guard = co_await mutex.lock();   // released when `guard` goes out of scope
//   }
//   if (auto guard = mutex.try_lock()) {...}
//
// Abort: an aborted lock() never ends up holding the mutex; if the mutex was handed to it just
// before the abort, it passes straight on to the next waiter. Guards may be released on any
// thread.
#include "scrivanta/runtime/detail/permit_core.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>

namespace scrivanta::runtime {

class MutexGuard {
 public:
  MutexGuard() = default;
  explicit MutexGuard(std::shared_ptr<detail::PermitCore> core) noexcept : core_(std::move(core)) {}
  MutexGuard(MutexGuard&&) noexcept = default;
  MutexGuard& operator=(MutexGuard&& other) noexcept;
  ~MutexGuard() { unlock(); }

  void unlock() noexcept;
  bool owns_lock() const noexcept { return core_ != nullptr; }
  explicit operator bool() const noexcept { return owns_lock(); }

 private:
  std::shared_ptr<detail::PermitCore> core_;
};

class AsyncMutex {
 public:
  AsyncMutex();
  asio::awaitable<MutexGuard> lock(detail::WaitOrigin origin = detail::wait_origin());
  std::optional<MutexGuard> try_lock();
  bool is_locked();
  std::size_t waiters();  // tasks waiting in lock()

 private:
  std::shared_ptr<detail::PermitCore> core_;
};

}  // namespace scrivanta::runtime
