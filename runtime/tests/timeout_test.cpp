// Deadlines around whole operations: timeout() and select() racing a sleep against an operation
// of several steps, and against a single wait woken from another thread.
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/event.hpp"
#include "scrivanta/runtime/mutex.hpp"
#include "scrivanta/runtime/oneshot.hpp"
#include "scrivanta/runtime/queue.hpp"
#include "scrivanta/runtime/select.hpp"
#include "scrivanta/runtime/semaphore.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/runtime/task_local.hpp"
#include "support.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace scrivanta::runtime {
namespace {

using namespace std::chrono_literals;
using testing::run;
using testing::until;

constexpr int kTimedOut = -2;

// What the operations of one case share. `stepped` is set by an operation once it is past its
// first step, right before it waits on `rx`.
struct Parts {
  AsyncMutex mutex;
  Semaphore permits{1};
  Event ready;
  std::pair<Sender<int>, Receiver<int>> first = make_queue<int>(4);
  std::pair<Sender<int>, Receiver<int>> second = make_queue<int>(4);
  std::atomic<bool> stepped{false};
};

asio::awaitable<int> then_receive(Parts& parts) {
  parts.stepped = true;
  auto item = co_await parts.second.second.receive();
  co_return item.value_or(-1);
}

asio::awaitable<int> answer() { co_return 1; }

// Operations whose first step completes at once and whose second step waits for an item that
// never comes.
struct CompositeCase {
  const char* name;
  std::function<asio::awaitable<int>(Parts&, ManualClock&)> op;
};

const CompositeCase kComposites[] = {
    {"lock, then receive",
     [](Parts& p, ManualClock&) -> asio::awaitable<int> {
       auto guard = co_await p.mutex.lock();
       co_return co_await then_receive(p);
     }},
    {"acquire a permit, then receive",
     [](Parts& p, ManualClock&) -> asio::awaitable<int> {
       auto permit = co_await p.permits.acquire();
       co_return co_await then_receive(p);
     }},
    {"receive, then receive",
     [](Parts& p, ManualClock&) -> asio::awaitable<int> {
       (void)p.first.first.try_send(1);
       (void)co_await p.first.second.receive();
       co_return co_await then_receive(p);
     }},
    {"wait for an event, then receive",
     [](Parts& p, ManualClock&) -> asio::awaitable<int> {
       p.ready.set();
       co_await p.ready.wait();
       co_return co_await then_receive(p);
     }},
    {"a select, then receive",
     [](Parts& p, ManualClock&) -> asio::awaitable<int> {
       (void)p.first.first.try_send(1);
       (void)co_await select(p.first.second.receive(), never());
       co_return co_await then_receive(p);
     }},
    {"a timeout that is met, then receive",
     [](Parts& p, ManualClock& clock) -> asio::awaitable<int> {
       (void)p.first.first.try_send(1);
       (void)co_await timeout(clock, 1h, p.first.second.receive());
       co_return co_await then_receive(p);
     }},
    {"join a task, then receive",
     [](Parts& p, ManualClock&) -> asio::awaitable<int> {
       auto executor = co_await asio::this_coro::executor;
       (void)co_await spawn(executor, answer()).join();
       co_return co_await then_receive(p);
     }},
};

// The manual clock's time, seen through a clock that arms no timers: timeout() on it races a
// sleep branch instead of a timer.
class SleepOnlyClock final : public Clock {
 public:
  explicit SleepOnlyClock(ManualClock& inner) : inner_(inner) {}
  time_point now() const override { return inner_.now(); }
  asio::awaitable<void> sleep_until(time_point deadline) override { return inner_.sleep_until(deadline); }

