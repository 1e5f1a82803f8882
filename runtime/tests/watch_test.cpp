#include "scrivanta/runtime/watch.hpp"

#include "scrivanta/runtime/task.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace scrivanta::runtime {
namespace {

using testing::run;

class WatchTest : public ::testing::Test {
 protected:
  Runtime runtime{{.worker_threads = 2}};
};

// The sender counts the receivers alive now: copies count, moved-from and default-made ones do not.
TEST_F(WatchTest, TheSenderKnowsWhetherAnyReceiverIsLeft) {
  auto [tx, rx] = make_watch(0);
  EXPECT_TRUE(tx.has_receivers());
  std::optional<WatchReceiver<int>> copy(rx);
  WatchReceiver<int> moved(std::move(rx));
  WatchReceiver<int> assigned;
  EXPECT_FALSE(assigned);
  assigned = *copy;
  copy.reset();
  { auto gone = std::move(moved); }
  EXPECT_TRUE(tx.has_receivers()) << "the assigned copy is left";
  assigned = WatchReceiver<int>();
  EXPECT_FALSE(tx.has_receivers());
  auto late = tx.subscribe();
  EXPECT_TRUE(tx.has_receivers());
}

// Changes made while nobody looked are seen as one, with the newest value; every send is a
// change, equal value or not; after the sender goes the last change is still seen, then none.
// (A copy starts out having seen the value it was copied at, so the test reads the original.)
TEST_F(WatchTest, AReceiverSeesTheNewestValueOncePerLookAndTheEnd) {
  auto [tx, rx] = make_watch(std::string("a"));
  auto looks = [](WatchReceiver<std::string>& rx,
                  std::function<void()> between) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    while (co_await rx.changed()) {
      seen.push_back(rx.borrow());
      between();
    }
    co_return seen;
  };
  tx.send("b");
  tx.send("c");
  int step = 0;
  std::optional<WatchSender<std::string>> sender(std::move(tx));
  auto seen = run(runtime, looks(rx, [&] {
                    if (step == 0) sender->send("c");  // the same value again
                    if (step == 1) {
                      sender->send("d");
                      sender.reset();
                    }
                    ++step;
                  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"c", "c", "d"}));
  EXPECT_EQ(rx.borrow(), "d") << "the last value stays readable";
  EXPECT_TRUE(rx.sender_gone());
}

// A receiver waiting for a change is woken by a send from another task.
TEST_F(WatchTest, AWaitingReceiverIsWokenByTheSend) {
  auto [tx, rx] = make_watch(false);
  auto waiter = spawn(runtime, [](WatchReceiver<bool> rx) -> asio::awaitable<bool> {
    if (!co_await rx.changed()) co_return false;
    co_return rx.borrow();
  }(rx));
  runtime.post_blocking([tx = std::move(tx)]() mutable { tx.send(true); });
  EXPECT_TRUE(run(runtime, waiter.join()).value_or(false));
}

}  // namespace
}  // namespace scrivanta::runtime
