/*
 * Checks select, which waits on several awaitables and returns the winner's result in a variant
 * whose index names the branch. The tests make branches ready by filling queues or leaving a mutex
 * free, run the select, and then look at what is left, because a losing branch must have taken
 * nothing. They also cover the choice between ready branches, wake-ups from another thread,
 * aborts, exceptions, and whether the executors made for the branches are gone once the select has
 * ended.
 */
#include "scrivanta/runtime/select.hpp"

#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/mutex.hpp"
#include "scrivanta/runtime/queue.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/runtime/task_local.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>

namespace scrivanta::runtime {
namespace {

using testing::run;
using testing::until;

class SelectTest : public ::testing::Test {
 protected:
  Runtime runtime{{.worker_threads = 6, .blocking_threads = 1}};
};

TEST_F(SelectTest, FirstReadyWinsAndTheLosersTakeNothing) {
  auto [tx_a, rx_a] = make_queue<int>(4);
  auto [tx_b, rx_b] = make_queue<int>(4);
  // With an item in rx_b alone, the winner is certain to be branch 1.
  ASSERT_TRUE(tx_b.try_send(2));
  auto outcome = run(runtime, select(rx_a.receive(), rx_b.receive(), never()));
  ASSERT_EQ(outcome.index(), 1u);
  EXPECT_EQ(std::get<1>(outcome), 2);
  // The losing receive was cancelled: an item sent afterwards is still there.
  ASSERT_TRUE(tx_a.try_send(1));
  EXPECT_EQ(rx_a.try_receive(), 1);
}

TEST_F(SelectTest, WhenEveryBranchIsReadyExactlyOneTakesEffect) {
  auto [tx_a, rx_a] = make_queue<int>(8);
  auto [tx_b, rx_b] = make_queue<int>(8);
  AsyncMutex mutex;
  for (int round = 0; round < 200; ++round) {
    ASSERT_TRUE(tx_a.try_send(round));
    ASSERT_TRUE(tx_b.try_send(round));
    auto outcome = run(runtime, select(rx_a.receive(), rx_b.receive(), mutex.lock()));
    // Each round starts with one item in each queue, so 2 left means that the mutex won and 1 that
    // a receive did; 0 would mean that a losing receive took its item too.
    std::size_t left = rx_a.size() + rx_b.size();
    if (outcome.index() == 2) {
      EXPECT_EQ(left, 2u);
      // The guard lives in outcome and goes with it at the end of the round, so the next round
      // finds the mutex free.
      EXPECT_TRUE(std::get<2>(outcome).owns_lock());
    } else {
      EXPECT_EQ(left, 1u);
      EXPECT_FALSE(mutex.is_locked());  // a losing lock() holds nothing
    }
    (void)rx_a.try_receive();
    (void)rx_b.try_receive();
  }
}

// True when the operation got an item; adds no wait of its own after the operation.
template <typename T>
asio::awaitable<bool> got_item(asio::awaitable<T> op) {
  auto outcome = co_await std::move(op);
  // The shape of the result is told by which expressions compile: a select's variant has index(),
  // a timeout's result wraps an optional that is reached through the arrow, and a plain
  // optional<int> falls to the last branch, because int has no has_value().
  if constexpr (requires { outcome.index(); }) {
    co_return outcome.index() == 0 && std::get<0>(outcome).has_value();
  } else if constexpr (requires { outcome->has_value(); }) {
    co_return outcome && outcome->has_value();
  } else {
    co_return outcome.has_value();
  }
}

// A receive handed to select through a wrapper that passes it on (made outside the branch),
// and a coroutine whose only wait is one receive, take effect only when they win, raced
// against a plain receive with both items ready.
TEST_F(SelectTest, WrappedWaitsTakeEffectOnlyWhenTheyWin) {
  using namespace std::chrono_literals;
  // Static, so the lambda that uses it needs no capture.
  static const TaskLocal<int> local;
  // Nobody advances this clock, so the 1h deadline in the timeout form cannot pass.
  ManualClock clock;
  struct Form {
    const char* name;
    // Builds a fresh awaitable for each round, since one can be awaited only once.
    std::function<asio::awaitable<bool>(Receiver<int>&)> branch;
  };
  const Form forms[] = {
      {"timeout", [&](Receiver<int>& rx) { return got_item(timeout(clock, 1h, rx.receive())); }},
      {"task-local scope",
       [](Receiver<int>& rx) { return got_item(local.scope(std::make_shared<const int>(1), rx.receive())); }},
      {"nested select", [](Receiver<int>& rx) { return got_item(select(rx.receive(), never())); }},
      {"coroutine with one receive",
       [](Receiver<int>& rx) -> asio::awaitable<bool> {
         auto item = co_await rx.receive();
         co_return item.has_value();
       }},
  };
  auto [tx_a, rx_a] = make_queue<int>(4);
  auto [tx_b, rx_b] = make_queue<int>(4);
  for (const Form& form : forms) {
    // Either branch may win a round, so many rounds give both outcomes a chance to be checked.
    for (int round = 0; round < 200; ++round) {
      SCOPED_TRACE(::testing::Message() << form.name << ", round " << round);
      ASSERT_TRUE(tx_a.try_send(round) && tx_b.try_send(round));
      auto outcome =
          run(runtime, [](const Form& form, Receiver<int>& rx_a, Receiver<int>& rx_b) -> asio::awaitable<std::size_t> {
            auto outcome = co_await select(form.branch(rx_a), rx_b.receive());
            if (outcome.index() == 0) {
              EXPECT_TRUE(std::get<0>(outcome));
            }
            co_return outcome.index();
          }(form, rx_a, rx_b));
      EXPECT_EQ(rx_a.size() + rx_b.size(), 1u);
      // The item left must be in the loser's queue: rx_b when branch 0 won. This catches a select
      // that reports one branch after taking the other's item, which the sum alone would miss.
      EXPECT_EQ(outcome == 0 ? rx_b.size() : rx_a.size(), 1u);
      (void)rx_a.try_receive();
      (void)rx_b.try_receive();
    }
  }
}

TEST_F(SelectTest, AnAlwaysReadyBranchDoesNotStarveTheOthers) {
  constexpr int kRounds = 3000;
  auto [tx_a, rx_a] = make_queue<int>(4);
  auto [tx_b, rx_b] = make_queue<int>(4);
  auto [tx_c, rx_c] = make_queue<int>(4);
  ASSERT_TRUE(tx_a.try_send(0) && tx_b.try_send(0) && tx_c.try_send(0));
  // Capturing is fine here, because run() finishes the coroutine before the temporary closure is
  // destroyed.
  auto wins = run(runtime, [&]() -> asio::awaitable<std::array<int, 3>> {
    std::array<int, 3> wins{};
    for (int round = 0; round < kRounds; ++round) {
      auto outcome = co_await select(rx_a.receive(), rx_b.receive(), rx_c.receive());
      ++wins[outcome.index()];
      // Refill the winner so every branch stays ready.
      if (outcome.index() == 0) (void)tx_a.try_send(0);
      if (outcome.index() == 1) (void)tx_b.try_send(0);
      if (outcome.index() == 2) (void)tx_c.try_send(0);
    }
    co_return wins;
  }());
  // kRounds / 6 is 500, half of the 1000 wins that an even split would give, so chance variation
  // passes but a starved branch fails.
  for (int w : wins) EXPECT_GT(w, kRounds / 6) << wins[0] << " " << wins[1] << " " << wins[2];
  EXPECT_EQ(wins[0] + wins[1] + wins[2], kRounds);
}

TEST_F(SelectTest, BiasedSelectPrefersTheFirstReadyBranch) {
  auto [tx_a, rx_a] = make_queue<int>(4);
  auto [tx_b, rx_b] = make_queue<int>(4);
  for (int round = 0; round < 50; ++round) {
    ASSERT_TRUE(tx_a.try_send(1) && tx_b.try_send(2));
    auto outcome = run(runtime, select_biased(rx_a.receive(), rx_b.receive()));
    EXPECT_EQ(outcome.index(), 0u);
    // Taking the 2 shows that the losing receive left it there, and empties rx_b for the next
    // round.
    EXPECT_EQ(rx_b.try_receive(), 2);
  }
}

TEST_F(SelectTest, WaitsForAWakeUpFromAnotherThread) {
  auto [tx, rx] = make_queue<int>(4);
  // A second sender that outlives the closure below, so dropping tx there does not end the queue.
  // As rx stays alive too, sink.closed() keeps waiting and the receive has to win.
  auto sink = tx;
  auto waiter = spawn(runtime, [](Receiver<int>& rx, Sender<int>& sink) -> asio::awaitable<int> {
    auto outcome = co_await select(sink.closed(), rx.receive());
    co_return outcome.index() == 1 ? *std::get<1>(outcome) : -1;
  }(rx, sink));
  // The item may arrive before or after the waiter suspends; select must notice it either way.
  runtime.post_blocking([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.try_send(5)); });
  EXPECT_EQ(*run(runtime, waiter.join()), 5);
}

TEST_F(SelectTest, NestedSelectsTakeEffectOnce) {
  auto [tx_a, rx_a] = make_queue<int>(4);
  auto [tx_b, rx_b] = make_queue<int>(4);
  auto [tx_c, rx_c] = make_queue<int>(4);
  ASSERT_TRUE(tx_a.try_send(1) && tx_b.try_send(2) && tx_c.try_send(3));
  (void)run(runtime, select(select(rx_a.receive(), rx_b.receive()), rx_c.receive()));
  // Three items less the one taken leave 2. An inner select that took its item and then lost to
  // rx_c would leave 1.
  EXPECT_EQ(rx_a.size() + rx_b.size() + rx_c.size(), 2u);
}

TEST_F(SelectTest, AbortingTheSelectingTaskCancelsEveryBranch) {
  auto [tx, rx] = make_queue<int>(4);
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  std::atomic<bool> started{false};
  auto task =
      spawn(runtime, [](Receiver<int>& rx, AsyncMutex& mutex, std::atomic<bool>& started) -> asio::awaitable<void> {
        started = true;
        (void)co_await select(rx.receive(), mutex.lock(), never());
        ADD_FAILURE() << "select should have been aborted";
      }(rx, mutex, started));
  // A waiter on the mutex shows that the lock branch is really pending, so the abort has a wait to
  // cancel.
  run(runtime, until([&] { return started.load() && mutex.waiters() == 1; }));
  task.abort();
  EXPECT_EQ(run(runtime, task.join()).error().kind, TaskErrorKind::Cancelled);
  // The cancelled lock() must have left the queue, or the release below would hand the mutex to a
  // branch that no longer exists.
  EXPECT_EQ(mutex.waiters(), 0u);
  held.reset();
  EXPECT_FALSE(mutex.is_locked());
  ASSERT_TRUE(tx.try_send(1));
  EXPECT_EQ(rx.try_receive(), 1);
}

TEST_F(SelectTest, AFailingBranchFailsTheSelect) {
  // The co_return after the throw is not reached, but it makes the lambda a coroutine; without it
  // the exception would leave the call itself, before select had a branch to run.
  auto failing = []() -> asio::awaitable<int> {
    throw std::runtime_error("broken");
    co_return 0;
  };
  auto outcome = runtime.block_on(select(never(), failing()));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "task failed: broken");
}