 private:
  ManualClock& inner_;
};

// The value a scope with a deadline binds; `op` checks it is there in its every step and gone
// once the scope has ended.
const TaskLocal<std::string> kScoped;

bool sees_scoped() {
  auto value = kScoped.get();
  return value && *value == "scoped";
}

asio::awaitable<int> seeing_scoped(asio::awaitable<int> op) {
  EXPECT_TRUE(sees_scoped());
  const int result = co_await std::move(op);
  EXPECT_TRUE(sees_scoped());
  co_return result;
}

asio::awaitable<int> scoped_within(Clock& clock, asio::awaitable<int> op) {
  auto outcome = co_await kScoped.scope_until(std::make_shared<const std::string>("scoped"), clock, clock.now() + 5s,
                                              seeing_scoped(std::move(op)));
  EXPECT_FALSE(kScoped.get());
  co_return outcome ? *outcome : kTimedOut;
}

// The ways of putting a deadline on an operation.
struct Race {
  const char* name;
  std::function<asio::awaitable<int>(ManualClock&, asio::awaitable<int>)> run;
};

const Race kRaces[] = {
    {"timeout",
     [](ManualClock& clock, asio::awaitable<int> op) -> asio::awaitable<int> {
       auto outcome = co_await timeout(clock, 5s, std::move(op));
       co_return outcome ? *outcome : kTimedOut;
     }},
    {"timeout on a clock that only sleeps",
     [](ManualClock& clock, asio::awaitable<int> op) -> asio::awaitable<int> {
       SleepOnlyClock sleeping(clock);
       auto outcome = co_await timeout(sleeping, 5s, std::move(op));
       co_return outcome ? *outcome : kTimedOut;
     }},
    {"a scope with a deadline",
     [](ManualClock& clock, asio::awaitable<int> op) -> asio::awaitable<int> {
       co_return co_await scoped_within(clock, std::move(op));
     }},
    {"a scope with a deadline on a clock that only sleeps",
     [](ManualClock& clock, asio::awaitable<int> op) -> asio::awaitable<int> {
       SleepOnlyClock sleeping(clock);
       co_return co_await scoped_within(sleeping, std::move(op));
     }},
    {"select with a sleep",
     [](ManualClock& clock, asio::awaitable<int> op) -> asio::awaitable<int> {
       auto outcome = co_await select(std::move(op), sleep_for(clock, 5s));
       co_return outcome.index() == 0 ? std::get<0>(outcome) : kTimedOut;
     }},
};

class TimeoutTest : public ::testing::Test {
 protected:
  Runtime runtime{{.worker_threads = 4, .blocking_threads = 1}};
};

TEST_F(TimeoutTest, TheDeadlineHoldsPastTheFirstStepOfACompositeOperation) {
  for (const Race& race : kRaces) {
    for (const CompositeCase& c : kComposites) {
      SCOPED_TRACE(::testing::Message() << race.name << ": " << c.name);
      Parts parts;
      ManualClock clock;
      auto racing = spawn(runtime, race.run(clock, c.op(parts, clock)));
      // Past its first step the operation waits for an item; the deadline is still armed.
      run(runtime, until([&] { return parts.stepped.load() && clock.sleepers() == 1; }));
      clock.advance(5s);
      EXPECT_EQ(*run(runtime, racing.join()), kTimedOut);
      // The operation was aborted, under its own rules: it holds nothing and waits for nothing.
      EXPECT_FALSE(parts.mutex.is_locked());
      EXPECT_EQ(parts.permits.available(), 1u);
      EXPECT_EQ(clock.sleepers(), 0u);
      ASSERT_TRUE(parts.second.first.try_send(7));
      EXPECT_EQ(parts.second.second.try_receive(), 7);
    }
  }
}

TEST_F(TimeoutTest, ACompositeOperationThatCompletesInTimeWins) {
  for (const Race& race : kRaces) {
    for (const CompositeCase& c : kComposites) {
      SCOPED_TRACE(::testing::Message() << race.name << ": " << c.name);
      Parts parts;
      ManualClock clock;
      auto racing = spawn(runtime, race.run(clock, c.op(parts, clock)));
      run(runtime, until([&] { return parts.stepped.load() && clock.sleepers() == 1; }));
      ASSERT_TRUE(parts.second.first.try_send(7));
      EXPECT_EQ(*run(runtime, racing.join()), 7);
      EXPECT_EQ(clock.sleepers(), 0u);  // the sleep lost and was cancelled
      EXPECT_FALSE(parts.mutex.is_locked());
    }
  }
}

// Past its last library wait, the operation ignores the abort and still completes: what it
// produced is the result of timeout(), not lost to the deadline.
TEST_F(TimeoutTest, AResultTheOperationStillProducesAtTheDeadlineIsReturned) {
  auto [tx, rx] = make_queue<int>(4);
  ManualClock clock;
  std::atomic<bool> received{false};
  auto op = [](Receiver<int>& rx, std::atomic<bool>& received) -> asio::awaitable<int> {
    auto item = co_await rx.receive();
    received = true;
    // A step outside this library that ends only when cancelled, and shrugs that off.
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer forever(executor, asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return item.value_or(-1);
  };
  ASSERT_TRUE(tx.try_send(4));
  auto racing = spawn(runtime, timeout(clock, 5s, op(rx, received)));
  run(runtime, until([&] { return received.load() && clock.sleepers() == 1; }));
  clock.advance(5s);
  auto outcome = *run(runtime, racing.join());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, 4);
  EXPECT_EQ(rx.size(), 0u);
}

// The deadline and the awaited item arrive together, in either order: the item is either the
// result or still queued, never lost.
TEST_F(TimeoutTest, AnItemArrivingWithTheDeadlineIsNeverLost) {
  struct Op {
    const char* name;
    std::function<asio::awaitable<std::optional<int>>(Parts&)> op;
  };
  const Op ops[] = {
      {"a single receive",
       [](Parts& p) {
         p.stepped = true;
         return p.second.second.receive();
       }},
      {"lock, then receive",
       [](Parts& p) -> asio::awaitable<std::optional<int>> {
         auto guard = co_await p.mutex.lock();
         p.stepped = true;
         co_return co_await p.second.second.receive();
       }},
  };
  for (const Op& o : ops) {
    for (bool item_first : {true, false}) {
      for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(::testing::Message()
                     << o.name << (item_first ? ", item first" : ", deadline first") << ", round " << round);
        Parts parts;
        ManualClock clock;
        auto racing = spawn(runtime, [](ManualClock& clock, Parts& parts, const Op& o) -> asio::awaitable<int> {
          auto outcome = co_await timeout(clock, 5s, o.op(parts));
          co_return outcome ? outcome->value_or(-1) : kTimedOut;
        }(clock, parts, o));
        run(runtime, until([&] { return parts.stepped.load() && clock.sleepers() == 1; }));
        if (item_first) {
          ASSERT_TRUE(parts.second.first.try_send(7));
          clock.advance(5s);
        } else {
          clock.advance(5s);
          ASSERT_TRUE(parts.second.first.try_send(7));
        }
        const int result = *run(runtime, racing.join());
        const std::size_t queued = parts.second.second.size();
        EXPECT_TRUE((result == 7 && queued == 0) || (result == kTimedOut && queued == 1))
            << "result " << result << ", still queued " << queued;
        EXPECT_FALSE(parts.mutex.is_locked());
      }
    }
  }
}

