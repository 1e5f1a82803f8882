#include "scrivanta/runtime/queue.hpp"

#include "scrivanta/runtime/task.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace scrivanta::runtime {
namespace {

using testing::run;
using testing::until;

struct Item {
  int producer;
  int sequence;
};

class QueueTest : public ::testing::Test {
 protected:
  Runtime runtime{{.worker_threads = 6, .blocking_threads = 2}};
};

TEST_F(QueueTest, ManyProducersOneConsumerLoseAndDuplicateNothing) {
  constexpr int kProducers = 8;
  constexpr int kItems = 4000;
  auto [tx, rx] = make_queue<Item>(16);
  std::vector<Task<void>> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back(spawn(runtime, [](Sender<Item> tx, int p) -> asio::awaitable<void> {
      for (int i = 0; i < kItems; ++i) {
        // Half the items go through the non-waiting path, retried until there is room.
        if (i % 2 == 0) {
          auto sent = co_await tx.send(Item{p, i});
          EXPECT_TRUE(sent);
        } else {
          Item item{p, i};
          for (;;) {
            auto result = tx.try_send(item);
            if (result) break;
            EXPECT_EQ(result.outcome, TrySendOutcome::Full);
            item = *result.rejected;
            co_await testing::yield();
          }
        }
      }
    }(tx, p)));
  }
  tx = Sender<Item>();  // the consumer must see the end once every producer is done

  auto seen = run(runtime, [](Receiver<Item> rx) -> asio::awaitable<std::map<int, std::vector<int>>> {
    std::map<int, std::vector<int>> seen;
    while (auto item = co_await rx.receive()) seen[item->producer].push_back(item->sequence);
    co_return seen;
  }(std::move(rx)));

  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kProducers));
  for (auto& [producer, sequence] : seen) {
    ASSERT_EQ(sequence.size(), static_cast<std::size_t>(kItems)) << "producer " << producer;
    // Each producer's items arrive in its own order, each exactly once.
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(sequence[i], i) << "producer " << producer;
  }
}

TEST_F(QueueTest, TrySendReportsFullAndClosed) {
  auto [tx, rx] = make_queue<int>(2);
  struct Case {
    const char* what;
    std::function<void()> setup;
    TrySendOutcome expected;
  };
  std::vector<Case> cases{
      {"room left", [] {}, TrySendOutcome::Sent},
      {"last place", [] {}, TrySendOutcome::Sent},
      {"full", [] {}, TrySendOutcome::Full},
      {"room again after a receive", [&] { EXPECT_EQ(*rx.try_receive(), 1); }, TrySendOutcome::Sent},
      {"receiver closed", [&] { rx.close(); }, TrySendOutcome::Closed},
  };
  int next = 1;
  for (auto& c : cases) {
    c.setup();
    auto result = tx.try_send(next);
    EXPECT_EQ(result.outcome, c.expected) << c.what;
    if (result) {
      EXPECT_FALSE(result.rejected) << c.what;
      ++next;
    } else {
      ASSERT_TRUE(result.rejected) << c.what;
      EXPECT_EQ(*result.rejected, next) << c.what;
    }
  }
  // Items queued before the close are still delivered, then the end.
  EXPECT_EQ(*rx.try_receive(), 2);
  EXPECT_EQ(*rx.try_receive(), 3);
  EXPECT_EQ(rx.try_receive().error(), TryReceiveError::Closed);
}

std::atomic<int> g_weighed{0};

// A queue bounded by weight as well as count: an item that would take the held weight past the
// limit is refused, whatever room the count leaves, until taking items frees that weight; an
// empty queue takes an item heavier than the limit alone. Each item is weighed once, when it is
// sent, however it leaves the queue.
TEST_F(QueueTest, TrySendHoldsTheWeightBound) {
  g_weighed = 0;
  auto [tx, rx] = make_queue<std::string>(100, QueueWeight<std::string>{.limit = 10, .weigh = [](const std::string& s) {
                                                                          ++g_weighed;
                                                                          return s.size();
                                                                        }});
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::string item;
    TrySendOutcome expected;
  };
  std::vector<Case> cases{
      {"fits", [] {}, "aaaa", TrySendOutcome::Sent},
      {"fills the limit exactly", [] {}, "bbbbbb", TrySendOutcome::Sent},
      {"one byte over, with room by count", [] {}, "c", TrySendOutcome::Full},
      {"room again once an item is taken", [&] { EXPECT_EQ(*rx.try_receive(), "aaaa"); }, "dddd", TrySendOutcome::Sent},
      {"heavier than the limit behind others", [] {}, std::string(11, 'e'), TrySendOutcome::Full},
      {"heavier than the limit into an empty queue",
       [&] {
         EXPECT_EQ(*rx.try_receive(), "bbbbbb");
         EXPECT_EQ(*rx.try_receive(), "dddd");
       },
       std::string(11, 'f'), TrySendOutcome::Sent},
      {"nothing behind the heavy one", [] {}, "g", TrySendOutcome::Full},
  };
  for (auto& c : cases) {
    c.setup();
    EXPECT_EQ(tx.has_room_for(c.item.size()), c.expected == TrySendOutcome::Sent) << c.what;
    EXPECT_EQ(tx.try_send(c.item).outcome, c.expected) << c.what;
  }
  EXPECT_EQ(*rx.try_receive(), std::string(11, 'f'));
  EXPECT_TRUE(tx.try_send("h"));
  EXPECT_EQ(*rx.try_receive(), "h");
  EXPECT_EQ(g_weighed.load(), static_cast<int>(cases.size()) + 1);
}

