#pragma once
// Counting semaphore, FIFO: a request waits while an earlier one waits.
//
//   Semaphore limiter(256);
//   SemaphorePermit permit = co_await limiter.acquire();   // returned when `permit` is dropped
//   if (auto permit = limiter.try_acquire()) {...}
//
// Abort: an aborted acquire() holds no permit afterwards; permits handed to it just before the
// abort go to the next waiters.
#include "scrivanta/runtime/detail/permit_core.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>

namespace scrivanta::runtime {

class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(std::shared_ptr<detail::PermitCore> core, std::size_t count) noexcept
      : core_(std::move(core)), count_(count) {}
  SemaphorePermit(SemaphorePermit&&) noexcept = default;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  ~SemaphorePermit() { release(); }

  void release() noexcept;
  // Keeps the permits out of the semaphore for good.
  void forget() noexcept { core_.reset(); }
  std::size_t count() const noexcept { return core_ ? count_ : 0; }

 private:
  std::shared_ptr<detail::PermitCore> core_;
  std::size_t count_ = 0;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  asio::awaitable<SemaphorePermit> acquire(std::size_t count = 1, detail::WaitOrigin origin = detail::wait_origin());
  std::optional<SemaphorePermit> try_acquire(std::size_t count = 1);
  void add_permits(std::size_t count);
  std::size_t available() const;
  std::size_t waiters() const;  // tasks waiting in acquire()

 private:
  std::shared_ptr<detail::PermitCore> core_;
};

}  // namespace scrivanta::runtime
