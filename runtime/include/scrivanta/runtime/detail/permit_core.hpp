#pragma once
// A FIFO counting semaphore: the common core of AsyncMutex, AsyncRwLock and Semaphore.
// A request waits while anybody waits ahead of it, so a large request (a writer wanting every
// permit) is never overtaken by a stream of small ones.
#include "scrivanta/runtime/detail/wait.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>

namespace scrivanta::runtime::detail {

class PermitCore : public WaitOwner, public std::enable_shared_from_this<PermitCore> {
 public:
  explicit PermitCore(std::size_t permits) : permits_(permits) {}

  bool try_acquire(std::size_t count);
  // Completes holding `count` permits and gives them as `Guard` (a lock's guard or a semaphore's
  // permit); on abort it holds none. The guard is made in the coroutine that waits, so a lock
  // costs no second coroutine around this one. Built for the guards of the runtime's locks.
  template <typename Guard>
  asio::awaitable<Guard> acquire(std::size_t count, WaitOrigin origin);
  void release(std::size_t count);
  std::size_t available();
  std::size_t waiters();  // parked acquisitions

 private:
  void grant_waiting();  // under the mutex
  void on_waiter_left(WaitList& list) override;

  std::size_t permits_;
  std::size_t parked_ = 0;
  WaitList waiters_;
};

}  // namespace scrivanta::runtime::detail
