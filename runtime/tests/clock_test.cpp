#include "scrivanta/runtime/clock.hpp"

#include "scrivanta/runtime/detail/wait.hpp"
#include "scrivanta/runtime/event.hpp"
#include "scrivanta/runtime/mutex.hpp"
#include "scrivanta/runtime/oneshot.hpp"
#include "scrivanta/runtime/task.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace scrivanta::runtime {
namespace {

using namespace std::chrono_literals;
using testing::run;

class ClockTest : public ::testing::Test {
 protected:
  Runtime runtime{{.worker_threads = 4, .blocking_threads = 1}};
  ManualClock clock;
};

TEST_F(ClockTest, ManualClockWakesSleepersOnlyWhenTheirTimeComes) {
  const auto start = clock.now();
  auto short_sleep = spawn(runtime, sleep_for(clock, 2s));
  auto long_sleep = spawn(runtime, sleep_until(clock, start + 5s));
  run(runtime, clock.wait_for_sleepers(2));
  clock.advance(1s);
  EXPECT_EQ(clock.sleepers(), 2u);
  clock.advance(1s);
  EXPECT_TRUE(run(runtime, short_sleep.join()));
  EXPECT_EQ(clock.sleepers(), 1u);
  EXPECT_FALSE(long_sleep.is_finished());
  clock.advance(3s);
  EXPECT_TRUE(run(runtime, long_sleep.join()));
  EXPECT_EQ(clock.now(), start + 5s);
  // A deadline already reached does not sleep at all.
  EXPECT_TRUE(runtime.block_on(sleep_until(clock, start)));
}

TEST_F(ClockTest, TimeoutReportsTheWaitWhenTheDeadlinePassesFirst) {
  auto [tx, rx] = make_oneshot<int>();
  auto waiting = spawn(runtime, timeout(clock, 5s, rx.receive()));
  run(runtime, clock.wait_for_sleepers(1));
  clock.advance(5s);
  auto outcome = *run(runtime, waiting.join());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().after, 5s);
  EXPECT_EQ(clock.sleepers(), 0u);
  // The receive was cancelled, not consumed: a value sent now is still there.
  ASSERT_TRUE(tx.send(1));
  EXPECT_EQ(rx.try_receive(), 1);
}

TEST_F(ClockTest, TimeoutPassesTheResultWhenItComesFirst) {
  auto [tx, rx] = make_oneshot<int>();
  auto waiting = spawn(runtime, timeout(clock, 5s, rx.receive()));
  run(runtime, clock.wait_for_sleepers(1));
  ASSERT_TRUE(tx.send(4));
  auto outcome = run(runtime, waiting.join());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(**outcome, 4);
  EXPECT_EQ(clock.sleepers(), 0u);  // the timer branch was cancelled
}

TEST_F(ClockTest, LockWithADeadlineGivesUpWithoutHoldingTheMutex) {
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  auto waiting = spawn(runtime, timeout(clock, 5s, mutex.lock()));
  run(runtime, clock.wait_for_sleepers(1));
  clock.advance(5s);
  EXPECT_FALSE(*run(runtime, waiting.join()));
  held.reset();
  EXPECT_FALSE(mutex.is_locked());
  EXPECT_EQ(mutex.waiters(), 0u);
}

TEST_F(ClockTest, AbortedSleepLeavesNoSleeperBehind) {
  auto sleeping = spawn(runtime, sleep_for(clock, 1h));
  run(runtime, clock.wait_for_sleepers(1));
  sleeping.abort();
  EXPECT_EQ(run(runtime, sleeping.join()).error().kind, TaskErrorKind::Cancelled);
  EXPECT_EQ(clock.sleepers(), 0u);
}

// An abort that lands while a sleep yields its turn (every so many waits do, so that a busy task
// lets the others run) makes the sleep throw before it parks; it must not be left counted.
TEST_F(ClockTest, AnAbortDuringTheSleepsYieldCountsNoSleeper) {
  Event handle_ready;
  std::optional<AbortHandle> self;
  auto task =
      spawn(runtime, [](ManualClock& clock, Event& ready, std::optional<AbortHandle>& self) -> asio::awaitable<void> {
        co_await ready.wait();
        // Spend this thread's budget so that the sleep's own check is the one that yields.
        while (!detail::out_of_budget()) {}
        for (int i = 0; i < 63; ++i) EXPECT_FALSE(detail::out_of_budget());
        self->abort();  // emitted on this task's strand, ahead of the sleep's step after its yield
        co_await clock.sleep_until(clock.now() + 1h);
      }(clock, handle_ready, self));
  self = task.abort_handle();
  handle_ready.set();
  EXPECT_EQ(run(runtime, task.join()).error().kind, TaskErrorKind::Cancelled);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST_F(ClockTest, SteadyClockSleepsAndTimesOut) {
  // Only that the real clock works; no claim about how long it took.
  EXPECT_TRUE(runtime.block_on(sleep_for(steady_clock(), 1ms)));
  auto outcome = runtime.block_on(timeout(steady_clock(), 1ms, never()));
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome);
}

}  // namespace
}  // namespace scrivanta::runtime