// An item sent from a thread outside the runtime wakes a receive raced against a long deadline
// on the real clock; the deadline never passes here, so every item must be received.
TEST_F(TimeoutTest, ItemsFromAnotherThreadBeatALongDeadline) {
  constexpr int kRounds = 300;
  constexpr int kItems = 20;
  for (int round = 0; round < kRounds; ++round) {
    auto [tx, rx] = make_queue<int>(kItems);
    std::thread producer([tx = tx]() mutable {
      for (int i = 0; i < kItems; ++i) {
        std::this_thread::sleep_for(10us);  // spreads the items out; nothing depends on it
        ASSERT_TRUE(tx.try_send(i));
      }
    });
    for (int i = 0; i < kItems; ++i) {
      auto outcome = runtime.block_on(timeout(steady_clock(), 20s, rx.receive()));
      ASSERT_TRUE(outcome) << outcome.error().message();
      ASSERT_TRUE(*outcome) << "timed out in round " << round << " waiting for item " << i;
      ASSERT_EQ(**outcome, std::optional<int>(i));
    }
    producer.join();
  }
}

// A timeout raced as a branch of a select: its deadline passing is that branch taking effect (the
// other branch then takes nothing, even a lock handed to it right after the deadline), and a
// select won by the other branch ends the timeout's deadline with it.
TEST_F(TimeoutTest, ATimeoutRacedInASelectTakesEffectOnlyWhenItsDeadlineComes) {
  for (bool sleep_only : {false, true}) {
    for (bool deadline_first : {true, false}) {
      for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(::testing::Message()
                     << (sleep_only ? "a clock that only sleeps" : "the manual clock")
                     << (deadline_first ? ", deadline first" : ", unlocked first") << ", round " << round);
        ManualClock manual;
        SleepOnlyClock sleeping(manual);
        Clock& clock = sleep_only ? static_cast<Clock&>(sleeping) : manual;
        AsyncMutex mutex;
        auto held = mutex.try_lock();
        auto racing = spawn(runtime, [](Clock& clock, AsyncMutex& mutex) -> asio::awaitable<int> {
          auto outcome = co_await select_biased(timeout(clock, 5s, never()), mutex.lock());
          if (outcome.index() == 1) co_return std::get<1>(outcome) ? 1 : -1;
          EXPECT_FALSE(std::get<0>(outcome));
          if (!std::get<0>(outcome)) {
            EXPECT_EQ(std::get<0>(outcome).error().after, 5s);
          }
          co_return kTimedOut;
        }(clock, mutex));
        run(runtime, until([&] { return manual.sleepers() == 1 && mutex.waiters() == 1; }));
        // Both wake-ups go to the selecting task's strand in this order.
        if (deadline_first) manual.advance(5s);
        held.reset();
        const int result = *run(runtime, racing.join());
        EXPECT_EQ(result, deadline_first ? kTimedOut : 1);
        EXPECT_EQ(manual.sleepers(), 0u);  // whoever won, the deadline is gone
        EXPECT_FALSE(mutex.is_locked());   // a lock handed to the loser was passed back
        EXPECT_EQ(mutex.waiters(), 0u);
      }
    }
  }
}