// Every select makes an executor per branch. One that has ended must let go of all of them, or
// a long-running service would grow with every wait it ever raced against another.
long executors_since(std::size_t before) {
  // Both counts become signed before the subtraction, so a drop gives a negative number instead of
  // wrapping: 3 now against 5 before gives -2.
  return static_cast<long>(detail::live_task_executors()) - static_cast<long>(before);
}

TEST_F(SelectTest, EndedSelectsLetGoOfTheirBranches) {
  using namespace std::chrono_literals;
  auto [tx, rx] = make_queue<int>(4);
  AsyncMutex mutex;
  ManualClock clock;
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>()> run;
  };
  const Case cases[] = {
      {"the ready branch wins",
       [&]() -> asio::awaitable<void> {
         // Keeps lock() pending, so the receive wins while two other branches still have to be
         // cancelled.
         auto held = mutex.try_lock();
         EXPECT_TRUE(tx.try_send(1));
         auto outcome = co_await select(never(), rx.receive(), mutex.lock());
         EXPECT_EQ(outcome.index(), 1u);
       }},
      {"the result comes before the deadline",
       [&]() -> asio::awaitable<void> {
         EXPECT_TRUE(tx.try_send(2));
         auto outcome = co_await timeout(clock, 1h, rx.receive());
         EXPECT_TRUE(outcome);
       }},
      {"the deadline passes first",
       [&]() -> asio::awaitable<void> {
         // With the mutex held, the lock cannot be won, and a timeout of 0s is due without the
         // clock being advanced.
         auto held = mutex.try_lock();
         auto outcome = co_await timeout(clock, 0s, mutex.lock());
         EXPECT_FALSE(outcome);
       }},
      {"a branch fails",
       [&]() -> asio::awaitable<void> {
         auto failing = []() -> asio::awaitable<int> {
           throw std::runtime_error("broken");
           co_return 0;
         };
         bool failed = false;
         try {
           (void)co_await select(never(), failing());
         } catch (const std::runtime_error&) {
           failed = true;
         }
         EXPECT_TRUE(failed);
       }},
      {"selects nest",
       [&]() -> asio::awaitable<void> {
         EXPECT_TRUE(tx.try_send(3));
         // The inner select is won by its second branch, but the outer index counts outer
         // branches, so it is 0.
         auto outcome = co_await select(select(never(), rx.receive()), never());
         EXPECT_EQ(outcome.index(), 0u);
       }},
  };
  run(runtime, [&]() -> asio::awaitable<void> {
    // Taken inside the task that runs the cases, so what this task itself keeps alive is in both
    // counts and drops out of the difference.
    const std::size_t before = detail::live_task_executors();
    for (const Case& c : cases) {
      for (int round = 0; round < 20; ++round) {
        co_await c.run();
        const long left = executors_since(before);
        EXPECT_EQ(left, 0) << c.name << ", round " << round;
        // Executors left behind would also show in the later rounds, so the first failure ends the
        // run.
        if (left != 0) co_return;
      }
    }
  }());
}

