#pragma once
// Asynchronous read-write lock: any number of readers or one writer, served in arrival order
// (a waiting writer holds back readers that come after it, so writers are not starved).
//
//   AsyncRwLock lock;
//   ReadGuard r = co_await lock.read();
//   WriteGuard w = co_await lock.write();
//
// Abort: an aborted read() or write() never ends up holding the lock; what was handed to it
// just before the abort passes on to the next waiters, and an aborted writer no longer holds
// back the readers queued behind it.
#include "scrivanta/runtime/detail/permit_core.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>

namespace scrivanta::runtime {

namespace detail {
class RwGuardBase {
 public:
  RwGuardBase() = default;
  RwGuardBase(std::shared_ptr<PermitCore> core, std::size_t permits) noexcept
      : core_(std::move(core)), permits_(permits) {}
  RwGuardBase(RwGuardBase&&) noexcept = default;
  RwGuardBase& operator=(RwGuardBase&& other) noexcept;
  ~RwGuardBase() { unlock(); }
  void unlock() noexcept;
  bool owns_lock() const noexcept { return core_ != nullptr; }
  explicit operator bool() const noexcept { return owns_lock(); }

 private:
  std::shared_ptr<PermitCore> core_;
  std::size_t permits_ = 0;
};
}  // namespace detail

class ReadGuard : public detail::RwGuardBase {
  using RwGuardBase::RwGuardBase;
};
class WriteGuard : public detail::RwGuardBase {
  using RwGuardBase::RwGuardBase;
};

class AsyncRwLock {
 public:
  AsyncRwLock();
  asio::awaitable<ReadGuard> read(detail::WaitOrigin origin = detail::wait_origin());
  asio::awaitable<WriteGuard> write(detail::WaitOrigin origin = detail::wait_origin());
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();
  std::size_t waiters();  // tasks waiting in read() or write()

 private:
  std::shared_ptr<detail::PermitCore> core_;
};

}  // namespace scrivanta::runtime