// A task whose timeouts armed, fired or cancelled their timers leaves nothing alive once it has
// ended: a race and its timer holding each other would keep the task's executor (and so every
// task that ever timed out) alive for ever.
TEST_F(TimeoutTest, AnEndedTaskLeavesNoTimerAndNoRaceBehind) {
  ManualClock manual;
  struct Case {
    const char* name;
    std::function<asio::awaitable<bool>()> run;
  };
  const auto after_a_yield = []() -> asio::awaitable<int> {
    co_await testing::yield();
    co_return 1;
  };
  const Case cases[] = {
      {"real clock, the result comes first",
       [&]() -> asio::awaitable<bool> { co_return (co_await timeout(steady_clock(), 1h, after_a_yield())) == 1; }},
      {"real clock, the deadline passes first",
       []() -> asio::awaitable<bool> { co_return !co_await timeout(steady_clock(), 1ms, never()); }},
      {"real clock, the deadline passed at the call",
       []() -> asio::awaitable<bool> { co_return !co_await timeout(steady_clock(), -1s, never()); }},
      {"manual clock, the result comes first",
       [&]() -> asio::awaitable<bool> { co_return (co_await timeout(manual, 1h, after_a_yield())) == 1; }},
      {"manual clock, the deadline passes first",
       [&]() -> asio::awaitable<bool> {
         auto advancing = [](ManualClock& manual) -> asio::awaitable<int> {
           co_await testing::yield();
           manual.advance(1h);
           co_await never();
           co_return 0;
         };
         co_return !co_await timeout(manual, 1h, advancing(manual));
       }},
      {"manual clock, the deadline passed at the call",
       [&]() -> asio::awaitable<bool> { co_return !co_await timeout(manual, 0s, never()); }},
      {"real clock, a scope with a deadline, the result comes first",
       [&]() -> asio::awaitable<bool> {
         co_return (co_await kScoped.scope_until(std::make_shared<const std::string>("scoped"), steady_clock(),
                                                 steady_clock().now() + 1h, after_a_yield())) == 1;
       }},
      {"real clock, a scope with a deadline, the deadline passes first",
       []() -> asio::awaitable<bool> {
         co_return !co_await kScoped.scope_until(std::make_shared<const std::string>("scoped"), steady_clock(),
                                                 steady_clock().now() + 1ms, never());
       }},
  };
  const auto settled_at = testing::settled_executors;
  const std::size_t before = settled_at(detail::live_task_executors());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 5; ++round) EXPECT_TRUE(run(runtime, c.run()));
    EXPECT_EQ(settled_at(before), before);
    EXPECT_EQ(manual.sleepers(), 0u);
  }
}

