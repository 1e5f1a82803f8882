// The drum motor: one table of queries and power commands (request bytes, scripted answer, result
// or exact error), one table of drum motions (acknowledgement and outcome to result), the gates,
// and the per-attempt deadlines and the run's limit under the stepped clock.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <functional>

#include "korrin_fixture.hpp"
#include "scrivanta/korrin_wire/codec.hpp"
#include "scrivanta/runtime/try.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace scrivanta::korrin_driver::test {
namespace {

namespace km = korrin::wire::motor;
using scrivanta::testing::LogCapture;
using scrivanta::testing::SimReceivedFrame;
using Bytes = std::vector<std::uint8_t>;
using Step = SimKeyboard::Step;
using Action = SimKeyboard::Action;
using State = SimKeyboard::State;
using E = kw::MotorEndpoint;

template <class T>
Bytes wire(const T& value) {
  std::array<std::uint8_t, kw::kPayloadBufferSize> buffer{};
  auto encoded = kw::encode(value, buffer);
  EXPECT_TRUE(encoded);
  return Bytes(encoded->begin(), encoded->end());
}

std::string text(const km::HealthResponse& h) {
  return fmt::format("displaying={} adopted={} stalls={}/{} idle={} moving={}/{} pending={}", h.timer_displaying,
                     h.timer_adopted, h.timer_stalls, h.tallyglass_stalls, h.deep_idle, h.timer_moving,
                     h.tallyglass_moving, h.tallyglass_pending_ticks);
}
std::string text(const dd::MotorHealth& h) {
  return fmt::format("pending={} idle={}", h.tallyglass_pending_ticks, h.is_idle());
}
std::string text(const dd::MagneticEncoderReading& m) {
  return fmt::format("sector={} {}/{}/{}", m.sector, m.x_raw, m.y_raw, m.z_raw);
}
std::string text(const std::string& s) { return s; }
std::string text(const dd::DrumDisplayOutcome& d) {
  static constexpr const char* kStatus[] = {"ok", "not-adopted", "stalled"};
  return fmt::format("{} {}", kStatus[static_cast<int>(d.status)], d.displaying);
}
std::string text(const dd::DrumJogOutcome& j) {
  return fmt::format("ticks={} stalled={}", j.achieved_ticks, j.stalled);
}

template <class T>
boost::asio::awaitable<std::string> outcome(dd::AsyncOp<T> op) {
  auto result = co_await std::move(op);
  if (!result) co_return result.error().text;
  if constexpr (std::is_void_v<T>) {
    co_return std::string("ok");
  } else {
    co_return "ok:" + text(*result);
  }
}

bool matches(const std::string& got, const std::string& expected) {
  if (expected.ends_with("...")) return got.rfind(expected.substr(0, expected.size() - 3), 0) == 0;
  return got == expected;
}

class MotorFixture : public KorrinFixture {
 protected:
  std::vector<SimReceivedFrame> motor_requests(E endpoint) const {
    std::vector<SimReceivedFrame> out;
    for (const auto& f : keyboard.received())
      if (f.dst == kw::kMotorNode && f.endpoint == kw::wire_id(endpoint)) out.push_back(f);
    return out;
  }
  std::size_t motor_frames() const {
    std::size_t n = 0;
    for (const auto& f : keyboard.received())
      if (f.dst == kw::kMotorNode) ++n;
    return n;
  }
};

// ---- queries and power commands: one frame each ----

struct QueryCase {
  std::string name;
  std::function<boost::asio::awaitable<std::string>(KorrinSession&)> call;
  E endpoint;
  Bytes request;  // empty: not checked
  Step answer;
  std::function<void(State&)> configure;
  std::string expected;  // exact, or a prefix when it ends in "..."
};

const km::HSV kAmber{30, 255, 128};

std::vector<QueryCase> query_cases() {
  const auto none = [](State&) {};
  km::LedRequest tallyglass_leds{{km::LedCommand::SetTallyglassLedColors{}}};
  std::get<km::LedCommand::SetTallyglassLedColors>(tallyglass_leds.command.v).colors.fill(kAmber);
  km::LedRequest timer_leds{{km::LedCommand::SetTimerLedColors{}}};
  std::get<km::LedCommand::SetTimerLedColors>(timer_leds.command.v).colors.fill(kAmber);
  const dd::DrumHsv amber{kAmber.h, kAmber.s, kAmber.v};
  return {
      {"health",
       [](KorrinSession& s) { return outcome(s.motor_health_report()); },
       E::Health,
       {0x00},
       {},
       none,
       "ok:displaying=120 adopted=true stalls=2/1 idle=false moving=false/true pending=6"},
      {"health_refused",
       [](KorrinSession& s) { return outcome(s.motor_health_report()); },
       E::Health,
       {0x00},
       {Action::Error, 3},
       none,
       "motor health: Failed to receive motor response: ..."},
      {"health_malformed",
       [](KorrinSession& s) { return outcome(s.motor_health_report()); },
       E::Health,
       {},
       {Action::Raw, 0, {0x01, 0x02}},
       none,
       "motor health: Failed to deserialize motor response: ..."},
      {"encoder",
       [](KorrinSession& s) { return outcome(s.magnetic_encoder()); },
       E::MagneticEncoder,
       {0x00},
       {},
       none,
       "ok:sector=3 1000/2000/3000"},
      {"encoder_malformed",
       [](KorrinSession& s) { return outcome(s.magnetic_encoder()); },
       E::MagneticEncoder,
       {},
       {Action::Raw, 0, {}},
       none,
       "magnetic encoder: Failed to deserialize motor response: ..."},
      {"version_text",
       [](KorrinSession& s) { return outcome(s.motor_version()); },
       E::Version,
       {0x00},
       {},
       [](State& st) {
         st.motor_version = {1, 4, 12};
       },
       "ok:1.4.12"},
      {"version_refused",
       [](KorrinSession& s) { return outcome(s.motor_version()); },
       E::Version,
       {},
       {Action::Error, 5},
       none,
       "motor version: Failed to receive motor response: ..."},
      {"led_tallyglass_fifteen_equal",
       [amber](KorrinSession& s) { return outcome(s.drum_led(protocol::Drum::tallyglass, amber)); },
       E::Led,
       wire(tallyglass_leds),
       {},
       none,
       "ok"},
      {"led_timer_seven_equal",
       [amber](KorrinSession& s) { return outcome(s.drum_led(protocol::Drum::timer, amber)); },
       E::Led,
       wire(timer_leds),
       {},
       none,
       "ok"},
      {"led_rejected",
       [amber](KorrinSession& s) { return outcome(s.drum_led(protocol::Drum::timer, amber)); },
       E::Led,
       {},
       {},
       [](State& st) { st.motor_led_ok = false; },
       "firmware rejected drum led"},
      {"halt_without_answer",
       [](KorrinSession& s) { return outcome(s.motor_halt()); },
       E::Power,
       {0x04, 0x1C},
       {Action::Silent},
       none,
       "ok"},
      {"reset_without_answer",
       [](KorrinSession& s) { return outcome(s.motor_reset()); },
       E::Power,
       {0x00, 0x00},
       {Action::Silent},
       none,
       "ok"},
  };
}

void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.name; }