TEST_F(QueueTest, SendersLearnThatTheReceiverIsGone) {
  auto [tx, rx] = make_queue<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  auto watcher = spawn(runtime, [](Sender<int> tx) -> asio::awaitable<bool> {
    co_await tx.closed();
    co_return tx.is_closed();
  }(tx));
  // A sender waiting for room gets its item back when the receiver goes away.
  auto blocked = spawn(runtime, [](Sender<int> tx) -> asio::awaitable<int> {
    auto sent = co_await tx.send(42);
    co_return sent ? -1 : sent.error().value;
  }(tx));
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send(2).outcome, TrySendOutcome::Closed);
  EXPECT_TRUE(*run(runtime, watcher.join()));
  EXPECT_EQ(*run(runtime, blocked.join()), 42);
}

TEST_F(QueueTest, ReceiverLearnsThatEverySenderIsGoneAfterTheQueuedItems) {
  auto [tx, rx] = make_queue<int>(4);
  auto second = tx;
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(second.try_send(2));
  tx = Sender<int>();
  EXPECT_EQ(rx.try_receive(), 1);
  second = Sender<int>();
  auto rest = run(runtime, [](Receiver<int>& rx) -> asio::awaitable<std::vector<std::optional<int>>> {
    std::vector<std::optional<int>> got;
    got.push_back(co_await rx.receive());
    got.push_back(co_await rx.receive());
    co_return got;
  }(rx));
  EXPECT_EQ(rest, (std::vector<std::optional<int>>{2, std::nullopt}));
}

TEST_F(QueueTest, DroppingTheReceiverDestroysQueuedItems) {
  // Items may own reply slots; their owners must learn that nobody will answer.
  auto [tx, rx] = make_queue<std::shared_ptr<int>>(4);
  auto item = std::make_shared<int>(5);
  std::weak_ptr<int> watch = item;
  ASSERT_TRUE(tx.try_send(std::move(item)));
  { auto gone = std::move(rx); }
  EXPECT_TRUE(watch.expired());
}

TEST_F(QueueTest, AbortedSendEnqueuesNothingAndPassesItsTurnOn) {
  auto [tx, rx] = make_queue<int>(1);
  ASSERT_TRUE(tx.try_send(0));
  auto first = spawn(runtime, [](Sender<int> tx) -> asio::awaitable<void> { (void)co_await tx.send(1); }(tx));
  auto second = spawn(runtime, [](Sender<int> tx) -> asio::awaitable<void> { (void)co_await tx.send(2); }(tx));
  // Both wait for room; a try_send may not jump the queue.
  run(runtime, until([&] { return tx.try_send(9).outcome == TrySendOutcome::Full && !first.is_finished(); }));
  first.abort();
  EXPECT_EQ(run(runtime, first.join()).error().kind, TaskErrorKind::Cancelled);
  auto got = run(runtime, [](Receiver<int>& rx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    got.push_back(*co_await rx.receive());
    got.push_back(*co_await rx.receive());
    co_return got;
  }(rx));
  EXPECT_EQ(got, (std::vector<int>{0, 2}));
  EXPECT_TRUE(run(runtime, second.join()));
  EXPECT_EQ(rx.try_receive().error(), TryReceiveError::Empty);
}

TEST_F(QueueTest, AbortedReceiveTakesNothing) {
  auto [tx, rx] = make_queue<int>(4);
  auto rx_shared = std::make_shared<Receiver<int>>(std::move(rx));
  std::atomic<bool> waiting{false};
  auto receiver =
      spawn(runtime, [](std::shared_ptr<Receiver<int>> rx, std::atomic<bool>& waiting) -> asio::awaitable<int> {
        waiting = true;
        auto item = co_await rx->receive();
        co_return item.value_or(-1);
      }(rx_shared, waiting));
  run(runtime, until([&] { return waiting.load(); }));
  receiver.abort();
  EXPECT_EQ(run(runtime, receiver.join()).error().kind, TaskErrorKind::Cancelled);
  ASSERT_TRUE(tx.try_send(7));
  EXPECT_EQ(rx_shared->try_receive(), 7);
}