// A receive that carries its own deadline (a timer that ends the wait, no race) gives what
// timeout() around receive() gives, on a clock that arms timers and, through the race, on one
// that only sleeps: the value when it comes in time, TimedOut once the deadline has come (and a
// value sent afterwards stays for the next receive), Closed when the sender goes, nothing taken
// by an aborted receive, and no timer left behind in any case.
struct DeadlineClock {
  const char* name;
  bool sleep_only;
};
const DeadlineClock kDeadlineClocks[] = {{"the manual clock", false}, {"a clock that only sleeps", true}};

// -1: closed; kTimedOut: timed out; otherwise the value.
asio::awaitable<int> receive_within(Clock& clock, Clock::duration limit, OneshotReceiver<int>& rx,
                                    std::atomic<bool>& started) {
  started = true;
  auto outcome = co_await rx.receive_until(clock, clock.now() + limit);
  if (!outcome) {
    EXPECT_EQ(outcome.error().after, limit);
    co_return kTimedOut;
  }
  co_return outcome->value_or(-1);
}

// Makes a race of never() against a deadline `ahead` from now, says so in `made`, awaits it once
// `go` is set, and gives its TimedOut's time (none: it did not time out).
asio::awaitable<std::optional<Clock::duration>> timed_out_after(Clock& clock, Clock::duration ahead, bool scoped,
                                                                std::atomic<bool>& made, std::atomic<bool>& go) {
  const auto deadline = clock.now() + ahead;
  auto race = scoped ? kScoped.scope_until(std::make_shared<const std::string>("scoped"), clock, deadline, never())
                     : timeout_at(clock, deadline, never());
  made = true;
  co_await until([&go] { return go.load(); });
  auto outcome = co_await std::move(race);
  if (outcome) co_return std::nullopt;
  co_return outcome.error().after;
}

// A deadline's TimedOut holds the time from the await to the deadline: the clock is read when
// the race starts, not when its awaitable is made, and a deadline passed already gives a
// negative time. The same for a scope with a deadline and on a clock that only sleeps.
TEST_F(TimeoutTest, ATimedOutHoldsTheTimeFromTheAwaitToTheDeadline) {
  struct Case {
    const char* name;
    Clock::duration ahead;     // the deadline, from the time the awaitable is made
    Clock::duration before;    // the clock's advance between making it and awaiting it
    Clock::duration expected;  // TimedOut's time
  };
  const Case cases[] = {
      {"awaited at once", 5s, 0s, 5s},
      {"awaited later", 5s, 2s, 3s},
      {"the deadline passed before the await", 5s, 7s, -2s},
      {"the deadline passed before the call", -1s, 0s, -1s},
  };
  for (const DeadlineClock& kind : kDeadlineClocks) {
    for (const bool scoped : {false, true}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << kind.name << (scoped ? ", a scope with a deadline: " : ": ") << c.name);
        ManualClock manual;
        SleepOnlyClock sleeping(manual);
        Clock& clock = kind.sleep_only ? static_cast<Clock&>(sleeping) : manual;
        std::atomic<bool> made{false}, go{false};
        auto racing = spawn(runtime, timed_out_after(clock, c.ahead, scoped, made, go));
        run(runtime, until([&] { return made.load(); }));
        manual.advance(c.before);
        go = true;
        if (c.expected > 0s) {
          run(runtime, until([&] { return manual.sleepers() == 1; }));
          manual.advance(c.expected);
        }
        auto after = run(runtime, racing.join());
        ASSERT_TRUE(after) << after.error().message();
        ASSERT_TRUE(*after);
        EXPECT_EQ(**after, c.expected);
        EXPECT_EQ(manual.sleepers(), 0u);
      }
    }
  }
}

