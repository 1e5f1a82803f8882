// The Bluetooth loop's breakers on their own: delays, free retries, pruning.

#include "scrivanta/plexod/devices/breaker.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace scrivanta::plexod::devices {
namespace {

using namespace std::chrono_literals;
using time_point = runtime::Clock::time_point;
// Each call gets its time as an argument, so the tests need no clock: every instant is this fixed
// start plus an offset.
const time_point t0 = time_point(1h);

TEST(BleBreakerTest, OpenFailuresBackOffFromFifteenSecondsToFiveMinutes) {
  struct Case {
    std::uint32_t failures;
    std::chrono::seconds delay;
  };
  // The delay is 15 s doubled for each failure after the first and capped at 300 s: five failures
  // give 15 * 16 = 240 s, and a sixth would give 480 s, so it stops at 300 s. Zero counts as one.
  // The last row holds the cap at the largest count, where plain doubling would overflow.
  for (const Case& c : std::vector<Case>{{0, 15s},
                                         {1, 15s},
                                         {2, 30s},
                                         {3, 60s},
                                         {4, 120s},
                                         {5, 240s},
                                         {6, 300s},
                                         {7, 300s},
                                         {40, 300s},
                                         {0xFFFFFFFF, 300s}}) {
    EXPECT_EQ(open_failure_delay(c.failures), c.delay) << c.failures;
  }

  BreakerTable table;
  std::vector<std::chrono::seconds> delays;
  time_point now = t0;
  // Stepping `now` by exactly the returned delay checks both sides of the limit: one second early
  // is refused, and the next round's check at the very end of the backoff passes.
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(table.may_open("S1", now)) << "failure " << i;
    const auto delay = table.open_failed("S1", now);
    delays.push_back(delay);
    EXPECT_FALSE(table.may_open("S1", now + delay - 1s));
    now += delay;
  }
  EXPECT_EQ(delays, (std::vector<std::chrono::seconds>{15s, 30s, 60s, 120s, 240s, 300s, 300s}));
  EXPECT_EQ(table.find("S1")->open_failures, 7u);
  EXPECT_TRUE(table.may_open("other", t0)) << "breakers are per key";

  // Settling removes the entry itself, so the failure count goes with the delay.
  table.settled("S1");
  EXPECT_EQ(table.find("S1"), nullptr);
  EXPECT_EQ(table.open_failed("S1", now), 15s) << "a settled key starts again";
}

TEST(BleBreakerTest, ANewFailureNeverShortensARunningBackoff) {
  BreakerTable table;
  // Six failures at the same instant give delays up to 300 s; the time is not moved between them.
  for (int i = 0; i < 6; ++i) table.open_failed("S1", t0);  // retry_at t0 + 300 s
  ASSERT_EQ(table.find("S1")->retry_at, t0 + 300s);
  EXPECT_EQ(table.wire_dead("S1", t0), std::nullopt);
  // 180 s from t0 would end before the running 300 s, so the call returns its own delay but must
  // leave `retry_at` alone.
  EXPECT_EQ(table.wire_dead("S1", t0), 180s);
  EXPECT_EQ(table.find("S1")->retry_at, t0 + 300s) << "the longer backoff stays";
  EXPECT_FALSE(table.may_open("S1", t0 + 299s));
}

TEST(BleBreakerTest, SilentControlChannelsAreRetriedOnceThenBackOffAndStartAgain) {
  BreakerTable table;
  EXPECT_EQ(table.wire_dead("P", t0), std::nullopt) << "the first one is free";
  EXPECT_TRUE(table.may_open("P", t0));
  EXPECT_EQ(table.wire_dead("P", t0), 180s);
  EXPECT_FALSE(table.may_open("P", t0 + 179s));
  EXPECT_TRUE(table.may_open("P", t0 + 180s));
  // The count is back at zero before another silence is reported, which is what makes the next one
  // free.
  EXPECT_EQ(table.find("P")->wire_dead_failures, 0u) << "the run-out backoff starts the count again";
  EXPECT_EQ(table.wire_dead("P", t0 + 181s), std::nullopt) << "free again";
}

TEST(BleBreakerTest, PruningDropsOnlyBackoffsThatEndedFiveMinutesAgo) {
  BreakerTable table;
  table.open_failed("old", t0);           // retry_at t0 + 15 s
  table.open_failed("recent", t0 + 60s);  // retry_at t0 + 75 s
  (void)table.wire_dead("free", t0);      // no retry_at
  // "old" may be dropped from 15 + 300 = 315 s on, that second included; at 314 s all three
  // entries are still there.
  table.prune(t0 + 314s);
  EXPECT_EQ(table.size(), 3u);
  table.prune(t0 + 315s);
  EXPECT_EQ(table.find("old"), nullptr);
  EXPECT_NE(table.find("recent"), nullptr);
  table.prune(t0 + 10h);
  EXPECT_EQ(table.find("recent"), nullptr);
  ASSERT_NE(table.find("free"), nullptr) << "a breaker without a backoff stays";
  // `clear` returns how many entries it removed, here just "free".
  EXPECT_EQ(table.clear(), 1u);
  EXPECT_TRUE(table.empty());
}

}  // namespace
}  // namespace scrivanta::plexod::devices
