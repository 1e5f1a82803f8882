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

// A deadline armed after a later one must not wait for it: the real clock's timers share one
// waiting thread, which an earlier deadline has to wake. The bound only tells "on its own
// deadline" from "on the hour-long one" under any load.
TEST_F(ClockTest, SteadyClockTimeoutsEndAtTheirOwnDeadlinesWhateverOrderTheyWereArmedIn) {
  struct Case {
    const char* name;
    bool short_first;
  };
  for (const Case& c : {Case{"the hour-long deadline armed first", false}, Case{"the short one armed first", true}}) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    auto outcome =
        c.short_first
            ? run(runtime, select_biased(timeout(steady_clock(), 20ms, never()), timeout(steady_clock(), 1h, never())))
            : run(runtime, select_biased(timeout(steady_clock(), 1h, never()), timeout(steady_clock(), 20ms, never())));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(outcome.index(), c.short_first ? 0u : 1u);
    EXPECT_GE(took, 20ms);
    EXPECT_LT(took, 60s);
  }
}

// Aborted while its deadline is pending, a timeout ends at once and leaves nothing behind: the
// cancelled timer drops its completion, which held the race and the task's executor.
TEST_F(ClockTest, AnAbortedTimeoutEndsAtOnceAndLeavesNoTimerBehind) {
  struct Case {
    const char* name;
    Clock* clock;
  };
  const auto settled_at = testing::settled_executors;
  const std::size_t before = settled_at(detail::live_task_executors());
  for (const Case& c : {Case{"real clock", &steady_clock()}, Case{"manual clock", &clock}}) {
    SCOPED_TRACE(c.name);
    Event started;
    // The operation runs first and up to its wait; the deadline is armed in the same step.
    auto task = spawn(runtime, [](Clock& clock, Event started) -> asio::awaitable<bool> {
      auto outcome = co_await timeout(clock, 1h, [](Event started) -> asio::awaitable<int> {
        started.set();
        co_await never();
        co_return 0;
      }(started));
      co_return outcome.has_value();
    }(*c.clock, started));
    run(runtime, started.wait());
    task.abort();
    EXPECT_EQ(run(runtime, task.join()).error().kind, TaskErrorKind::Cancelled);
    EXPECT_EQ(settled_at(before), before);
    EXPECT_EQ(clock.sleepers(), 0u);
  }
}

}  // namespace
}  // namespace scrivanta::runtime
