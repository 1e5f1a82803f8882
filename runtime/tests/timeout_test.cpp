// Deadlines around whole operations: timeout() and select() racing a sleep against an operation
// of several steps, and against a single wait woken from another thread.
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/event.hpp"
#include "scrivanta/runtime/mutex.hpp"
#include "scrivanta/runtime/queue.hpp"
#include "scrivanta/runtime/select.hpp"
#include "scrivanta/runtime/semaphore.hpp"
#include "scrivanta/runtime/task.hpp"
#include "support.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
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

// The two ways of putting a deadline on an operation.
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

}  // namespace
}  // namespace scrivanta::runtime