class MotorQueryTable : public MotorFixture, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(MotorQueryTable, RequestAnswerAndResult) {
  const QueryCase& c = GetParam();
  keyboard.configure(c.configure);
  keyboard.script(kw::kMotorNode, kw::wire_id(c.endpoint), {c.answer});
  open();
  LogCapture logs;
  const std::string got = run(c.call(*session));
  EXPECT_TRUE(matches(got, c.expected)) << got;
  // A power command is done once written, which may be just before the keyboard has it.
  keyboard.wait_received(1);
  auto sent = motor_requests(c.endpoint);
  ASSERT_EQ(sent.size(), 1u) << "exactly one attempt";
  EXPECT_EQ(motor_frames(), 1u);
  if (!c.request.empty()) {
    EXPECT_EQ(sent[0].payload, c.request);
  }
  EXPECT_EQ(logs.count("device op failed"), got.starts_with("ok") ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Motor, MotorQueryTable, ::testing::ValuesIn(query_cases()),
                         [](const auto& info) { return info.param.name; });

// ---- drum motions: the halt-generation query, the armed command, the acknowledgement ----

struct MotionCase {
  std::string name;
  std::function<boost::asio::awaitable<std::string>(KorrinSession&)> call;
  E endpoint;
  std::function<void(State&)> configure;
  std::string expected;
};

km::Position known(std::uint32_t v) { return km::Position{km::Position::Known{v}}; }
const km::Position kUnknown{km::Position::Unknown{}};

std::vector<MotionCase> motion_cases() {
  const auto display = [](dd::DrumDisplayCommand command) {
    return [command](KorrinSession& s) { return outcome(s.motor_display(command)); };
  };
  const auto jog = [](protocol::Drum drum, std::int32_t ticks) {
    return [drum, ticks](KorrinSession& s) { return outcome(s.motor_jog(drum, ticks)); };
  };
  const auto admit = [](km::Admission admission, km::Position position) {
    return [admission, position](State& st) {
      st.admission = admission;
      st.ack_position = position;
    };
  };
  return {
      {"display_done_at_known", display(dd::DrumSetValue{7}), E::Display,
       [](State& st) {
         st.outcome = km::Outcome::Done;
         st.outcome_position = known(7);
       },
       "ok:ok 7"},
      {"display_aborted_at_unknown", display(dd::DrumAdopt{4}), E::Display,
       [](State& st) {
         st.outcome = km::Outcome::Aborted;
         st.outcome_position = kUnknown;
       },
       "ok:stalled 0"},
      {"display_stalled_keeps_position", display(dd::DrumHome{}), E::Display,
       [](State& st) {
         st.outcome = km::Outcome::Stalled;
         st.outcome_position = known(12);
       },
       "ok:stalled 12"},
      {"display_ignores_other_ops_and_corrupt_reports", display(dd::DrumSetValue{7}), E::Display,
       [](State& st) {
         st.foreign_outcome_first = true;
         st.outcome = km::Outcome::Done;
         st.outcome_position = known(7);
       },
       "ok:ok 7"},
      {"display_position_unknown", display(dd::DrumAdopt{1}), E::Display,
       admit({km::Admission::PositionUnknown{}}, known(9)), "ok:not-adopted 0"},
      {"display_done_at_once", display(dd::DrumHome{}), E::Display, admit({km::Admission::Done{}}, known(3)),
       "ok:ok 3"},
      {"display_halted", display(dd::DrumHome{}), E::Display, admit({km::Admission::Halted{4}}, known(3)),
       "ok:stalled 0"},
      {"display_no_session", display(dd::DrumHome{}), E::Display, admit({km::Admission::NoSession{}}, known(3)),
       "ok:stalled 0"},
      {"display_busy", display(dd::DrumHome{}), E::Display, admit({km::Admission::Busy{}}, known(3)), "ok:stalled 0"},
      {"jog_accepted_does_not_wait", jog(protocol::Drum::timer, 5), E::Timer,
       [](State& st) { st.report_outcome = false; }, "ok:ticks=0 stalled=false"},
      {"jog_done", jog(protocol::Drum::tallyglass, -3), E::Tallyglass, admit({km::Admission::Done{}}, known(2)),
       "ok:ticks=0 stalled=false"},
      {"jog_busy", jog(protocol::Drum::tallyglass, 2), E::Tallyglass, admit({km::Admission::Busy{}}, kUnknown),
       "ok:ticks=0 stalled=true"},
      {"jog_halted", jog(protocol::Drum::timer, 2), E::Timer, admit({km::Admission::Halted{3}}, kUnknown),
       "motor jog: motor refused the jog: Halted { halt_gen: 3 }"},
      {"jog_no_session", jog(protocol::Drum::timer, 2), E::Timer, admit({km::Admission::NoSession{}}, kUnknown),
       "motor jog: motor refused the jog: NoSession"},
      {"jog_position_unknown", jog(protocol::Drum::tallyglass, 1), E::Tallyglass,
       admit({km::Admission::PositionUnknown{}}, kUnknown), "motor jog: motor refused the jog: PositionUnknown"},
  };
}

void PrintTo(const MotionCase& c, std::ostream* os) { *os << c.name; }

class MotorMotionTable : public MotorFixture, public ::testing::WithParamInterface<MotionCase> {};

TEST_P(MotorMotionTable, AckAndOutcomeGiveTheResult) {
  const MotionCase& c = GetParam();
  keyboard.configure([&](State& st) {
    st.halt_gen = 6;
    st.motor_session = 41;
    c.configure(st);
  });
  open();
  const std::string got = run(c.call(*session));
  EXPECT_EQ(got, c.expected);
  // The halt-generation query, then the command armed with its halt generation (not the session).
  const auto received = keyboard.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].dst, kw::kMotorNode);
  EXPECT_EQ(received[0].endpoint, kw::wire_id(E::Power));
  EXPECT_EQ(received[0].payload, (Bytes{0x02, 0x00, 0x2A}));
  EXPECT_EQ(received[1].dst, kw::kMotorNode);
  ASSERT_EQ(received[1].endpoint, kw::wire_id(c.endpoint));
  const Bytes& payload = received[1].payload;
  std::uint16_t arm = 0;
  std::uint32_t op = 0;
  if (c.endpoint == E::Display) {
    auto request = kw::decode<km::DisplayRequest>(payload);
    ASSERT_TRUE(request);
    arm = request->arm, op = request->op;
  } else if (c.endpoint == E::Timer) {
    auto request = kw::decode<km::TimerRequest>(payload);
    ASSERT_TRUE(request);
    arm = request->arm, op = request->op;
  } else {
    auto request = kw::decode<km::TallyglassRequest>(payload);
    ASSERT_TRUE(request);
    auto* jog = std::get_if<km::TallyglassCommand::Jog>(&request->command.v);
    ASSERT_NE(jog, nullptr);
    arm = request->arm, op = jog->op;
  }
  EXPECT_EQ(arm, 6);
  EXPECT_NE(op, 0u);
}