TEST_F(TimeoutTest, AReceiveWithItsOwnDeadlineEndsAsATimeoutAroundItWould) {
  enum class Then { SendInTime, PassTheDeadline, DropTheSender, Abort };
  struct Case {
    const char* name;
    Then then;
    int expected;     // the receive's result; 0: it was aborted
    bool value_left;  // a value sent after the end is there for the next receive
  };
  const Case cases[] = {
      {"the value comes in time", Then::SendInTime, 7, false},
      {"the deadline comes first", Then::PassTheDeadline, kTimedOut, true},
      {"the sender goes without a value", Then::DropTheSender, -1, false},
      {"the receiving task is aborted", Then::Abort, 0, true},
  };
  for (const DeadlineClock& kind : kDeadlineClocks) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << kind.name << ": " << c.name);
      ManualClock manual;
      SleepOnlyClock sleeping(manual);
      Clock& clock = kind.sleep_only ? static_cast<Clock&>(sleeping) : manual;
      auto [tx, rx] = make_oneshot<int>();
      std::atomic<bool> started{false};
      auto receiving = spawn(runtime, receive_within(clock, 5s, rx, started));
      run(runtime, until([&] { return started.load() && manual.sleepers() == 1; }));
      switch (c.then) {
        case Then::SendInTime: ASSERT_TRUE(tx.send(7)); break;
        case Then::PassTheDeadline: manual.advance(5s); break;
        case Then::DropTheSender: tx = OneshotSender<int>(); break;
        case Then::Abort: receiving.abort(); break;
      }
      auto result = run(runtime, receiving.join());
      if (c.expected == 0) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, TaskErrorKind::Cancelled);
      } else {
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(*result, c.expected);
      }
      EXPECT_EQ(manual.sleepers(), 0u);
      if (c.value_left) {
        ASSERT_TRUE(tx.send(9));
        EXPECT_EQ(rx.try_receive(), 9);
      }
    }
  }
}

// At the call: a value already there wins even over a deadline that has passed; without one, a
// passed deadline times out at once and arms nothing.
TEST_F(TimeoutTest, AReceiveWithItsOwnDeadlineDecidesAtOnceWhenItCan) {
  for (const DeadlineClock& kind : kDeadlineClocks) {
    for (bool value_there : {true, false}) {
      SCOPED_TRACE(::testing::Message() << kind.name << (value_there ? ", value there" : ", no value"));
      ManualClock manual;
      SleepOnlyClock sleeping(manual);
      Clock& clock = kind.sleep_only ? static_cast<Clock&>(sleeping) : manual;
      auto [tx, rx] = make_oneshot<int>();
      if (value_there) {
        ASSERT_TRUE(tx.send(3));
      }
      std::atomic<bool> started{false};
      EXPECT_EQ(run(runtime, receive_within(clock, 0s, rx, started)), value_there ? 3 : kTimedOut);
      EXPECT_EQ(manual.sleepers(), 0u);
    }
  }
}

// The value and the deadline arriving together, in either order: the value is either the
// result or still there, never lost.
TEST_F(TimeoutTest, AValueArrivingWithItsReceivesDeadlineIsNeverLost) {
  for (bool value_first : {true, false}) {
    for (int round = 0; round < 50; ++round) {
      SCOPED_TRACE(::testing::Message() << (value_first ? "value first" : "deadline first") << ", round " << round);
      ManualClock clock;
      auto [tx, rx] = make_oneshot<int>();
      std::atomic<bool> started{false};
      auto receiving = spawn(runtime, receive_within(clock, 5s, rx, started));
      run(runtime, until([&] { return started.load() && clock.sleepers() == 1; }));
      if (value_first) {
        ASSERT_TRUE(tx.send(7));
        clock.advance(5s);
      } else {
        clock.advance(5s);
        ASSERT_TRUE(tx.send(7));
      }
      const int result = *run(runtime, receiving.join());
      const auto left = rx.try_receive();
      EXPECT_TRUE((result == 7 && !left) || (result == kTimedOut && left == 7)) << "result " << result;
    }
  }
}

// Raced as a branch of a select, its deadline coming is that branch taking effect (the lock
// handed to the other branch right after is passed back), and the other branch winning first
// ends the receive and its deadline.
TEST_F(TimeoutTest, AReceiveWithItsOwnDeadlineRacedInASelectTakesEffectOnlyWhenItsDeadlineComes) {
  for (bool deadline_first : {true, false}) {
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(::testing::Message() << (deadline_first ? "deadline first" : "unlocked first") << ", round "
                                        << round);
      ManualClock clock;
      AsyncMutex mutex;
      auto held = mutex.try_lock();
      auto [tx, rx] = make_oneshot<int>();
      auto racing =
          spawn(runtime, [](Clock& clock, AsyncMutex& mutex, OneshotReceiver<int>& rx) -> asio::awaitable<int> {
            auto outcome = co_await select_biased(rx.receive_until(clock, clock.now() + 5s), mutex.lock());
            if (outcome.index() == 1) co_return std::get<1>(outcome) ? 1 : -1;
            EXPECT_FALSE(std::get<0>(outcome));
            co_return kTimedOut;
          }(clock, mutex, rx));
      run(runtime, until([&] { return clock.sleepers() == 1 && mutex.waiters() == 1; }));
      if (deadline_first) clock.advance(5s);
      held.reset();
      EXPECT_EQ(*run(runtime, racing.join()), deadline_first ? kTimedOut : 1);
      EXPECT_EQ(clock.sleepers(), 0u);
      EXPECT_FALSE(mutex.is_locked());
      EXPECT_EQ(mutex.waiters(), 0u);
      ASSERT_TRUE(tx.send(9));
      EXPECT_EQ(rx.try_receive(), 9);
    }
  }
}

