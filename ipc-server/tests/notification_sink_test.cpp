// The warning of a dropped notification: a client that stops reading makes every notification
// drop, so the line is written at most once per 5 s per connection and counts the others.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "scrivanta/ipc_server/connection.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/queue.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace scrivanta::ipc_server::dispatcher {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view kDropped = "notification dropped (slow client)";

Notification event(std::string method) {
  Notification n;
  n.method = std::move(method);
  return n;
}

// A connection whose queue of one is already full: every further notification drops.
struct StalledConnection {
  explicit StalledConnection(const runtime::Clock& clock) {
    auto [tx, rx] = runtime::make_queue<Notification>(1);
    sink = NotificationSink(std::move(tx), clock);
    queue = std::move(rx);
    EXPECT_EQ(sink.try_send(event("first")), TrySendOutcome::Sent);
  }
  void drop(const std::string& method, int times = 1) {
    for (int i = 0; i < times; ++i) EXPECT_EQ(sink.try_send(event(method)), TrySendOutcome::Full);
  }
  NotificationSink sink;
  runtime::Receiver<Notification> queue;
};

std::uint64_t reported(const testing::LogCapture& log) {
  std::uint64_t total = 0;
  for (const auto& line : log.with_message(kDropped)) total += 1 + std::stoull(line.field("suppressed"));
  return total;
}

TEST(NotificationSink, DropWarningsAreLimitedToOneIn5SecondsPerConnection) {
  testing::LogCapture log;
  runtime::ManualClock clock;
  StalledConnection c(clock);
  c.drop("a.event", 900);
  auto lines = log.with_message(kDropped);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, platform::LogLevel::Warn);
  EXPECT_EQ(lines[0].target, "scrivanta_ipc_server::dispatcher");
  EXPECT_EQ(lines[0].field("method"), "a.event");
  EXPECT_EQ(lines[0].field("suppressed"), "0");

  // Still inside the window, and from a copy of the sink (each relay keeps one): counted only.
  clock.advance(4999ms);
  NotificationSink copy = c.sink;
  EXPECT_EQ(copy.try_send(event("b.event")), TrySendOutcome::Full);
  EXPECT_EQ(log.with_message(kDropped).size(), 1u);

  // The first drop once the window has passed reports every drop since the last line.
  clock.advance(1ms);
  c.drop("c.event");
  lines = log.with_message(kDropped);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].field("method"), "c.event");
  EXPECT_EQ(lines[1].field("suppressed"), "900");

  // Drops after the last line are reported when the connection ends, once.
  c.drop("d.event", 3);
  c.sink.report_held_back_drops();
  c.sink.report_held_back_drops();
  lines = log.with_message(kDropped);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].field("method"), "d.event");
  EXPECT_EQ(lines[2].field("suppressed"), "2");
  EXPECT_EQ(reported(log), 1u + 900u + 1u + 3u);
}

TEST(NotificationSink, EachConnectionHasItsOwnWindow) {
  testing::LogCapture log;
  runtime::ManualClock clock;
  StalledConnection one(clock), two(clock);
  one.drop("x.event", 5);
  two.drop("y.event", 5);
  auto lines = log.with_message(kDropped);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].field("method"), "x.event");
  EXPECT_EQ(lines[1].field("method"), "y.event");
  // Nothing held back, nothing more to say.
  StalledConnection quiet(clock);
  quiet.sink.report_held_back_drops();
  EXPECT_EQ(log.with_message(kDropped).size(), 2u);
}

TEST(NotificationSink, ConcurrentDropsAreAllCountedInOneLinePerWindow) {
  testing::LogCapture log;
  runtime::ManualClock clock;
  StalledConnection c(clock);
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([sink = c.sink] {
      for (int i = 0; i < kEach; ++i) (void)sink.try_send(event("t.event"));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(log.with_message(kDropped).size(), 1u);
  c.sink.report_held_back_drops();
  EXPECT_EQ(log.with_message(kDropped).size(), 2u);
  EXPECT_EQ(reported(log), std::uint64_t{kThreads} * kEach);
}

// A connection's queue is bounded by the bytes of the frames it holds as well as by their count:
// a client that stops reading holds only so much of the service's memory however large the
// notifications are. What does not fit is dropped as a full queue's notification is, with the
// same warning; the queue takes one frame larger than the bound when it is empty.
TEST(NotificationSink, TheQueueHoldsAtMostItsBytesOfFrames) {
  testing::LogCapture log;
  runtime::ManualClock clock;
  constexpr std::size_t kBytes = 4096;
  auto [tx, rx] = runtime::make_queue<Notification>(
      1024, runtime::QueueWeight<Notification>{.limit = kBytes, .weigh = permission::frame_bytes});
  NotificationSink sink(std::move(tx), clock);
  const auto sized = [](std::string method, std::size_t bytes) {
    Notification n{std::move(method), "s-1", protocol::json::Value(std::string(bytes, 'x'))};
    return n;
  };
  struct Case {
    const char* what;
    std::size_t take_first;  // notifications the client reads before this one is sent
    Notification notification;
    TrySendOutcome expected;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"a frame larger than the bound, into an empty queue", 0, sized("big.event", 2 * kBytes), TrySendOutcome::Sent});
  cases.push_back({"a small one behind it", 0, sized("small.event", 10), TrySendOutcome::Full});
  cases.push_back({"room again once it is read", 1, sized("half.event", kBytes / 2), TrySendOutcome::Sent});
  cases.push_back({"fits beside it", 0, sized("quarter.event", kBytes / 4), TrySendOutcome::Sent});
  cases.push_back({"would pass the bound", 0, sized("over.event", kBytes / 2), TrySendOutcome::Full});
  std::size_t queued = 0;
  for (auto& c : cases) {
    for (std::size_t i = 0; i < c.take_first; ++i, --queued) ASSERT_TRUE(rx.try_receive()) << c.what;
    const std::string expected_frame = *permission::notification_frame(c.notification);
    EXPECT_EQ(permission::frame_bytes(c.notification), expected_frame.size()) << c.what;
    EXPECT_EQ(sink.try_send(c.notification), c.expected) << c.what;
    if (c.expected == TrySendOutcome::Sent) ++queued;
  }
  EXPECT_EQ(rx.size(), queued);
  const auto lines = log.with_message(kDropped);
  ASSERT_EQ(lines.size(), 1u);  // one line per window; the second drop is counted in the next
  EXPECT_EQ(lines[0].field("method"), "small.event");
  // What waits in the queue is encoded text, the same bytes as the notification written alone.
  rx.try_receive();
  auto held = rx.try_receive();
  ASSERT_TRUE(held);
  ASSERT_NE(held->params.shared(), nullptr);
  EXPECT_EQ(*permission::notification_frame(*held),
            *permission::notification_frame(sized("quarter.event", kBytes / 4)));
}

}  // namespace
}  // namespace scrivanta::ipc_server::dispatcher