INSTANTIATE_TEST_SUITE_P(Motor, MotorMotionTable, ::testing::ValuesIn(motion_cases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(MotorFixture, MotionCommandsCarryTheirArgumentsAndFreshStamps) {
  open();
  keyboard.configure([](State& st) { st.report_outcome = false; });
  ASSERT_TRUE(run(session->motor_jog(protocol::Drum::timer, -40)));
  ASSERT_TRUE(run(session->motor_jog(protocol::Drum::tallyglass, -7)));
  keyboard.configure([](State& st) { st.admission = km::Admission{km::Admission::Done{}}; });
  ASSERT_TRUE(run(session->motor_display(dd::DrumAdopt{321})));
  ASSERT_TRUE(run(session->motor_display(dd::DrumHome{})));

  auto timer = kw::decode<km::TimerRequest>(motor_requests(E::Timer).at(0).payload);
  ASSERT_TRUE(timer);
  EXPECT_EQ(timer->command, (km::TimerCommand{km::TimerCommand::Tick{-40}}));
  auto tally = kw::decode<km::TallyglassRequest>(motor_requests(E::Tallyglass).at(0).payload);
  ASSERT_TRUE(tally);
  EXPECT_EQ(std::get<km::TallyglassCommand::Jog>(tally->command.v).ticks, -7);
  auto adopt = kw::decode<km::DisplayRequest>(motor_requests(E::Display).at(0).payload);
  auto home = kw::decode<km::DisplayRequest>(motor_requests(E::Display).at(1).payload);
  ASSERT_TRUE(adopt && home);
  EXPECT_EQ(adopt->command, (km::DisplayCommand{km::DisplayCommand::Adopt{321}}));
  EXPECT_EQ(home->command, (km::DisplayCommand{km::DisplayCommand::Home{}}));
  EXPECT_NE(adopt->op, home->op) << "each motion has its own stamp";
  EXPECT_NE(timer->op, std::get<km::TallyglassCommand::Jog>(tally->command.v).op);
}

// ---- gates ----

struct GateCase {
  std::string name;
  std::function<boost::asio::awaitable<std::string>(KorrinSession&)> call;
  dd::Transport transport;
  std::string expected;  // "sent" when the gate lets it through
};

const std::string kRoutingGate =
    "device firmware does not advertise ble_motor_routing, which motor procedures over Bluetooth need (older "
    "firmware misroutes them): update the firmware or use USB";
const std::string kTransportGate = "firmware update is only supported over USB or BLE; refusing DFU on this transport";

std::vector<GateCase> gate_cases() {
  using T = dd::Transport;
  const dd::DrumHsv color{1, 2, 3};
  return {
      {"health_ble", [](KorrinSession& s) { return outcome(s.motor_health_report()); }, T::Ble, kRoutingGate},
      {"manager_health_ble", [](KorrinSession& s) { return outcome(s.motor_health()); }, T::Ble, kRoutingGate},
      {"encoder_ble", [](KorrinSession& s) { return outcome(s.magnetic_encoder()); }, T::Ble, kRoutingGate},
      {"version_ble", [](KorrinSession& s) { return outcome(s.motor_version()); }, T::Ble, kRoutingGate},
      {"display_ble", [](KorrinSession& s) { return outcome(s.motor_display(dd::DrumHome{})); }, T::Ble, kRoutingGate},
      {"halt_ble", [](KorrinSession& s) { return outcome(s.motor_halt()); }, T::Ble, kRoutingGate},
      {"reset_ble", [](KorrinSession& s) { return outcome(s.motor_reset()); }, T::Ble, kRoutingGate},
      {"reset_other_transport", [](KorrinSession& s) { return outcome(s.motor_reset()); }, T::Parcelon, kTransportGate},
      {"led_ble_is_sent", [color](KorrinSession& s) { return outcome(s.drum_led(protocol::Drum::timer, color)); },
       T::Ble, "sent"},
      {"jog_ble_is_sent", [](KorrinSession& s) { return outcome(s.motor_jog(protocol::Drum::timer, 1)); }, T::Ble,
       "sent"},
      {"halt_other_transport_is_sent", [](KorrinSession& s) { return outcome(s.motor_halt()); }, T::Parcelon, "sent"},
  };
}

void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }

class MotorGateTable : public MotorFixture, public ::testing::WithParamInterface<GateCase> {};

TEST_P(MotorGateTable, RefusedBeforeAnythingIsSent) {
  const GateCase& c = GetParam();
  keyboard.configure([](State& st) { st.report_outcome = false; });
  open(c.transport);  // no hello: the capability bits are empty
  const std::string got = run(c.call(*session));
  if (c.expected == "sent") {
    EXPECT_EQ(got.rfind("ok", 0), 0u) << got;
    keyboard.wait_received(1);
    EXPECT_GT(motor_frames(), 0u);
  } else {
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(keyboard.received_count(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Motor, MotorGateTable, ::testing::ValuesIn(gate_cases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(MotorFixture, BleWithMotorRoutingPassesTheGate) {
  keyboard.configure([](State& st) { st.firmware_capabilities = bit(cap_bit::kBleMotorRouting); });
  open(dd::Transport::Ble);
  ASSERT_TRUE(hello());
  auto health = run(session->motor_health());
  ASSERT_TRUE(health) << health.error().text;
  EXPECT_EQ(health->tallyglass_pending_ticks, 6u);
  EXPECT_FALSE(health->is_idle());
}

// ---- time ----

TEST_F(MotorFixture, SilentMotorFailsAfterItsOneAttempt) {
  open();
  struct Silence {
    std::function<dd::AsyncOp<std::string>(KorrinSession&)> call;
    E endpoint;
    std::chrono::milliseconds attempt;
    std::string expected;
  };
  const std::vector<Silence> rows = {
      {[](KorrinSession& s) -> dd::AsyncOp<std::string> {
         SCRIVANTA_CO_TRY_VOID(co_await s.motor_health_report());
         co_return std::string("ok");
       },
       E::Health, 500ms, "motor health: Failed to receive motor response: "},
      {[](KorrinSession& s) -> dd::AsyncOp<std::string> {
         SCRIVANTA_CO_TRY_VOID(co_await s.magnetic_encoder());
         co_return std::string("ok");
       },
       E::MagneticEncoder, 1500ms, "magnetic encoder: Failed to receive motor response: "},
      {[](KorrinSession& s) -> dd::AsyncOp<std::string> { co_return co_await s.motor_version(); }, E::Version, 500ms,
       "motor version: Failed to receive motor response: "},
  };
  std::size_t frames = 0;
  for (const auto& row : rows) {
    keyboard.script(kw::kMotorNode, kw::wire_id(row.endpoint), {}, {Action::Silent});
    const auto start = clock->now() - clock->start();
    auto task = spawn(row.call(*session));
    keyboard.wait_received(++frames);
    // The one attempt's deadline is the only one the request waits for.
    clock->step_to(start + row.attempt);
    auto failed = join(task);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text.rfind(row.expected, 0), 0u) << failed.error().text;
    EXPECT_EQ(motor_requests(row.endpoint).size(), 1u) << "a lost answer is not asked again";
  }
}

TEST_F(MotorFixture, DisplayWithoutOutcomeEndsAtTheRunsLimit) {
  keyboard.configure([](State& st) { st.report_outcome = false; });
  open();
  LogCapture logs;
  auto task = spawn(session->motor_display(dd::DrumSetValue{3}));
  // The acknowledgement is in once the wait for the outcome (600 s for a set-value) has begun.
  clock->wait_for_sleeper_after(600s);
  clock->step_to(30s);
  auto failed = join(task);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "motor display timed out after 30s");
  EXPECT_EQ(logs.count("device op failed"), 1u);
}

TEST_F(MotorFixture, HaltHasNoRunAndFailsOnlyWhenNotWritten) {
  open();
  LogCapture logs;
  channel->set_write_mode(SimKeyboardChannel::WriteMode::Fail, "pipe broke");
  auto halt = run(session->motor_halt());
  ASSERT_FALSE(halt);
  EXPECT_EQ(halt.error().text.rfind("motor halt: Failed to send motor power request: ", 0), 0u) << halt.error().text;
  EXPECT_EQ(logs.count("device op failed"), 0u) << "a halt is not an operation run";
  auto reset = run(session->motor_reset());
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().text.rfind("motor reset: Failed to send motor power request: ", 0), 0u) << reset.error().text;
  EXPECT_EQ(logs.count("device op failed"), 1u);
}

}  // namespace
}  // namespace scrivanta::korrin_driver::test