// The two forms of a deadline around an operation that arm a timer (on the manual clock).
struct TimedForm {
  const char* name;
  bool scoped;
};
const TimedForm kTimedForms[] = {{"timeout", false}, {"a scope with a deadline", true}};

template <typename T>
asio::awaitable<std::expected<T, TimedOut>> timed(const TimedForm& form, Clock& clock, Clock::time_point deadline,
                                                  asio::awaitable<T> op) {
  if (form.scoped) {
    co_return co_await kScoped.scope_until(std::make_shared<const std::string>("scoped"), clock, deadline,
                                           std::move(op));
  }
  co_return co_await timeout_at(clock, deadline, std::move(op));
}

asio::awaitable<int> forever() {
  co_await never();
  co_return 0;
}

// However a timeout ended, its caller goes on as itself: on the executor it had before, without
// the scope's value, with waits of its own that take effect (the deadline's win decided nothing
// of the caller's), and with an abort that reaches the caller's own wait.
TEST_F(TimeoutTest, AfterATimeoutTheCallerGoesOnAsItself) {
  enum class End { AtTheCall, AfterAWait, DeadlinePasses, DeadlinePassedAtTheCall };
  struct Case {
    const char* name;
    End end;
    int expected;
  };
  const Case cases[] = {
      {"the result is ready at the call", End::AtTheCall, 1},
      {"the result comes after a wait", End::AfterAWait, 7},
      {"the deadline passes first", End::DeadlinePasses, kTimedOut},
      {"the deadline passed at the call", End::DeadlinePassedAtTheCall, kTimedOut},
  };
  for (const TimedForm& form : kTimedForms) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << form.name << ": " << c.name);
      ManualClock clock;
      Parts parts;
      std::atomic<int> result{0};
      auto task = spawn(runtime,
                        [](const TimedForm& form, const Case& c, ManualClock& clock, Parts& parts,
                           std::atomic<int>& result) -> asio::awaitable<void> {
                          const auto before = co_await asio::this_coro::executor;
                          asio::awaitable<int> op = c.end == End::AtTheCall    ? answer()
                                                    : c.end == End::AfterAWait ? then_receive(parts)
                                                                               : forever();
                          const auto limit = c.end == End::DeadlinePassedAtTheCall ? -1s : 5s;
                          auto outcome = co_await timed(form, clock, clock.now() + limit, std::move(op));
                          EXPECT_TRUE(co_await asio::this_coro::executor == before);
                          EXPECT_FALSE(kScoped.get());
                          result = outcome ? *outcome : kTimedOut;
                          auto item = co_await parts.first.second.receive();
                          EXPECT_EQ(item, std::optional<int>(9));
                          parts.stepped = true;
                          // Ends only by the abort (or, when the abort is lost, by the sender's end).
                          (void)co_await parts.first.second.receive();
                          ADD_FAILURE() << "the caller's abort did not end its wait";
                        }(form, c, clock, parts, result));
      if (c.end == End::AfterAWait) {
        run(runtime, until([&] { return parts.stepped.load() && clock.sleepers() == 1; }));
        parts.stepped = false;
        ASSERT_TRUE(parts.second.first.try_send(7));
      } else if (c.end == End::DeadlinePasses) {
        run(runtime, until([&] { return clock.sleepers() == 1; }));
        clock.advance(5s);
      }
      run(runtime, until([&] { return result.load() != 0; }));
      EXPECT_EQ(result.load(), c.expected);
      EXPECT_EQ(clock.sleepers(), 0u);
      ASSERT_TRUE(parts.first.first.try_send(9));
      run(runtime, until([&] { return parts.stepped.load(); }));
      task.abort();
      auto joined = runtime.block_on(timeout(steady_clock(), 20s, task.join()));
      if (!joined || !*joined) {
        ADD_FAILURE() << "the caller's abort did not end its wait";
        auto ending = std::move(parts.first.first);
      }
      auto ended = run(runtime, task.join());
      ASSERT_FALSE(ended);
      EXPECT_EQ(ended.error().kind, TaskErrorKind::Cancelled);
    }
  }
}

