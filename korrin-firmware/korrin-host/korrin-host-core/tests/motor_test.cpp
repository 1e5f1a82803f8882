// Motor commands and drum motion against the simulated keyboard's motor node.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host_fixture.hpp"
#include "scrivanta/korrin_host_core/motor.hpp"
#include "scrivanta/korrin_wire/codec.hpp"

namespace korrin::host::testing {
namespace {

namespace motor = wire::motor;
using Step = SimKeyboard::Step;
using Action = SimKeyboard::Action;

const std::uint16_t kPower = wire::wire_id(wire::MotorEndpoint::Power);
const std::uint16_t kTallyglass = wire::wire_id(wire::MotorEndpoint::Tallyglass);
const std::uint16_t kTimer = wire::wire_id(wire::MotorEndpoint::Timer);

class MotorTest : public HostFixture {
 protected:
  // Keeps the frames addressed to the motor node, in order of arrival, so traffic to other nodes
  // doesn't disturb the counts and indexes in the tests.
  std::vector<scrivanta::testing::SimReceivedFrame> motor_frames() {
    std::vector<scrivanta::testing::SimReceivedFrame> out;
    for (auto& f : keyboard.received()) {
      if (f.dst == wire::kMotorNode) out.push_back(f);
    }
    return out;
  }
};

TEST_F(MotorTest, JogQueriesTheHaltGenerationAndArmsTheMotionWithIt) {
  keyboard.configure([](SimKeyboard::State& s) {
    s.motor_session = 9;
    s.halt_gen = 4;
  });
  // Without a wait time the call returns once the motor has admitted the jog, hence JogAccepted
  // and not an outcome.
  auto result = run(drum_jog(host(), motor::Drum::Tallyglass, -1, std::nullopt));
  ASSERT_TRUE(result) << result.error().full_display();
  EXPECT_TRUE(std::holds_alternative<JogAccepted>(*result));
  const auto frames = motor_frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].endpoint, kPower);
  EXPECT_EQ(frames[0].payload, (std::vector<std::uint8_t>{0x02, 0x00, 0x2A}));
  EXPECT_EQ(frames[1].endpoint, kTallyglass);
  auto jog = wire::decode<motor::TallyglassRequest>(frames[1].payload);
  ASSERT_TRUE(jog);
  // The arm value of 4 is the halt_gen configured above. It reached the host through the answer to
  // the first frame, so the query has to come before the motion.
  EXPECT_EQ(jog->arm, 4);
  const auto& command = std::get<motor::TallyglassCommand::Jog>(jog->command.v);
  EXPECT_EQ(command.ticks, -1);
  EXPECT_NE(command.op, 0u);
}

TEST_F(MotorTest, TallyglassJogEncodingCarriesTheStamp) {
  std::array<std::uint8_t, 64> buffer{};
  // The four bytes of the stamp all differ, so a lost or swapped byte would show after the round
  // trip.
  auto encoded = wire::encode(motor::TallyglassRequest{4, {motor::TallyglassCommand::Jog{0x01020304, -1}}}, buffer);
  ASSERT_TRUE(encoded);
  auto back = wire::decode<motor::TallyglassRequest>(*encoded);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<motor::TallyglassCommand::Jog>(back->command.v).op, 0x01020304u);
}

TEST_F(MotorTest, JogAdmissions) {
  struct Case {
    motor::Admission admission;
    std::string error;  // empty: not an error
    bool busy;
  };
  const Case cases[] = {
      {motor::Admission{motor::Admission::Busy{}}, "", true},
      {motor::Admission{motor::Admission::Done{}}, "", false},
      {motor::Admission{motor::Admission::Halted{7}}, "motor refused the jog: Halted { halt_gen: 7 }", false},
      {motor::Admission{motor::Admission::NoSession{}}, "motor refused the jog: NoSession", false},
      {motor::Admission{motor::Admission::PositionUnknown{}}, "motor refused the jog: PositionUnknown", false},
  };
  for (const auto& c : cases) {
    // Overwrites the admission left by the previous case; the fixture and its keyboard are shared
    // by all rows.
    keyboard.configure([&](SimKeyboard::State& s) { s.admission = c.admission; });
    auto result = run(drum_jog(host(), motor::Drum::Timer, 3, 2s));
    // Busy is a normal result of its own type, whereas Halted, NoSession and PositionUnknown
    // become errors whose text names the admission.
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().full_display();
      EXPECT_EQ(std::holds_alternative<JogBusy>(*result), c.busy);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().full_display(), c.error);
    }
  }
}

TEST_F(MotorTest, OutcomeWaitSkipsForeignAndCorruptReports) {
  keyboard.configure([](SimKeyboard::State& s) {
    s.foreign_outcome_first = true;
    s.outcome = motor::Outcome::Stalled;
  });
  auto result = run(drum_jog(host(), motor::Drum::Timer, 12, 2s));
  ASSERT_TRUE(result) << result.error().full_display();
  ASSERT_TRUE(std::holds_alternative<motor::MotionOutcome>(*result));
  const auto& outcome = std::get<motor::MotionOutcome>(*result);
  // A stalled drum still counts as a completed exchange: the stall is reported in the value and
  // not as an error.
  EXPECT_EQ(outcome.outcome, motor::Outcome::Stalled);
  const auto frames = motor_frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].endpoint, kTimer);
  auto request = wire::decode<motor::TimerRequest>(frames[1].payload);
  ASSERT_TRUE(request);
  // The operation stamp ties the report to this request. A report taken from the foreign operation
  // would carry another stamp and fail here.
  EXPECT_EQ(outcome.op, request->op);
  EXPECT_EQ(std::get<motor::TimerCommand::Tick>(request->command.v).requested_ticks, 12);
}

