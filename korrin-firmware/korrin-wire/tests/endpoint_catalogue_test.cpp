/*
 * Checks that a catalogue made from a primary and a motor builder joins their entries in that
 * order, runs each builder at most once and keeps the outcome, success or failure, for later
 * calls.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "scrivanta/korrin_wire/endpoint_catalogue.hpp"

namespace korrin::wire {
namespace {

struct Counts {
  std::atomic<int> primary{0};
  std::atomic<int> motor{0};
};

// The counter is captured by reference, so it must outlive the catalogue that holds the callable;
// both tests declare `Counts` first for that reason.
EndpointCatalogue::Builder builder(std::atomic<int>& calls, CatalogueResult result) {
  return [&calls, result] {
    ++calls;
    return result;
  };
}

TEST(EndpointCatalogue, PrimaryThenMotorBuiltOnceForConcurrentFirstUses) {
  Counts counts;
  EndpointCatalogue catalogue(builder(counts.primary, CatalogueResult{{{"Echo"}, {"Version"}}}),
                              builder(counts.motor, CatalogueResult{{{"Power"}}}));
  std::vector<std::thread> users;
  std::atomic<int> seen{0};
  for (int i = 0; i < 8; ++i) {
    users.emplace_back([&] {
      if (catalogue.get() && catalogue.get()->size() == 3) ++seen;
    });
  }
  // Joining first means that no builder can still be running when the counters are read.
  for (auto& u : users) u.join();
  EXPECT_EQ(seen, 8);
  EXPECT_EQ(counts.primary, 1);
  EXPECT_EQ(counts.motor, 1);
  ASSERT_TRUE(catalogue.get());
  EXPECT_EQ((*catalogue.get())[0].name, "Echo");
  EXPECT_EQ((*catalogue.get())[1].name, "Version");
  EXPECT_EQ((*catalogue.get())[2].name, "Power");
}

TEST(EndpointCatalogue, FailuresAreKeptAndNotRetried) {
  struct Case {
    CatalogueResult primary, motor;
    // Zero when the primary builder fails, because the motor builder is then not run at all.
    int motor_calls;
    const char* failure;
  };
  const Case cases[] = {
      {std::unexpected(std::string("Echo: request: no layout")), CatalogueResult{{{"Power"}}}, 0,
       "Echo: request: no layout"},
      {CatalogueResult{{{"Echo"}}}, std::unexpected(std::string("Power: response: no layout")), 1,
       "Power: response: no layout"},
  };
  for (const auto& c : cases) {
    Counts counts;
    EndpointCatalogue catalogue(builder(counts.primary, c.primary), builder(counts.motor, c.motor));
    // Two `get()` calls a round make six, yet the counters below must not go past one.
    for (int i = 0; i < 3; ++i) {
      ASSERT_FALSE(catalogue.get());
      EXPECT_EQ(catalogue.get().error(), c.failure);
    }
    EXPECT_EQ(counts.primary, 1);
    EXPECT_EQ(counts.motor, c.motor_calls);
  }
}

}  // namespace
}  // namespace korrin::wire