// The operation runs first, up to its first wait, and only then is the deadline armed: a result
// ready at the call wins over a deadline that has passed already, and a deadline the operation
// arms in that first step for the same moment as the timeout's comes first, as it was armed
// first (its receive times out, and that result is the timeout's).
TEST_F(TimeoutTest, TheOperationRunsUpToItsFirstWaitBeforeTheDeadlineIsArmed) {
  constexpr int kOwnDeadline = -3;
  const auto own_receive = [](OneshotReceiver<int>& rx, Clock& clock, Clock::time_point deadline) {
    return [](OneshotReceiver<int>& rx, Clock& clock, Clock::time_point deadline) -> asio::awaitable<int> {
      auto received = co_await rx.receive_until(clock, deadline);
      co_return received ? received->value_or(-1) : kOwnDeadline;
    }(rx, clock, deadline);
  };
  struct Case {
    const char* name;
    int expected;
  };
  const Case cases[] = {
      {"a value there at the call, the deadline passed", 4},
      {"a receive with its own deadline at the same moment", kOwnDeadline},
      {"an operation whose receive has its own deadline at the same moment", kOwnDeadline},
  };
  for (const TimedForm& form : kTimedForms) {
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(::testing::Message() << form.name << ": " << c.name);
      ManualClock clock;
      auto [tx, rx] = make_oneshot<int>();
      if (i == 0) {
        ASSERT_TRUE(tx.send(4));
      }
      const auto deadline = clock.now() + (i == 0 ? -1s : 5s);
      auto racing = spawn(runtime,
                          [](const TimedForm& form, std::size_t i, ManualClock& clock, Clock::time_point deadline,
                             OneshotReceiver<int>& rx, auto own_receive) -> asio::awaitable<int> {
                            if (i == 0) {
                              auto outcome = co_await timed(form, clock, deadline, rx.receive());
                              co_return outcome ? outcome->value_or(-1) : kTimedOut;
                            }
                            if (i == 1) {
                              // The receive is the operation itself.
                              auto outcome = co_await timed(form, clock, deadline, rx.receive_until(clock, deadline));
                              if (!outcome) co_return kTimedOut;
                              co_return *outcome ? (*outcome)->value_or(-1) : kOwnDeadline;
                            }
                            auto outcome = co_await timed(form, clock, deadline, own_receive(rx, clock, deadline));
                            co_return outcome ? *outcome : kTimedOut;
                          }(form, i, clock, deadline, rx, own_receive));
      if (i != 0) {
        run(runtime, until([&] { return clock.sleepers() == 2; }));
        clock.advance(5s);
      }
      EXPECT_EQ(*run(runtime, racing.join()), c.expected);
      EXPECT_EQ(clock.sleepers(), 0u);
    }
  }
}

// On the real clock, values sent from a thread outside the runtime beat a long deadline every
// time, and the receives leave no timer or executor behind.
TEST_F(TimeoutTest, ValuesFromAnotherThreadBeatTheirReceivesLongDeadline) {
  const std::size_t before = testing::settled_executors(detail::live_task_executors());
  for (int round = 0; round < 500; ++round) {
    auto [tx, rx] = make_oneshot<int>();
    std::thread sender([tx = std::move(tx), round]() mutable { ASSERT_TRUE(tx.send(round)); });
    auto outcome = runtime.block_on(rx.receive_until(steady_clock(), steady_clock().now() + 20s));
    sender.join();
    ASSERT_TRUE(outcome) << outcome.error().message();
    ASSERT_TRUE(*outcome) << "timed out in round " << round;
    ASSERT_EQ(**outcome, round);
  }
  EXPECT_EQ(testing::settled_executors(before), before);
}

}  // namespace
}  // namespace scrivanta::runtime
