/*
 * Checks a bounded broadcast channel from both ends: what a send returns, what a receiver gets
 * back, and how lag and closing are reported. Most cases run on the test thread with try_receive,
 * where each outcome is fixed by the order of the calls. The closing, contention and abort cases
 * go through the runtime, because they need a receive that can be awaited. Items are mostly
 * numbered from 0 in sending order, so a value doubles as its sequence number and the expected lag
 * follows from the depth.
 */
#include "scrivanta/runtime/broadcast.hpp"

#include "scrivanta/runtime/task.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace scrivanta::runtime {
namespace {

using testing::run;

class BroadcastTest : public ::testing::Test {
 protected:
  Runtime runtime{{.worker_threads = 6, .blocking_threads = 2}};
};

TEST_F(BroadcastTest, SlowReceiverIsToldExactlyHowManyItemsItMissed) {
  // The expected lag is whatever no longer fits: sent minus depth, or 0. With depth 4 and 100
  // items sent, 96 are missed and the reads give 96 to 99.
  struct Case {
    std::size_t depth;
    int sent;
    std::uint64_t missed;
  };
  for (const Case& c : std::vector<Case>{{16, 16, 0}, {16, 17, 1}, {16, 20, 4}, {1, 5, 4}, {4, 100, 96}}) {
    BroadcastSender<int> tx(c.depth);
    auto rx = tx.subscribe();
    for (int i = 0; i < c.sent; ++i) EXPECT_EQ(tx.send(i), 1u);
    int next = 0;
    if (c.missed > 0) {
      auto lag = rx.try_receive();
      ASSERT_FALSE(lag);
      EXPECT_EQ(lag.error(), (BroadcastError{BroadcastStatus::Lagged, c.missed})) << c.depth << "/" << c.sent;
      // The values sent equal their sequence numbers, so the count missed is also the first value
      // still held.
      next = static_cast<int>(c.missed);
    }
    // It goes on with the oldest item still held, then everything after it.
    for (; next < c.sent; ++next) ASSERT_EQ(rx.try_receive(), next) << c.depth << "/" << c.sent;
    EXPECT_EQ(rx.try_receive().error().status, BroadcastStatus::Empty);
  }
}

TEST_F(BroadcastTest, ItemsWithoutReceiversAreDiscardedAndReceiversSeeOnlyLaterItems) {
  BroadcastSender<int> tx(4);
  EXPECT_EQ(tx.send(1), 0u);
  auto rx = tx.subscribe();
  EXPECT_EQ(rx.try_receive().error().status, BroadcastStatus::Empty);
  EXPECT_EQ(tx.send(2), 1u);
  auto late = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 2u);
  EXPECT_EQ(tx.send(3), 2u);
  EXPECT_EQ(rx.try_receive(), 2);
  EXPECT_EQ(rx.try_receive(), 3);
  EXPECT_EQ(late.try_receive(), 3);
}

TEST_F(BroadcastTest, ClosingLetsReceiversReadWhatTheyHoldThenReportsClosed) {
  // Both ways of closing must look the same to the receiver: an explicit close while a sender
  // still exists, and the sender's destruction.
  for (bool explicit_close : {true, false}) {
    std::optional<BroadcastSender<int>> tx(std::in_place, 4);
    auto rx = tx->subscribe();
    tx->send(1);
    if (explicit_close) {
      tx->close();
      EXPECT_EQ(tx->send(2), 0u);
    } else {
      tx.reset();  // the last sender gone
    }
    auto got = run(runtime,
                   [](BroadcastReceiver<int>& rx) -> asio::awaitable<std::vector<std::expected<int, BroadcastError>>> {
                     std::vector<std::expected<int, BroadcastError>> got;
                     got.push_back(co_await rx.receive());
                     got.push_back(co_await rx.receive());
                     co_return got;
                   }(rx));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], 1);
    EXPECT_EQ(got[1].error().status, BroadcastStatus::Closed);
  }
}

// For each receiver, items received plus items reported missed must come to 4 * 3000 = 12000. A
// depth of 8 is small enough for receivers to fall behind, so the split between the two varies
// from run to run while the sum may not.
TEST_F(BroadcastTest, UnderContentionEveryReceiverAccountsForEveryItemExactlyOnce) {
  constexpr int kSenders = 4;
  constexpr int kItems = 3000;
  constexpr int kReceivers = 5;
  struct Item {
    int sender;
    int sequence;
  };
  BroadcastSender<Item> tx(8);
  std::vector<Task<std::uint64_t>> receivers;
  for (int r = 0; r < kReceivers; ++r) {
    // The closure is gone after this statement while the task runs on, so the receiver and r are
    // passed as parameters, which live in the coroutine's frame. Subscribing here, before any
    // sender is spawned, is what entitles each receiver to the full count.
    receivers.push_back(spawn(runtime, [](BroadcastReceiver<Item> rx, int r) -> asio::awaitable<std::uint64_t> {
      std::uint64_t accounted = 0;
      // Starts at -1 so that sequence 0 passes the strict comparison. Gaps are allowed, since a
      // lag may skip numbers.
      std::vector<int> last(kSenders, -1);
      for (;;) {
        auto item = co_await rx.receive();
        if (!item) {
          if (item.error().status == BroadcastStatus::Closed) break;
          EXPECT_EQ(item.error().status, BroadcastStatus::Lagged);
          EXPECT_GT(item.error().missed, 0u);
          accounted += item.error().missed;
          continue;
        }
        ++accounted;
        // Per sender, items come in order and never twice.
        EXPECT_GT(item->sequence, last[item->sender]);
        last[item->sender] = item->sequence;
        if (r % 2 == 0) co_await testing::yield();  // some receivers are slow and lag
      }
      co_return accounted;
    }(tx.subscribe(), r)));
  }
  std::vector<Task<void>> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.push_back(spawn(runtime, [](BroadcastSender<Item> tx, int s) -> asio::awaitable<void> {
      for (int i = 0; i < kItems; ++i) {
        EXPECT_EQ(tx.send(Item{s, i}), static_cast<std::size_t>(kReceivers));
        if (i % 64 == 0) co_await testing::yield();
      }
    }(tx, s)));
  }
  // Closing has to wait for the senders: a send on a closed channel returns 0 and would fail their
  // check for five receivers. It is also what ends the receivers' loops, as tx itself keeps the
  // channel open.
  for (auto& sender : senders) run(runtime, sender.join());
  tx.close();
  for (auto& receiver : receivers) {
    auto accounted = run(runtime, receiver.join());
    ASSERT_TRUE(accounted);
    EXPECT_EQ(*accounted, static_cast<std::uint64_t>(kSenders * kItems));
  }
}

