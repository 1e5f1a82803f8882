// Base operations of the drafting sessions.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "../../korrin-firmware/korrin-host/korrin-host-core/tests/host_fixture.hpp"
#include "scrivanta/drafting_driver/session_base.hpp"
#include "scrivanta/korrin_host_core/command.hpp"

namespace korrin::host::testing {
namespace {

using namespace scrivanta::drafting_driver;

TEST(DraftingDisplayName, ReportedNameWinsOverModelAndLabel) {
  struct Case {
    DraftingModel model;
    std::optional<std::string> reported;
    std::optional<std::string> label;
    std::string expected;
  };
  const Case cases[] = {
      {DraftingModel::Wendal, std::nullopt, std::nullopt, "Wendal"},
      {DraftingModel::Ostrel, std::nullopt, std::string("usb"), "Ostrel (usb)"},
      {DraftingModel::Sarnetor, std::string("Desk"), std::string("usb"), "Desk"},
      {DraftingModel::Sarnetor, std::nullopt, std::string("label"), "Sarnetor (label)"},
  };
  for (const auto& c : cases) {
    ReportedName reported;
    if (c.reported) reported.set(*c.reported);
    EXPECT_EQ(drafting_display_name(c.model, reported, c.label), c.expected);
  }
}

class SessionLiveness : public HostFixture {};

TEST_F(SessionLiveness, IsAliveUntilTheActorStops) {
  EXPECT_TRUE(session_is_alive(host()));
  EXPECT_TRUE(run(host_heartbeat(host())));
  channel->close();
  auto after = run(host_heartbeat(host()));
  ASSERT_FALSE(after);
  // Sent after the actor noticed the link's end, or before (then the send itself fails).
  const std::string shown = after.error().full_display();
  EXPECT_TRUE(shown.starts_with("host_heartbeat: Failed to receive primary response: transport closed") ||
              shown.starts_with("host_heartbeat: Failed to receive primary response: channel transport send failed: "
                                "link closed"))
      << shown;
  // The actor stops once it has seen the link's end, which may come just after the failed beat.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (session_is_alive(host()) && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  EXPECT_FALSE(session_is_alive(host()));
}

}  // namespace
}  // namespace korrin::host::testing