TEST_F(MotorTest, MissingOutcomeTimesOut) {
  keyboard.configure([](SimKeyboard::State& s) { s.report_outcome = false; });
  // Spawned, because the test thread has to move the clock while the jog is waiting.
  auto jog = spawn(drum_jog(host(), motor::Drum::Timer, 1, 2s));
  // Waits for the halt generation query and the motion itself. Stepping the clock sooner could
  // expire an earlier stage and give a different error.
  keyboard.wait_received(2);
  clock->step_to(2s);
  auto result = join(jog);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().full_display(), "timed out awaiting the motor's outcome");
}

TEST_F(MotorTest, DisplayHandsBackTheOutcome) {
  // The wait time decides the result type: with 2s the call returns the outcome, and with nullopt
  // below it returns the acknowledgement.
  auto result = run(drum_display(host(), motor::DisplayCommand{motor::DisplayCommand::SetValue{42}}, 2s));
  ASSERT_TRUE(result) << result.error().full_display();
  EXPECT_TRUE(std::holds_alternative<motor::MotionOutcome>(*result));
  auto ack_only = run(drum_display(host(), motor::DisplayCommand{motor::DisplayCommand::Home{}}, std::nullopt));
  ASSERT_TRUE(ack_only);
  EXPECT_TRUE(std::holds_alternative<motor::MotionAck>(*ack_only));
}

TEST_F(MotorTest, FailedHaltGenerationQueryEndsTheExchange) {
  keyboard.script(wire::kMotorNode, kPower, {Step{Action::Error, 3}});
  auto result = run(drum_jog(host(), motor::Drum::Tallyglass, 1, std::nullopt));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "Motor refused the request");
  // One frame means that the motion was not sent. Without a halt generation there is nothing to
  // arm it with.
  EXPECT_EQ(motor_frames().size(), 1u);
}

TEST_F(MotorTest, MotorVersionIsOneRequestCall) {
  auto v = run(motor_version(host()));
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (wire::VersionResponse{0, 9, 1}));
  const std::uint16_t version_id = wire::wire_id(wire::MotorEndpoint::Version);
  // The list of single steps is empty, so the Busy answer given as the last argument applies to
  // every request from here on.
  keyboard.script(wire::kMotorNode, version_id, {}, Step{Action::Busy});
  // The successful version call above is already in the count, so later numbers are taken relative
  // to this one.
  const std::size_t before = keyboard.received_count();
  auto busy = spawn(motor_version(host()));
  // Each round waits for the next request to arrive and then steps the clock by another 50 ms, up
  // to 400 ms. The first request plus eight repeats gives the nine counted below.
  for (int i = 1; i <= 8; ++i) {
    keyboard.wait_received(before + static_cast<std::size_t>(i));
    clock->step_to(std::chrono::milliseconds(50 * i));
  }
  auto result = join(busy);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "Failed to receive motor response");
  EXPECT_EQ(keyboard.received_count() - before, 9u) << "one request call, repeated only by the actor";
}

TEST_F(MotorTest, UndecodableMotorAnswers) {
  const std::uint16_t version_id = wire::wire_id(wire::MotorEndpoint::Version);
  // The answer arrives as a valid response but its single byte is too short for a version, so the
  // failure is in decoding and not in transport.
  keyboard.script(wire::kMotorNode, version_id, {Step{Action::Raw, 0, {0x01}}});
  auto v = run(motor_version(host()));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().display(), "Failed to deserialize motor response");
  keyboard.script(wire::kMotorNode, kPower, {Step{Action::Raw, 0, {0x09, 0x04, 0x00}}});
  auto jog = run(drum_jog(host(), motor::Drum::Timer, 1, std::nullopt));
  ASSERT_FALSE(jog);
  EXPECT_EQ(jog.error().display(), "Motor answer did not parse (firmware/host version mismatch?)");
}

TEST(Stamps, NeverZeroAndDistinct) {
  // The stamp is the low 32 bits of the hash. Here they are zero and are replaced by 1; in the
  // next line they are 2 and the upper half has no effect.
  EXPECT_EQ(stamp_from_hash(0xABCD000000000000ULL), 1u);
  EXPECT_EQ(stamp_from_hash(0x0000000100000002ULL), 2u);
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 1000; ++i) {
    const auto stamp = next_stamp();
    EXPECT_NE(stamp, 0u);
    seen.insert(stamp);
  }
  // Stamps have 32 bits and may rarely collide, so a few repeats in 1000 are tolerated.
  EXPECT_GT(seen.size(), 990u);
}

TEST(WithTimeout, OverflowingDeadlineMeansNoDeadline) {
  scrivanta::runtime::Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
  scrivanta::runtime::ManualClock clock;
  auto r = runtime.block_on([](scrivanta::runtime::Clock& clock) -> boost::asio::awaitable<int> {
    // Adding the largest duration to the current time would overflow. If it wrapped into the past,
    // the call would time out and return -1 instead of 7.
    auto value = co_await with_timeout(clock, Duration::max(), []() -> boost::asio::awaitable<int> { co_return 7; }());
    co_return value ? *value : -1;
  }(clock));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
}

}  // namespace
}  // namespace korrin::host::testing
