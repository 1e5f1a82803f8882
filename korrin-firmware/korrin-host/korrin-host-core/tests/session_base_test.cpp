// Base operations of the drafting and keyboard sessions.

#include <gtest/gtest.h>

#include "host_fixture.hpp"
#include "scrivanta/korrin_host_core/command.hpp"
#include "scrivanta/korrin_host_core/session_base.hpp"

namespace korrin::host::testing {
namespace {

TEST(DraftingDisplayName, ReportedNameWinsOverModelAndLabel) {
  struct Case {
    DraftingModel model;
    std::optional<std::string> reported;
    std::optional<std::string> label;
    std::string expected;
  };
  // A reported name replaces the whole text, label included: Sarnetor with "Desk" and "usb" gives
  // "Desk", not "Desk (usb)".
  const Case cases[] = {
      {DraftingModel::Wendal, std::nullopt, std::nullopt, "Wendal"},
      {DraftingModel::Ostrel, std::nullopt, std::string("usb"), "Ostrel (usb)"},
      {DraftingModel::Sarnetor, std::string("Desk"), std::string("usb"), "Desk"},
      {DraftingModel::Sarnetor, std::nullopt, std::string("label"), "Sarnetor (label)"},
  };
  for (const auto& c : cases) {
    ReportedName reported;
    // A case without a reported name leaves the ReportedName as constructed, so the fallback to
    // model and label is what gets tested.
    if (c.reported) reported.set(*c.reported);
    EXPECT_EQ(drafting_display_name(c.model, reported, c.label), c.expected);
  }
}

TEST(KeyboardSession, FixedAnswers) {
  EXPECT_FALSE(keyboard_hardware_generation().has_value());
  EXPECT_EQ(static_cast<int>(keyboard_bond_status()), 4);
}

class SessionLiveness : public HostFixture {};

TEST_F(SessionLiveness, IsAliveUntilTheActorStops) {
  EXPECT_TRUE(session_is_alive(host()));
  EXPECT_TRUE(run(host_heartbeat(host())));
  channel->close();
  // Liveness is checked only after this heartbeat has run on the closed channel; nothing is
  // asserted about it straight after close().
  auto after = run(host_heartbeat(host()));
  // Ends the test here if the heartbeat succeeded, since the error() read below is only valid on a
  // failed result.
  ASSERT_FALSE(after);
  EXPECT_FALSE(session_is_alive(host()));
  // Sent before or after the actor noticed the link's end.
  EXPECT_EQ(after.error().full_display().rfind("host_heartbeat: Failed to receive primary response: transport closed", 0), 0u)
      << after.error().full_display();
}

}  // namespace
}  // namespace korrin::host::testing
