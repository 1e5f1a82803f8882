/*
 * Checks the async mutex, reader-writer lock and semaphore with tasks that wait, suspend and get
 * aborted on several worker threads. The ordered tests take the lock on the test thread with a try
 * call, spawn tasks that queue behind it, and poll waiters() through until(), so that the state of
 * the queue is known before anything is released or aborted. Joining a task then tells how it
 * ended: with a result, or with Cancelled after an abort. The stress tests instead let tasks
 * contend freely and check counters.
 */
#include "scrivanta/runtime/mutex.hpp"
#include "scrivanta/runtime/rw_lock.hpp"
#include "scrivanta/runtime/semaphore.hpp"

#include "scrivanta/runtime/task.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace scrivanta::runtime {
namespace {

using testing::run;
using testing::until;

class LocksTest : public ::testing::Test {
 protected:
  // Several workers let tasks resume in parallel, so a lock that failed to exclude could show in
  // the counters. The locks are locals of each test and the tasks hold references to them, so a
  // test has to join its tasks before it returns.
  Runtime runtime{{.worker_threads = 6, .blocking_threads = 1}};
};

TEST_F(LocksTest, MutexExcludesAcrossSuspensionPoints) {
  AsyncMutex mutex;
  int counter = 0;  // deliberately unsynchronised: only the mutex protects it
  std::vector<Task<void>> tasks;
  for (int t = 0; t < 8; ++t) {
    // The lambda captures nothing and takes its state as parameters: those live in the coroutine
    // frame, while captures would live in the closure, a temporary that is gone when the spawned
    // task runs.
    tasks.push_back(spawn(runtime, [](AsyncMutex& mutex, int& counter) -> asio::awaitable<void> {
      for (int i = 0; i < 500; ++i) {
        auto guard = co_await mutex.lock();
        // Read and write are split around a suspension, so two tasks inside together would both
        // write the same seen + 1 and lose an increment; the total of 4000 would then come out
        // short.
        int seen = counter;
        co_await testing::yield();  // another thread may resume us; nobody else may enter
        counter = seen + 1;
      }
    }(mutex, counter)));
  }
  for (auto& task : tasks) EXPECT_TRUE(run(runtime, task.join()));
  EXPECT_EQ(counter, 8 * 500);
  EXPECT_FALSE(mutex.is_locked());
}

TEST_F(LocksTest, MutexServesWaitersInArrivalOrder) {
  AsyncMutex mutex;
  // Held by the test thread, so that all ten tasks have to queue.
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<Task<void>> waiters;
  for (int i = 0; i < 10; ++i) {
    waiters.push_back(
        spawn(runtime, [](AsyncMutex& mutex, std::mutex& m, std::vector<int>& order, int i) -> asio::awaitable<void> {
          auto guard = co_await mutex.lock();
          // The vector has a lock of its own, so recording does not depend on the mutex under
          // test. Nothing suspends while it is held, so the thread that locks it also unlocks it.
          std::lock_guard lock(m);
          order.push_back(i);
        }(mutex, order_mutex, order, i)));
    // The next waiter arrives only once this one is queued.
    run(runtime, until([&, i] { return mutex.waiters() == static_cast<std::size_t>(i + 1); }));
  }
  EXPECT_FALSE(mutex.try_lock());  // no jumping the queue either
  // The release lets waiter 0 in; its guard goes when its coroutine ends, which lets waiter 1 in,
  // and so on down the queue.
  held.reset();
  for (auto& waiter : waiters) EXPECT_TRUE(run(runtime, waiter.join()));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST_F(LocksTest, AbortedLockWaitNeverEndsUpHoldingTheMutex) {
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  auto aborted = spawn(runtime, [](AsyncMutex& mutex) -> asio::awaitable<void> {
    auto guard = co_await mutex.lock();
    ADD_FAILURE() << "an aborted waiter got the mutex";
  }(mutex));
  // Both tasks are spawned before the queue is checked, so either may be first in line; the
  // expectations hold for both orders.
  auto next = spawn(runtime, [](AsyncMutex& mutex) -> asio::awaitable<bool> {
    auto guard = co_await mutex.lock();
    co_return guard.owns_lock();
  }(mutex));
  run(runtime, until([&] { return mutex.waiters() == 2; }));
  aborted.abort();
  // Joined before the release, so the aborted wait is over when the mutex is given up.
  EXPECT_EQ(run(runtime, aborted.join()).error().kind, TaskErrorKind::Cancelled);
  held.reset();
  EXPECT_TRUE(*run(runtime, next.join()));
  EXPECT_FALSE(mutex.is_locked());
}

TEST_F(LocksTest, AbortsRacingHandOversLeaveTheMutexFree) {
  // Waiters are aborted while the mutex is being handed around; whoever was handed it at the
  // moment of the abort passes it on, so at the end it is free.
  AsyncMutex mutex;
  std::atomic<int> inside{0};
  std::vector<Task<void>> tasks;
  for (int t = 0; t < 16; ++t) {
    tasks.push_back(spawn(runtime, [](AsyncMutex& mutex, std::atomic<int>& inside) -> asio::awaitable<void> {
      // The loop has no exit of its own; the abort ends the task.
      for (;;) {
        auto guard = co_await mutex.lock();
        // fetch_add returns the count before the addition, so 0 means that nobody else was inside.
        EXPECT_EQ(inside.fetch_add(1), 0);
        inside.fetch_sub(1);
      }
    }(mutex, inside)));
  }
  run(runtime, until([&] { return mutex.waiters() > 4; }));
  // All aborts are issued before the first join, so tasks still passing the mutex on race with the
  // aborts of the others.
  for (auto& task : tasks) task.abort();
  for (auto& task : tasks) (void)run(runtime, task.join());
  EXPECT_FALSE(mutex.is_locked());
  EXPECT_EQ(mutex.waiters(), 0u);
  EXPECT_TRUE(mutex.try_lock());
}

TEST_F(LocksTest, ReadersShareAndAWriterExcludes) {
  AsyncRwLock lock;
  auto r1 = lock.try_read();
  auto r2 = lock.try_read();
  ASSERT_TRUE(r1 && r2);
  EXPECT_FALSE(lock.try_write());
  auto writer = spawn(runtime, [](AsyncRwLock& lock) -> asio::awaitable<bool> {
    auto guard = co_await lock.write();
    co_return guard.owns_lock();
  }(lock));
  run(runtime, until([&] { return lock.waiters() == 1; }));
  // A reader arriving after a waiting writer waits behind it: writers are not starved.
  EXPECT_FALSE(lock.try_read());
  auto late_reader =
      spawn(runtime, [](AsyncRwLock& lock) -> asio::awaitable<void> { auto guard = co_await lock.read(); }(lock));
  run(runtime, until([&] { return lock.waiters() == 2; }));
  // One of two readers leaving is not enough: the writer still waits for r2.
  r1.reset();
  EXPECT_FALSE(writer.is_finished());
  r2.reset();
  EXPECT_TRUE(*run(runtime, writer.join()));
  EXPECT_TRUE(run(runtime, late_reader.join()));
  EXPECT_TRUE(lock.try_write());
}

TEST_F(LocksTest, RwLockInvariantHoldsUnderContention) {
  AsyncRwLock lock;
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<int> max_readers{0};
  std::vector<Task<void>> tasks;
  for (int t = 0; t < 12; ++t) {
    tasks.push_back(spawn(runtime,
                          [](AsyncRwLock& lock, std::atomic<int>& readers, std::atomic<int>& writers,
                             std::atomic<int>& max_readers, int t) -> asio::awaitable<void> {
                            for (int i = 0; i < 300; ++i) {
                              // A quarter of the rounds write, staggered between tasks: task 0
                              // writes at i = 0, 4, 8 and task 1 at i = 3, 7, 11, which mixes
                              // readers with writers.
                              if ((i + t) % 4 == 0) {
                                auto guard = co_await lock.write();
                                EXPECT_EQ(writers.fetch_add(1), 0);
                                EXPECT_EQ(readers.load(), 0);
                                // Suspending with the guard held gives other tasks a chance to
                                // enter wrongly, which their own checks of the counters would
                                // show.
                                co_await testing::yield();
                                writers.fetch_sub(1);
                              } else {
                                auto guard = co_await lock.read();
                                EXPECT_EQ(writers.load(), 0);
                                int now = readers.fetch_add(1) + 1;
                                int seen = max_readers.load();
                                // Raises the maximum to now unless another task has stored at
                                // least as much. A failed exchange reloads seen: with now = 3 and
                                // seen = 2, a rival's 4 lands in seen and ends the loop.
                                while (now > seen && !max_readers.compare_exchange_weak(seen, now)) {}
                                co_await testing::yield();
                                readers.fetch_sub(1);
                              }
                            }
                          }(lock, readers, writers, max_readers, t)));
  }
  for (auto& task : tasks) EXPECT_TRUE(run(runtime, task.join()));
  EXPECT_GT(max_readers.load(), 1);  // readers did share
}

TEST_F(LocksTest, AbortedWriterNoLongerHoldsBackTheReadersBehindIt) {
  AsyncRwLock lock;
  // Kept to the end of the test, so the second reader can get in only by sharing, not because the
  // lock came free.
  auto reading = lock.try_read();
  auto writer =
      spawn(runtime, [](AsyncRwLock& lock) -> asio::awaitable<void> { auto guard = co_await lock.write(); }(lock));
  run(runtime, until([&] { return lock.waiters() == 1; }));
  auto reader =
      spawn(runtime, [](AsyncRwLock& lock) -> asio::awaitable<void> { auto guard = co_await lock.read(); }(lock));
  run(runtime, until([&] { return lock.waiters() == 2; }));
  writer.abort();
  EXPECT_EQ(run(runtime, writer.join()).error().kind, TaskErrorKind::Cancelled);
  EXPECT_TRUE(run(runtime, reader.join()));  // runs while the first reader still reads
}

TEST_F(LocksTest, SemaphoreIsFifoAndAnAbortedLargeRequestUnblocksSmallerOnes) {
  Semaphore semaphore(2);
  auto held = semaphore.try_acquire(2);
  ASSERT_TRUE(held);
  auto big = spawn(runtime, [](Semaphore& s) -> asio::awaitable<void> { auto p = co_await s.acquire(2); }(semaphore));
  run(runtime, until([&] { return semaphore.waiters() == 1; }));
  auto small = spawn(runtime, [](Semaphore& s) -> asio::awaitable<std::size_t> {
    auto p = co_await s.acquire(1);
    co_return p.count();
  }(semaphore));
  run(runtime, until([&] { return semaphore.waiters() == 2; }));
  // release() returns both permits, and dropping the emptied holder must not return them again:
  // available() is expected to be 2 further down.
  held->release();
  held.reset();
  // Two permits free: the big request, first in line, takes them.
  EXPECT_TRUE(run(runtime, big.join()));
  EXPECT_EQ(*run(runtime, small.join()), 1u);
  EXPECT_EQ(semaphore.available(), 2u);

  // Leaves one permit free: too few for the request for 2, enough for the request for 1 behind it,
  // which can then finish without this one being returned.
  auto one = semaphore.try_acquire(1);
  auto blocked_big =
      spawn(runtime, [](Semaphore& s) -> asio::awaitable<void> { auto p = co_await s.acquire(2); }(semaphore));
  run(runtime, until([&] { return semaphore.waiters() == 1; }));
  auto behind =
      spawn(runtime, [](Semaphore& s) -> asio::awaitable<void> { auto p = co_await s.acquire(1); }(semaphore));
  run(runtime, until([&] { return semaphore.waiters() == 2; }));
  EXPECT_FALSE(behind.is_finished());  // a free permit, but the big request is ahead
  blocked_big.abort();
  EXPECT_EQ(run(runtime, blocked_big.join()).error().kind, TaskErrorKind::Cancelled);
  EXPECT_TRUE(run(runtime, behind.join()));
}

}  // namespace
}  // namespace scrivanta::runtime
