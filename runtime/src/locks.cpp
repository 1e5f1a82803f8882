/*
 * The locks here are thin faces over one PermitCore, which counts free permits and queues waiters:
 * a mutex is a core with one permit, a read-write lock one with kWriterPermits. A successful
 * acquire yields a guard that shares the core and gives its permits back through release(), which
 * also hands them to waiters at the front of the queue.
 */
#include "scrivanta/runtime/mutex.hpp"
#include "scrivanta/runtime/rw_lock.hpp"
#include "scrivanta/runtime/semaphore.hpp"

#include <limits>

namespace scrivanta::runtime {

namespace {
// A writer takes every permit; readers take one each.
constexpr std::size_t kWriterPermits = std::numeric_limits<std::size_t>::max() / 2;
}  // namespace

MutexGuard& MutexGuard::operator=(MutexGuard&& other) noexcept {
  if (this != &other) {
    // The permit held so far goes back first; overwriting core_ would lose it and leave the mutex
    // locked.
    unlock();
    core_ = std::move(other.core_);
  }
  return *this;
}

void MutexGuard::unlock() noexcept {
  // Moving core_ out empties the guard, so a second unlock() releases nothing.
  if (auto core = std::move(core_)) core->release(1);
}

AsyncMutex::AsyncMutex() : core_(std::make_shared<detail::PermitCore>(1)) {}

asio::awaitable<MutexGuard> AsyncMutex::lock(detail::WaitOrigin origin) {
  return core_->acquire<MutexGuard>(1, std::move(origin));
}

std::optional<MutexGuard> AsyncMutex::try_lock() {
  if (!core_->try_acquire(1)) return std::nullopt;
  return MutexGuard(core_);
}

// Stays true during a handover, since release() grants the permit to the next waiter before that
// waiter resumes.
bool AsyncMutex::is_locked() { return core_->available() == 0; }

std::size_t AsyncMutex::waiters() { return core_->waiters(); }

namespace detail {
RwGuardBase& RwGuardBase::operator=(RwGuardBase&& other) noexcept {
  if (this != &other) {
    unlock();
    core_ = std::move(other.core_);
    permits_ = other.permits_;
  }
  return *this;
}

void RwGuardBase::unlock() noexcept {
  if (auto core = std::move(core_)) core->release(permits_);
}
}  // namespace detail

AsyncRwLock::AsyncRwLock() : core_(std::make_shared<detail::PermitCore>(kWriterPermits)) {}

asio::awaitable<ReadGuard> AsyncRwLock::read(detail::WaitOrigin origin) {
  return core_->acquire<ReadGuard>(1, std::move(origin));
}

// One reader leaves kWriterPermits - 1 free, so the writer queues; readers arriving after it queue
// behind it.
asio::awaitable<WriteGuard> AsyncRwLock::write(detail::WaitOrigin origin) {
  return core_->acquire<WriteGuard>(kWriterPermits, std::move(origin));
}

std::optional<ReadGuard> AsyncRwLock::try_read() {
  if (!core_->try_acquire(1)) return std::nullopt;
  return ReadGuard(core_, 1);
}

std::optional<WriteGuard> AsyncRwLock::try_write() {
  if (!core_->try_acquire(kWriterPermits)) return std::nullopt;
  return WriteGuard(core_, kWriterPermits);
}

std::size_t AsyncRwLock::waiters() { return core_->waiters(); }

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
    count_ = other.count_;
  }
  return *this;
}

void SemaphorePermit::release() noexcept {
  if (auto core = std::move(core_)) core->release(count_);
}

Semaphore::Semaphore(std::size_t permits) : core_(std::make_shared<detail::PermitCore>(permits)) {}

asio::awaitable<SemaphorePermit> Semaphore::acquire(std::size_t count, detail::WaitOrigin origin) {
  return core_->acquire<SemaphorePermit>(count, std::move(origin));
}

std::optional<SemaphorePermit> Semaphore::try_acquire(std::size_t count) {
  if (!core_->try_acquire(count)) return std::nullopt;
  return SemaphorePermit(core_, count);
}

// Needs no permit held before: with 1 free and a front waiter wanting 3, adding 2 grants that
// waiter and leaves 0.
void Semaphore::add_permits(std::size_t count) { core_->release(count); }

std::size_t Semaphore::available() const { return core_->available(); }

std::size_t Semaphore::waiters() const { return core_->waiters(); }

}  // namespace scrivanta::runtime