TEST_F(SelectTest, AnAbortedSelectLetsGoOfItsBranches) {
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  // Everything happens inside one task, so that no other task's executor comes or goes while
  // the selecting task counts.
  auto left = run(runtime, [&]() -> asio::awaitable<long> {
    auto executor = co_await asio::this_coro::executor;
    auto selecting = spawn(executor, [](AsyncMutex& mutex) -> asio::awaitable<long> {
      const std::size_t before = detail::live_task_executors();
      try {
        (void)co_await select(mutex.lock(), never());
      } catch (const boost::system::system_error&) {
        // The abort arrives as an exception from the co_await. Counting here, after the select has
        // unwound, shows what it left behind, and returning a value lets the join below succeed
        // although the task was aborted.
        co_return executors_since(before);
      }
      ADD_FAILURE() << "select should have been aborted";
      co_return 0;
    }(mutex));
    co_await until([&] { return mutex.waiters() == 1; });
    selecting.abort();
    auto outcome = co_await selecting.join();
    // value_or(0) would turn a failed join into the expected 0, so the failure is reported here
    // first.
    if (!outcome) ADD_FAILURE() << outcome.error().message();
    co_return outcome.value_or(0);
  }());
  EXPECT_EQ(left, 0);
}

}  // namespace
}  // namespace scrivanta::runtime
