// The attach-time greeting: the host values it sends, its 3 s bound, and that it never stands in
// the way of the registration that follows.

#include "scrivanta/plexod/devices/greeting.hpp"

#include <gmock/gmock.h>

#include <atomic>
#include <optional>

#include "scrivanta/runtime/task.hpp"
#include "usb_loop_fixture.hpp"

namespace scrivanta::plexod::devices::test {
namespace {

using HelloStep = scrivanta::testing::ScriptStep<dd::HelloAnswer>;

struct HelloCase {
  std::string name;
  std::function<HelloStep(runtime::Clock&)> answer;
  // How far the test moves the clock while the greeting waits (0: it must end on its own).
  runtime::Clock::duration advance;
  // The debug line expected, if any, and whether it carries the error.
  std::optional<std::string> message;
  std::optional<std::string> error;
  // How long the greeting took on the clock.
  runtime::Clock::duration took;
};

class GreetingTest : public DeviceLoopTest, public ::testing::WithParamInterface<HelloCase> {};

TEST_P(GreetingTest, WaitsAtMostThreeSecondsAndLogsWhatWentWrong) {
  const HelloCase& c = GetParam();
  auto session = FakeSession::create(FakeSessionConfig::keyboard("KB-HELLO", "S-1"));
  session->host_hello_script.push(c.answer(clock));
  const auto start = clock.now();
  std::atomic<bool> done{false};
  std::optional<runtime::Clock::time_point> ended;
  auto task = runtime::spawn(
      runtime.executor(),
      [](auto session, runtime::Clock& clock, auto& ended, std::atomic<bool>& done) -> asio::awaitable<void> {
        co_await first_host_hello(*session, clock);
        ended = clock.now();
        done = true;
      }(session, clock, ended, done));
  if (c.advance > runtime::Clock::duration::zero()) {
    // The pending answer (when it sleeps) and the greeting's deadline.
    wait_until([&] { return clock.sleepers() >= 1 && session->host_hello_script.calls() == 1; }, "the hello");
    EXPECT_FALSE(done.load());
    clock.advance(c.advance);
  }
  wait_until([&] { return done.load(); }, "the greeting's end");
  EXPECT_EQ(*ended - start, c.took);
  EXPECT_THAT(session->hello_requests(), ::testing::ElementsAre(std::pair<std::uint32_t, std::uint32_t>{2, 1}));
  const auto unanswered = logs.with_message("first host_hello unanswered; registering without it");
  const auto failed = logs.with_message("first host_hello failed; registering without it");
  if (!c.message) {
    EXPECT_TRUE(unanswered.empty());
    EXPECT_TRUE(failed.empty());
  } else {
    auto lines = logs.with_message(*c.message);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(unanswered.size() + failed.size(), 1u);
    EXPECT_EQ(lines[0].level, platform::LogLevel::Debug);
    EXPECT_EQ(lines[0].target, "scrivanta_plexod::presence");
    EXPECT_EQ(lines[0].field("wire_id"), "KB-HELLO");
    EXPECT_EQ(lines[0].field("error"), c.error.value_or("<absent>"));
  }
  // A hello given up on is dropped, not left waiting on the clock.
  wait_until([&] { return clock.sleepers() == 0; }, "the dropped hello");
}

INSTANTIATE_TEST_SUITE_P(
    Answers, GreetingTest,
    ::testing::Values(
        HelloCase{"AnsweredAtOnce", [](runtime::Clock&) { return steps::value(dd::HelloAnswer{}); },
                  runtime::Clock::duration::zero(), std::nullopt, std::nullopt, 0s},
        HelloCase{"FailsAtOnce",
                  [](runtime::Clock&) { return steps::error<dd::HelloAnswer>(dd::device_error("link reset")); },
                  runtime::Clock::duration::zero(), "first host_hello failed; registering without it", "link reset",
                  0s},
        HelloCase{"AnsweredJustInside",
                  [](runtime::Clock& clock) { return steps::delayed(clock, 2900ms, steps::value(dd::HelloAnswer{})); },
                  2900ms, std::nullopt, std::nullopt, 2900ms},
        HelloCase{"AnsweredAfterThreeAndAHalfSeconds",
                  [](runtime::Clock& clock) { return steps::delayed(clock, 3500ms, steps::value(dd::HelloAnswer{})); },
                  3s, "first host_hello unanswered; registering without it", std::nullopt, 3s},
        HelloCase{"NeverAnswered", [](runtime::Clock&) { return steps::hang<dd::HelloAnswer>(); }, 3s,
                  "first host_hello unanswered; registering without it", std::nullopt, 3s}),
    [](const ::testing::TestParamInfo<HelloCase>& info) { return info.param.name; });

TEST(HostValues, AreLinuxWithMaskOne) {
  EXPECT_EQ(static_cast<int>(kHostOsProfile), 2);
  EXPECT_EQ(protocol::name_of(kHostOsProfile), "linux");
  EXPECT_EQ(kHostCapabilityMask, 1u);
  EXPECT_EQ(kFirstHelloBound, 3s);
}

// Keyboards and drafting devices are greeted with the same values (the drafting driver sends only
// the mask on its wire).
TEST_F(DeviceLoopTest, EveryFamilyIsGreetedAsALinuxHost) {
  auto keyboard = FakeSession::create(FakeSessionConfig::keyboard("KB", "S-1"));
  auto drafting = FakeSession::create(FakeSessionConfig::drafting(dd::DeviceFamily::wendal, "DR", "S-2"));
  for (auto& session : {keyboard, drafting}) {
    session->host_hello_script.push(steps::value(dd::HelloAnswer{}));
    run(first_host_hello(*session, clock));
    EXPECT_THAT(session->hello_requests(), ::testing::ElementsAre(std::pair<std::uint32_t, std::uint32_t>{2, 1}));
  }
}

}  // namespace
}  // namespace scrivanta::plexod::devices::test
