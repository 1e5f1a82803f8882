// The hybrid logical clock: the tick and merge rules, and the two guarantees (monotonic and
// bounded drift) as properties over seeded random runs with a physical clock that stands still,
// steps back and jumps ahead.
#include "scrivanta/replica_client/hlc.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>

namespace hlc = scrivanta::replica_client::hlc;
using hlc::Stamp;

namespace {

constexpr std::uint64_t kDay = hlc::kMaxForwardDriftMs;

struct Fixture {
  std::uint64_t now = 1'000'000;
  hlc::Clock clock{7, [this] { return now; }};
};

// Order of stamps by time and counter (the node does not order writes of one clock).
auto key(const Stamp& s) { return std::make_tuple(s.wall_ms, s.counter); }

TEST(ReplicaHlc, TickRules) {
  Fixture f;
  const Stamp first = f.clock.tick();
  EXPECT_EQ(first, (Stamp{1'000'000, 0, 7}));
  const Stamp second = f.clock.tick();  // same millisecond
  EXPECT_EQ(second, (Stamp{1'000'000, 1, 7}));
  f.now = 900'000;  // the physical clock steps back
  EXPECT_EQ(f.clock.tick(), (Stamp{1'000'000, 2, 7}));
  f.now = 1'000'005;
  EXPECT_EQ(f.clock.tick(), (Stamp{1'000'005, 0, 7}));
}

TEST(ReplicaHlc, TickCarriesACounterOverflowIntoTheTime) {
  Fixture f;
  ASSERT_TRUE(f.clock.merge(Stamp{f.now, 65'534, 1}).has_value());
  EXPECT_EQ(f.clock.counter(), 65'535);
  EXPECT_EQ(f.clock.tick(), (Stamp{f.now + 1, 0, 7}));
}

TEST(ReplicaHlc, MergeRules) {
  struct Row {
    const char* name;
    Stamp local;  // reached by a merge from a fresh clock, see below
    std::uint64_t now;
    Stamp remote;
    std::uint64_t wall;
    std::uint16_t counter;
  };
  const std::vector<Row> rows = {
      {"equal walls take the larger counter plus one", {5000, 7, 0}, 4000, {5000, 9, 3}, 5000, 10},
      {"equal walls, local counter larger", {5000, 9, 0}, 4000, {5000, 7, 3}, 5000, 10},
      {"local ahead", {6000, 3, 0}, 4000, {5000, 9, 3}, 6000, 4},
      {"remote ahead", {5000, 3, 0}, 4000, {6000, 9, 3}, 6000, 10},
      {"remote from the past while now is ahead", {5000, 3, 0}, 7000, {100, 9, 3}, 7000, 0},
      {"counter overflow carries", {5000, 65'535, 0}, 4000, {5000, 65'535, 3}, 5001, 0},
      {"remote exactly a day ahead is merged", {0, 0, 0}, 4000, {4000 + kDay, 2, 3}, 4000 + kDay, 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::uint64_t now = row.local.wall_ms;
    hlc::Clock clock(1, [&] { return now; });
    if (row.local.wall_ms != 0) {
      // Bring the clock to (wall, counter): a merge of (wall, counter - 1) at now = wall, or the
      // physical time alone for counter 0.
      if (row.local.counter == 0)
        clock.tick();
      else
        ASSERT_TRUE(clock.merge(Stamp{row.local.wall_ms, static_cast<std::uint16_t>(row.local.counter - 1), 9}));
      ASSERT_EQ(clock.wall_ms(), row.local.wall_ms);
      ASSERT_EQ(clock.counter(), row.local.counter);
    }
    now = row.now;
    ASSERT_TRUE(clock.merge(row.remote).has_value());
    EXPECT_EQ(clock.wall_ms(), row.wall);
    EXPECT_EQ(clock.counter(), row.counter);
    EXPECT_EQ(clock.node(), 1) << "the remote node never enters the clock";
  }
}

TEST(ReplicaHlc, StampTooFarAheadIsRefusedAndLeavesTheClockAlone) {
  Fixture f;
  f.clock.tick();
  const auto wall = f.clock.wall_ms();
  const auto counter = f.clock.counter();
  auto r = f.clock.merge(Stamp{f.now + kDay + 1, 0, 3});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (hlc::HlcError{f.now + kDay + 1, f.now, kDay}));
  EXPECT_EQ(r.error().text(), "hlc remote wall 87400001 exceeds local 1000000 by > 86400000 ms");
  EXPECT_EQ(f.clock.wall_ms(), wall);
  EXPECT_EQ(f.clock.counter(), counter);
}

// Random runs: ticks and merges, with the physical clock standing still, stepping back and
// jumping ahead, and remote stamps from the past, the present, near the drift limit and beyond
// it, some with counters near the top.
TEST(ReplicaHlc, MonotonicAndBoundedDriftOverRandomRuns) {
  for (std::uint64_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    std::uint64_t now = 1'700'000'000'000 + rng() % 1'000'000;
    hlc::Clock clock(static_cast<std::uint16_t>(seed), [&] { return now; });
    std::uint64_t max_physical = now;
    std::uint64_t carries = 0;
    std::optional<Stamp> highest;  // the largest stamp issued or accepted so far
    for (int step = 0; step < 400; ++step) {
      switch (rng() % 4) {
        case 0: break;                                                     // stands still
        case 1: now -= std::min<std::uint64_t>(now, rng() % 5000); break;  // steps back
        case 2: now += rng() % 3; break;
        default: now += rng() % (2 * kDay); break;  // jumps ahead
      }
      max_physical = std::max(max_physical, now);
      const auto before = std::make_tuple(clock.wall_ms(), clock.counter());
      if (rng() % 2 == 0) {
        const Stamp s = clock.tick();
        if (highest) {
          EXPECT_GT(key(s), key(*highest)) << "a tick must exceed everything before it";
        }
        if (s.counter == 0 && s.wall_ms > std::max(std::get<0>(before), now)) ++carries;
        highest = s;
      } else {
        Stamp remote;
        const std::uint64_t base = std::get<0>(before);
        switch (rng() % 5) {
          case 0: remote.wall_ms = base - std::min<std::uint64_t>(base, rng() % 100'000); break;
          case 1: remote.wall_ms = base; break;
          case 2: remote.wall_ms = now + rng() % kDay; break;
          case 3: remote.wall_ms = now + kDay; break;
          default: remote.wall_ms = now + kDay + 1 + rng() % kDay; break;
        }
        remote.counter = static_cast<std::uint16_t>(rng() % 3 == 0 ? 65'535 - rng() % 3 : rng() % 65'536);
        remote.node = static_cast<std::uint16_t>(rng());
        const bool too_far = remote.wall_ms > now && remote.wall_ms - now > kDay;
        auto r = clock.merge(remote);
        if (too_far) {
          ASSERT_FALSE(r.has_value());
          EXPECT_EQ(std::make_tuple(clock.wall_ms(), clock.counter()), before) << "a refused stamp changes nothing";
        } else {
          ASSERT_TRUE(r.has_value());
          if (clock.counter() == 0 && clock.wall_ms() > std::max({std::get<0>(before), remote.wall_ms, now})) ++carries;
          const Stamp accepted{clock.wall_ms(), clock.counter(), 0};
          EXPECT_GT(key(accepted), key(remote)) << "the clock passes an accepted stamp";
          if (highest) {
            EXPECT_GT(key(accepted), key(*highest));
          }
          highest = accepted;
          const Stamp next = clock.tick();
          EXPECT_GT(key(next), key(remote)) << "the tick after a merge exceeds the merged stamp";
          if (next.counter == 0 && next.wall_ms > std::max(accepted.wall_ms, now)) ++carries;
          highest = next;
        }
      }
      EXPECT_LE(clock.wall_ms(), max_physical + kDay + carries) << "drift beyond a day plus carries";
    }
  }
}

}  // namespace