TEST_F(QueueTest, AbortsUnderContentionLeaveEveryItemAccountedFor) {
  // Producers are aborted at random points; every item is either received or reported unsent
  // by its producer, never both and never lost.
  constexpr int kProducers = 8;
  auto [tx, rx] = make_queue<int>(4);
  std::atomic<int> sent{0};
  std::vector<Task<void>> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back(spawn(runtime, [](Sender<int> tx, std::atomic<int>& sent) -> asio::awaitable<void> {
      for (;;) {
        if (co_await tx.send(1)) ++sent;
      }
    }(tx, sent)));
  }
  tx = Sender<int>();
  auto consumer = spawn(runtime, [](Receiver<int> rx) -> asio::awaitable<int> {
    int received = 0;
    while (co_await rx.receive()) ++received;
    co_return received;
  }(std::move(rx)));
  run(runtime, until([&] { return sent.load() > 2000; }));
  for (auto& producer : producers) {
    producer.abort();
    (void)run(runtime, producer.join());
  }
  EXPECT_EQ(*run(runtime, consumer.join()), sent.load());
}

// try_receive() answers an empty open queue without the mutex, from what the last change left:
// every kind of change must show in its next answer.
TEST_F(QueueTest, TryReceiveSeesEveryChangeOfTheQueue) {
  auto [tx, rx] = make_queue<int>(4);
  auto second = tx;
  using Answer = std::expected<int, TryReceiveError>;
  const Answer empty = std::unexpected(TryReceiveError::Empty);
  const Answer ended = std::unexpected(TryReceiveError::Closed);
  struct Step {
    const char* what;
    std::function<void()> change;
    Answer expected;
  };
  const Step steps[] = {
      {"a new queue", [] {}, empty},
      {"an item offered", [&] { ASSERT_TRUE(tx.try_send(1)); }, Answer(1)},
      {"taken again", [] {}, empty},
      {"an item sent by a task", [&] { ASSERT_TRUE(run(runtime, tx.send(2))); }, Answer(2)},
      {"one of two senders gone", [&] { tx = Sender<int>(); }, empty},
      {"the last sender gone", [&] { second = Sender<int>(); }, ended},
  };
  for (const Step& step : steps) {
    step.change();
    EXPECT_EQ(rx.try_receive(), step.expected) << step.what;
  }

  auto [open_tx, open_rx] = make_queue<int>(4);
  ASSERT_TRUE(open_tx.try_send(3));
  EXPECT_EQ(open_rx.try_receive(), 3);
  open_rx.close();
  EXPECT_EQ(open_rx.try_receive(), ended) << "closed by the receiver";
}

// A consumer that only polls after a wake-up, as the keyboard host's actor does with its bell,
// finds every item that was queued before the ring, whichever thread queued it.
TEST_F(QueueTest, PollingAfterARingMissesNoItem) {
  constexpr int kProducers = 4;
  constexpr int kItems = 500;
  auto [tx, rx] = make_queue<int>(kProducers * kItems);
  auto [bell_tx, bell_rx] = make_queue<std::monostate>(1);
  std::vector<Task<void>> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back(spawn(runtime, [](Sender<int> tx, Sender<std::monostate> bell) -> asio::awaitable<void> {
      for (int i = 0; i < kItems; ++i) {
        EXPECT_TRUE(tx.try_send(i));
        (void)bell.try_send(std::monostate{});
        if (i % 16 == 0) co_await yield_now();
      }
    }(tx, bell_tx)));
  }
  // The bell ends once every producer has: a missed item then shows in the count, not a hang.
  tx = Sender<int>();
  bell_tx = Sender<std::monostate>();
  const int taken = run(runtime, [](Receiver<int>& rx, Receiver<std::monostate>& bell) -> asio::awaitable<int> {
    int taken = 0;
    for (;;) {
      for (auto item = rx.try_receive(); item; item = rx.try_receive()) ++taken;
      if (!co_await bell.receive()) co_return taken;
    }
  }(rx, bell_rx));
  EXPECT_EQ(taken, kProducers * kItems);
  for (auto& producer : producers) EXPECT_TRUE(run(runtime, producer.join()));
}

}  // namespace
}  // namespace scrivanta::runtime
