// The once-built endpoint registry over scripted builders: one build for concurrent first
// callers, the primary wire before the motor wire, and a failure kept for good.

#include <atomic>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "scrivanta/korrin_driver/command_builder/endpoint_registry.hpp"

namespace scrivanta::korrin_driver::command_builder {
namespace {

DescriptorsResult one(const char* name, std::atomic<int>& calls) {
  ++calls;
  EndpointDescriptor d;
  d.name = name;
  return DescriptorList{d};
}

TEST(EndpointRegistry, BuildsOnceForConcurrentFirstCallersPrimaryFirst) {
  std::atomic<int> primary_calls{0}, motor_calls{0};
  EndpointRegistry registry([&] { return one("Echo", primary_calls); }, [&] { return one("Power", motor_calls); });
  std::expected<const DescriptorList*, InvokeError> seen[2] = {std::unexpected(InvokeError::marshal("")),
                                                               std::unexpected(InvokeError::marshal(""))};
  std::thread a([&] { seen[0] = registry.get(); });
  std::thread b([&] { seen[1] = registry.get(); });
  a.join();
  b.join();
  EXPECT_EQ(primary_calls, 1);
  EXPECT_EQ(motor_calls, 1);
  ASSERT_TRUE(seen[0] && seen[1]);
  EXPECT_EQ(*seen[0], *seen[1]);
  ASSERT_EQ((*seen[0])->size(), 2u);
  EXPECT_EQ((*seen[0])->front().name, "Echo");
  EXPECT_EQ((*seen[0])->back().name, "Power");
}

TEST(EndpointRegistry, KeepsTheFirstFailureAndNeverRetries) {
  const struct {
    const char* name;
    bool primary_fails, motor_fails, primary_throws;
    int motor_calls;
    std::string error;
  } cases[] = {
      {"primary fails", true, false, false, 0, "schema extraction failed: Echo: request: broken"},
      {"motor fails", false, true, false, 1, "schema extraction failed: Echo: request: broken"},
      {"a builder throws", false, false, true, 0, "schema extraction failed: descriptor build aborted: boom"},
  };
  for (const auto& c : cases) {
    std::atomic<int> primary_calls{0}, motor_calls{0};
    const auto failing = [](std::atomic<int>& calls) -> DescriptorsResult {
      ++calls;
      return std::unexpected(InvokeError::schema_extraction("Echo: request: broken"));
    };
    EndpointRegistry registry(
        [&]() -> DescriptorsResult {
          if (c.primary_throws) throw std::runtime_error("boom");
          return c.primary_fails ? failing(primary_calls) : one("Echo", primary_calls);
        },
        [&] { return c.motor_fails ? failing(motor_calls) : one("Power", motor_calls); });
    for (int i = 0; i < 3; ++i) {
      auto got = registry.get();
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().display(), c.error) << c.name;
    }
    EXPECT_EQ(motor_calls, c.motor_calls) << c.name;
  }
}

}  // namespace
}  // namespace scrivanta::korrin_driver::command_builder
