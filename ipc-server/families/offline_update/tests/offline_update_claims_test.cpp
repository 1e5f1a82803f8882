// The claim table's take and release: counts per device, the entry removed only with its last
// claim, releases of devices without an entry, claims given back by a failing holder and by a
// cancelled task, and many holders of one device at once.

#include "scrivanta/ipc_server/offline_update_claims.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task.hpp"

namespace scrivanta::ipc_server::offline_update {
namespace {

using namespace std::chrono_literals;

TEST(OfflineUpdateClaims, EachStepLeavesTheCountsItShould) {
  // One script over one table: a step takes a claim ("+id") or gives back the n-th claim
  // taken ("-n"); after each step the counts of both devices and the number of entries.
  struct Step {
    std::string_view what;
    std::string id;  // for a take
    int claim;       // for a release: the index of the claim taken, -1 for a take
    std::uint64_t a, b;
    std::size_t entries;
  };
  const Step steps[] = {
      {"first claim of a", "dev-a", -1, 1, 0, 1},
      {"second claim of a", "dev-a", -1, 2, 0, 1},
      {"a claim of b", "dev-b", -1, 2, 1, 2},
      {"a's first claim back: the entry stays", "", 0, 1, 1, 2},
      {"the same claim again: nothing", "", 0, 1, 1, 2},
      {"b's only claim back: its entry goes", "", 2, 1, 0, 1},
      {"a's last claim back: the table is empty", "", 1, 0, 0, 0},
      {"a claim of a device with no entry: nothing", "", 1, 0, 0, 0},
  };
  auto table = std::make_shared<ClaimTable>();
  std::vector<Claim> taken;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.claim < 0) {
      taken.push_back(ClaimTable::take(table, s.id));
      EXPECT_TRUE(taken.back().held());
      EXPECT_EQ(taken.back().device_id(), s.id);
    } else {
      taken[static_cast<std::size_t>(s.claim)].release();
      EXPECT_FALSE(taken[static_cast<std::size_t>(s.claim)].held());
    }
    EXPECT_EQ(table->claims("dev-a"), s.a);
    EXPECT_EQ(table->claims("dev-b"), s.b);
    EXPECT_EQ(table->size(), s.entries);
  }
}

TEST(OfflineUpdateClaims, AClaimIsGivenBackOnceHoweverItsHolderEnds) {
  auto table = std::make_shared<ClaimTable>();
  Claim other = ClaimTable::take(table, "dev");

  {  // dropped at the end of its scope
    Claim claim = ClaimTable::take(table, "dev");
    EXPECT_EQ(table->claims("dev"), 2u);
  }
  EXPECT_EQ(table->claims("dev"), 1u);

  // Moved around: only the last owner gives it back, once.
  {
    Claim first = ClaimTable::take(table, "dev");
    Claim second = std::move(first);
    EXPECT_FALSE(first.held());
    Claim third;
    third = std::move(second);
    EXPECT_EQ(table->claims("dev"), 2u);
  }
  EXPECT_EQ(table->claims("dev"), 1u);

  // Assigning over a held claim gives the old one back.
  {
    Claim held = ClaimTable::take(table, "dev-x");
    held = ClaimTable::take(table, "dev-y");
    EXPECT_EQ(table->claims("dev-x"), 0u);
    EXPECT_EQ(table->claims("dev-y"), 1u);
  }
  EXPECT_EQ(table->claims("dev-y"), 0u);

  // A holder that fails while holding it.
  EXPECT_THROW(
      {
        Claim claim = ClaimTable::take(table, "dev");
        throw std::runtime_error("the cancel failed");
      },
      std::runtime_error);
  EXPECT_EQ(table->claims("dev"), 1u);

  // The table stays usable afterwards; the last claim removes the entry.
  other.release();
  EXPECT_EQ(table->size(), 0u);
}

boost::asio::awaitable<void> hold_until_woken(std::shared_ptr<ClaimTable> table, runtime::ManualClock& clock) {
  Claim claim = ClaimTable::take(table, "dev");
  co_await runtime::sleep_for(clock, 1h);
}

TEST(OfflineUpdateClaims, ACancelledHolderGivesItsClaimBack) {
  runtime::Runtime rt({.worker_threads = 2});
  runtime::ManualClock clock;
  auto table = std::make_shared<ClaimTable>();
  auto task = runtime::spawn(rt.executor(), hold_until_woken(table, clock));
  auto asleep = rt.block_on(runtime::timeout(runtime::steady_clock(), 30s, clock.wait_for_sleepers(1)));
  ASSERT_TRUE(asleep && *asleep);
  EXPECT_EQ(table->claims("dev"), 1u);
  task.abort();
  auto joined = rt.block_on(task.join());
  ASSERT_TRUE(joined);
  ASSERT_FALSE(*joined);
  EXPECT_EQ(joined->error().kind, runtime::TaskErrorKind::Cancelled);
  EXPECT_EQ(table->size(), 0u);
}

TEST(OfflineUpdateClaims, ManyHoldersOfOneDeviceAtOnce) {
  auto table = std::make_shared<ClaimTable>();
  Claim kept = ClaimTable::take(table, "dev");
  std::vector<std::thread> holders;
  for (int t = 0; t < 8; ++t) {
    holders.emplace_back([table] {
      for (int i = 0; i < 2000; ++i) {
        Claim claim = ClaimTable::take(table, "dev");
        Claim nested = ClaimTable::take(table, i % 2 ? "dev" : "dev-other");
      }
    });
  }
  for (auto& h : holders) h.join();
  EXPECT_EQ(table->claims("dev"), 1u);
  EXPECT_EQ(table->claims("dev-other"), 0u);
  EXPECT_EQ(table->size(), 1u);
}

}  // namespace
}  // namespace scrivanta::ipc_server::offline_update