TEST_F(BroadcastTest, AbortedReceiveKeepsThePositionAndTheLagReport) {
  BroadcastSender<int> tx(2);
  auto rx = std::make_shared<BroadcastReceiver<int>>(tx.subscribe());
  std::atomic<bool> waiting{false};
  auto task = spawn(
      runtime, [](std::shared_ptr<BroadcastReceiver<int>> rx, std::atomic<bool>& waiting) -> asio::awaitable<void> {
        waiting = true;
        (void)co_await rx->receive();
        ADD_FAILURE() << "the receive should have been aborted";
      }(rx, waiting));
  run(runtime, testing::until([&] { return waiting.load(); }));
  task.abort();
  // Joined before anything is sent, so the aborted receive cannot take an item. Of the five items
  // sent next, depth 2 holds 3 and 4, which makes the lag 3.
  EXPECT_EQ(run(runtime, task.join()).error().kind, TaskErrorKind::Cancelled);
  for (int i = 0; i < 5; ++i) tx.send(i);
  EXPECT_EQ(rx->try_receive().error(), (BroadcastError{BroadcastStatus::Lagged, 3}));
  EXPECT_EQ(rx->try_receive(), 3);
  EXPECT_EQ(rx->try_receive(), 4);
}

TEST_F(BroadcastTest, PositionNamesTheSequenceNumberOfTheItemJustTaken) {
  BroadcastSender<int> tx(4);
  auto early = tx.subscribe();
  for (int i = 0; i < 3; ++i) tx.send(i);
  auto late = tx.subscribe();  // starts at the newest end
  EXPECT_EQ(early.position(), 0u);
  EXPECT_EQ(late.position(), 3u);
  for (int i = 3; i < 9; ++i) tx.send(i);
  // The early receiver lagged: it goes on with the oldest held item, numbered as it was sent.
  EXPECT_EQ(early.try_receive().error(), (BroadcastError{BroadcastStatus::Lagged, 5}));
  for (int expected : {5, 6, 7, 8}) {
    ASSERT_EQ(early.try_receive(), expected);
    // The position is that of the next item to read, hence the minus one: after taking 5 it is 6.
    EXPECT_EQ(early.position() - 1, static_cast<std::uint64_t>(expected));
  }
  // This receiver began at 3, and the oldest item held is now 5, so it lagged too.
  EXPECT_EQ(late.try_receive().error().status, BroadcastStatus::Lagged);
  EXPECT_EQ(BroadcastReceiver<int>().position(), 0u);
}

struct Memo {
  int value = 0;
};
// Same layout as Memo, so only the type can tell the two companions apart.
struct OtherMemo {
  int value = 0;
};

TEST_F(BroadcastTest, CompanionsAreOnePerChannelAndTypeAndGoWithTheLastReceiver) {
  BroadcastSender<int> tx(4), other(4);
  auto a = tx.subscribe();
  auto b = a.resubscribe();
  auto elsewhere = other.subscribe();
  auto memo = a.companion<Memo>();
  ASSERT_TRUE(memo);
  memo->value = 7;
  EXPECT_EQ(b.companion<Memo>(), memo);
  EXPECT_NE(elsewhere.companion<Memo>(), memo);
  EXPECT_NE(static_cast<void*>(b.companion<OtherMemo>().get()), static_cast<void*>(memo.get()));
  EXPECT_EQ(BroadcastReceiver<int>().companion<Memo>(), nullptr);

  std::weak_ptr<Memo> kept = memo;
  // The test's own reference has to go first, or it would keep the companion alive whatever the
  // receivers do.
  memo.reset();
  a = BroadcastReceiver<int>();
  EXPECT_FALSE(kept.expired());  // b still reads the channel
  b = BroadcastReceiver<int>();
  EXPECT_TRUE(kept.expired());
  auto fresh = tx.subscribe();
  EXPECT_EQ(fresh.companion<Memo>()->value, 0);
}

}  // namespace
}  // namespace scrivanta::runtime
