/*
 * Checks a channel that carries one value from a sender to a receiver, across threads and when
 * either side goes away early. A receiver that finds nothing is told Empty while a value may still
 * come and Closed once none can, and a refused send returns the value to its caller.
 */
#include "scrivanta/runtime/oneshot.hpp"

#include "scrivanta/runtime/task.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace scrivanta::runtime {
namespace {

using testing::run;

class OneshotTest : public ::testing::Test {
 protected:
  Runtime runtime{{.worker_threads = 4, .blocking_threads = 1}};
};

TEST_F(OneshotTest, ValueSentFromAnotherThreadArrives) {
  auto [tx, rx] = make_oneshot<std::string>();
  runtime.post_blocking([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("answer")); });
  auto got = run(runtime, rx.receive());
  EXPECT_EQ(got, "answer");
  EXPECT_EQ(rx.try_receive().error(), OneshotError::Closed);  // taken already
}

TEST_F(OneshotTest, ReceiverIsToldWhenTheSenderIsDroppedWithoutAValue) {
  auto [tx, rx] = make_oneshot<int>();
  EXPECT_EQ(rx.try_receive().error(), OneshotError::Empty);
  // Moving the sender into a local destroys it while the closure runs, on the blocking thread,
  // whenever the closure itself is destroyed.
  runtime.post_blocking([tx = std::move(tx)]() mutable { auto dropped = std::move(tx); });
  EXPECT_EQ(run(runtime, rx.receive()).error(), OneshotError::Closed);
}

TEST_F(OneshotTest, SenderLearnsThatTheReceiverGaveUp) {
  // Destroying the receiver and calling close() must look the same to the sender, both through
  // is_closed() and to a task already spawned to wait in closed().
  for (bool drop : {true, false}) {
    auto [tx, rx] = make_oneshot<int>();
    auto watcher = spawn(runtime, [](OneshotSender<int>& tx) -> asio::awaitable<void> { co_await tx.closed(); }(tx));
    EXPECT_FALSE(tx.is_closed());
    if (drop) {
      auto gone = std::move(rx);
    } else {
      rx.close();
    }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_TRUE(run(runtime, watcher.join()));
    auto sent = tx.send(3);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), 3);  // handed back
  }
}

TEST_F(OneshotTest, AbortedReceiveLeavesTheValueForTheNextOne) {
  auto [tx, rx] = make_oneshot<int>();
  std::atomic<bool> waiting{false};
  auto task = spawn(runtime, [](OneshotReceiver<int>& rx, std::atomic<bool>& waiting) -> asio::awaitable<void> {
    // Set just before the receive, so the abort may come before or during the wait; the value is
    // sent after the join, so it must survive both.
    waiting = true;
    (void)co_await rx.receive();
  }(rx, waiting));
  run(runtime, testing::until([&] { return waiting.load(); }));
  task.abort();
  EXPECT_EQ(run(runtime, task.join()).error().kind, TaskErrorKind::Cancelled);
  EXPECT_TRUE(tx.send(9));
  EXPECT_EQ(rx.try_receive(), 9);
}

}  // namespace
}  // namespace scrivanta::runtime
