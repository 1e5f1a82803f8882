// The one-question operations (timer, word count, power, colours, storage, USB-PD, LEDs, OS
// profile): one table of operation, request bytes, scripted answer and result or exact error, and
// the timer conversion.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <functional>

#include "korrin_fixture.hpp"
#include "scrivanta/korrin_wire/codec.hpp"
#include "scrivanta/korrin_wire/crc8.hpp"
#include "scrivanta/korrin_wire/debug_text.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace scrivanta::korrin_driver::test {
namespace {

using scrivanta::testing::LogCapture;
using Bytes = std::vector<std::uint8_t>;
using Step = SimKeyboard::Step;
using Action = SimKeyboard::Action;

// The checksum is computed over the body before it is appended, so it covers every byte but
// itself. Rows use this both for expected requests and for the one-byte LED and OS-profile
// answers.
Bytes with_crc(Bytes body) {
  body.push_back(kw::crc8(body));
  return body;
}
// Encodes a typed answer with the wire codec, so a row can state values instead of bytes. The
// bytes are copied into a vector because buffer ends with the call.
template <class T>
Bytes wire(const T& value) {
  std::array<std::uint8_t, kw::kPayloadBufferSize> buffer{};
  auto encoded = kw::encode(value, buffer);
  EXPECT_TRUE(encoded);
  return Bytes(encoded->begin(), encoded->end());
}
// The payload goes into the step as given, neither encoded nor checked here, which lets a row
// script a malformed answer such as the lone byte 0x07.
Step raw(Bytes payload) { return Step{Action::Raw, 0, std::move(payload)}; }

// outcome() picks one of these text overloads by result type, so an operation with a new result
// type needs its own before it can join the table. The mode prints as its number: in the expected
// strings 0 is work, 1 break, 2 count up and 3 count down.
std::string text(const KorrinTimerState& s) {
  return fmt::format("mode={} running={} total={} down={} target={} {}/{}/{}", static_cast<int>(s.mode), s.running,
                     s.total_seconds, s.counts_down, s.target_minutes, s.work_minutes, s.break_minutes,
                     s.countdown_minutes);
}
// The timer as the device manager forwards it.
std::string text(const dd::TimerState& s) {
  // Base and remaining are printed apart because they differ when counting up: with 754 seconds on
  // the wire, the count-up row expects base=754 but remaining=0, while the work row expects 754
  // for both.
  return fmt::format("mode={} running={} base={} remaining={} down={} target={} {}/{}/{}", s.mode, s.running,
                     s.base_seconds, s.remaining_seconds, s.counts_down, s.target_minutes, s.work_minutes,
                     s.break_minutes, s.countdown_minutes);
}
std::string text(const kw::TallyglassGetResponse& t) {
  return fmt::format("enabled={} words={}", t.enabled, t.word_count);
}
std::string text(const dd::PowerConfig& p) { return fmt::format("dim={} sleep={}", p.dim_secs, p.sleep_secs); }
// Prints the values in the order of the scripted response {3, 1, 86400}, so two swapped fields
// would change the text.
std::string text(const dd::StorageStats& s) {
  return fmt::format("{}/{}/{}", s.device_storage_erases, s.bootloader_state_erases, s.uptime_seconds);
}
// The scripted status ends in 3000, 1200 and the row expects op=1200, so an operating current
// taken from the neighbouring field would fail.
std::string text(const dd::UsbPdStatus& s) {
  return fmt::format("contract={} vbus={} op={}", s.contract_exists, s.vbus_mv, s.operating_current_ma);
}
// Prints the hues of the first and last slots of the answer, 11 and 55 in the table. The device id
// is not among the scripted colours, so KB-0042 in the text shows that the session adds it; a dash
// stands for no id.
std::string text(const DrumColorsResult& c) {
  return fmt::format("{} work={} tally={}", c.device_id.value_or("-"), c.pomodoro_work.h, c.tallyglass.h);
}

// Turns an operation into one comparable string, so that results of different types fit a single
// table. A failure gives the bare error text and a success starts with "ok". The table test tells
// them apart by that prefix, so no expected error may begin with it. The operation is taken by
// value so that it lives in the coroutine frame while it is awaited.
template <class T>
boost::asio::awaitable<std::string> outcome(dd::AsyncOp<T> op) {
  auto result = co_await std::move(op);
  if (!result) co_return result.error().text;
  // A void operation has no value to dereference or format, so the other branch must be dropped at
  // compile time.
  if constexpr (std::is_void_v<T>) {
    co_return std::string("ok");
  } else {
    co_return "ok:" + text(*result);
  }
}

// One row of the table. The call is kept as a function of the session because rows are built
// before a session exists; the test body opens one and then invokes it.
struct OpCase {
  std::string name;
  std::function<boost::asio::awaitable<std::string>(KorrinSession&)> call;
  kw::PrimaryEndpoint endpoint;
  // When left empty, the sent bytes are not compared. Rows that are about the answer alone use
  // this.
  Bytes request;
  Step answer;
  std::string expected;  // exact, or a prefix when it ends in "..."
  // Requests expected on the endpoint. No row overrides the 1, so refused, malformed and rejected
  // answers must not lead to a second request either.
  std::size_t sent = 1;
};

// All timer rows share 754 seconds and 25, 5 and 10 minutes, so the mode alone decides the
// expected target: 25 for work, 5 for break, 10 for count down and 0 for count up.
kw::TimerState wire_timer(kw::TimerMode mode, bool running) {
  return kw::TimerState{mode, running, 754, 25, 5, 10, false};
}

// Request bytes are written out by hand rather than encoded, so a change in the wire format fails
// here. A sleep time of 900 takes two bytes, low seven bits first: 0x84 carries 4 and a
// continuation bit, 0x07 carries 7, and 4 + 7 * 128 = 900.
std::vector<OpCase> cases() {
  using E = kw::PrimaryEndpoint;
  const kw::TimerMode work{kw::TimerMode::Pomodoro{kw::PomodoroPhase::Work}};
  const kw::TimerMode pause{kw::TimerMode::Pomodoro{kw::PomodoroPhase::Break}};
  const kw::TimerMode up{kw::TimerMode::CountUp{}};
  const kw::TimerMode down{kw::TimerMode::CountDown{}};
  // Stops before the address itself. Rows add "..." after it, so the address and the reason behind
  // it are not compared.
  const std::string refused = "Primary refused the request: device address ";
  // Each slot has its own hue, so an answer read into the wrong slot changes the printed work or
  // tally value.
  const kw::DrumColorsResponse colors{{11, 1, 2}, {22, 1, 2}, {33, 1, 2}, {44, 1, 2}, {55, 1, 2}};
  return {
      {"storage_stats",
       [](KorrinSession& s) { return outcome(s.storage_stats()); },
       E::StorageStats,
       {0x00},
       raw(wire(kw::StorageStatsResponse{3, 1, 86400})),
       "ok:3/1/86400"},
      {"timer_get_state_work", [](KorrinSession& s) { return outcome(s.timer_state()); }, E::Timer, with_crc({0x05}),
       raw(wire(kw::TimerPrimaryResponse{wire_timer(work, true)})),
       "ok:mode=0 running=true total=754 down=true target=25 25/5/10"},
      {"timer_get_state_break", [](KorrinSession& s) { return outcome(s.timer_state()); }, E::Timer, with_crc({0x05}),
       raw(wire(kw::TimerPrimaryResponse{wire_timer(pause, false)})),
       "ok:mode=1 running=false total=754 down=true target=5 25/5/10"},
      {"timer_get_state_count_up", [](KorrinSession& s) { return outcome(s.timer_state()); }, E::Timer,
       with_crc({0x05}), raw(wire(kw::TimerPrimaryResponse{wire_timer(up, true)})),
       "ok:mode=2 running=true total=754 down=false target=0 25/5/10"},
      {"timer_family_form_work", [](KorrinSession& s) { return outcome(s.timer_get_state()); }, E::Timer,
       with_crc({0x05}), raw(wire(kw::TimerPrimaryResponse{wire_timer(work, true)})),
       "ok:mode=0 running=true base=754 remaining=754 down=true target=25 25/5/10"},
      {"timer_family_form_count_up", [](KorrinSession& s) { return outcome(s.timer_get_state()); }, E::Timer,
       with_crc({0x05}), raw(wire(kw::TimerPrimaryResponse{wire_timer(up, false)})),
       "ok:mode=2 running=false base=754 remaining=0 down=false target=0 25/5/10"},
      {"timer_pause_is_stop", [](KorrinSession& s) { return outcome(s.timer_action(TimerControl::Pause)); }, E::Timer,
       with_crc({0x01}), raw(wire(kw::TimerPrimaryResponse{wire_timer(down, false)})),
       "ok:mode=3 running=false total=754 down=true target=10 25/5/10"},
      {"timer_cycle_is_next_mode",
       [](KorrinSession& s) { return outcome(s.timer_action(TimerControl::CycleMode)); },
       E::Timer,
       with_crc({0x08}),
       {Action::Error, 2},
       "timer control: " + refused + "..."},
      {"timer_start_refused",
       [](KorrinSession& s) { return outcome(s.timer_action(TimerControl::Start)); },
       E::Timer,
       with_crc({0x00}),
       {Action::Error, 2},
       "timer control: " + refused + "..."},
      {"timer_configure_count_down",
       [](KorrinSession& s) { return outcome(s.timer_configure(protocol::TimerMode::count_down, 30, 6, 12)); },
       E::Timer, with_crc({0x04, 0x02, 30, 6, 12}), raw(wire(kw::TimerPrimaryResponse{wire_timer(down, false)})),
       "ok:mode=3 running=false total=754 down=true target=10 25/5/10"},
      {"tallyglass_get",
       [](KorrinSession& s) { return outcome(s.tallyglass_state()); },
       E::TallyglassGet,
       {0x00},
       raw(wire(kw::TallyglassGetResponse{true, 4242})),
       "ok:enabled=true words=4242"},
      {"tallyglass_reset", [](KorrinSession& s) { return outcome(s.tallyglass_reset_count()); }, E::TallyglassSet,
       with_crc({0x00}), raw(wire(kw::TallyglassSetResponse{true, 0})), "ok:enabled=true words=0"},
      {"tallyglass_disable", [](KorrinSession& s) { return outcome(s.tallyglass_enable(false)); }, E::TallyglassSet,
       with_crc({0x01, 0x00}), raw(wire(kw::TallyglassSetResponse{false, 9})), "ok:enabled=false words=9"},
      {"tallyglass_malformed",
       [](KorrinSession& s) { return outcome(s.tallyglass_state()); },
       E::TallyglassGet,
       {},
       raw({0x02, 0x00}),
       "tallyglass_get: " + kDidNotParse + ": ..."},
      {"power_get", [](KorrinSession& s) { return outcome(s.power_config_get()); }, E::PowerConfig, with_crc({0x00}),
       raw(wire(kw::PowerConfigResponse{{30, 600}})), "ok:dim=30 sleep=600"},
      {"power_set", [](KorrinSession& s) { return outcome(s.power_config_set(45, 900)); }, E::PowerConfig,
       with_crc({0x01, 45, 0x84, 0x07}), raw(wire(kw::PowerConfigResponse{{45, 900}})), "ok:dim=45 sleep=900"},
      {"drum_colors_get", [](KorrinSession& s) { return outcome(s.drum_colors_get()); }, E::DrumColors,
       with_crc({0x00}), raw(wire(colors)), "ok:KB-0042 work=11 tally=55"},
      {"drum_colors_set_tallyglass",
       [](KorrinSession& s) {
         // Hue 300 does not fit in seven bits, so it is sent as 0xAC 0x02: 44 plus 2 * 128. The
         // 0x04 before it is the slot, and the 9 and 8 after it take one byte each.
         return outcome(s.drum_colors_set(protocol::DrumColorSlot::tallyglass, {300, 9, 8}));
       },
       E::DrumColors, with_crc({0x01, 0x04, 0xAC, 0x02, 9, 8}), raw(wire(colors)), "ok:KB-0042 work=11 tally=55"},
      {"usb_pd_status", [](KorrinSession& s) { return outcome(s.usb_pd_status()); }, E::UsbPd, with_crc({0x02}),
       raw(wire(kw::UsbPdResponse{kw::UsbPdResponse::Status{{true, true, 9000, 9000, 3000, 1200}}})),
       "ok:contract=true vbus=9000 op=1200"},
      {"usb_pd_controller_error",
       [](KorrinSession& s) { return outcome(s.usb_pd_status()); },
       E::UsbPd,
       {},
       raw(wire(kw::UsbPdResponse{kw::UsbPdResponse::Error{kw::UsbPdError::NotConnected}})),
       "device PD controller error: NotConnected"},
      {"usb_pd_unexpected",
       [](KorrinSession& s) { return outcome(s.usb_pd_status()); },
       E::UsbPd,
       {},
       raw(wire(kw::UsbPdResponse{kw::UsbPdResponse::Selected{}})),
       "unexpected usb_pd response: " + kw::debug_text(kw::UsbPdResponse{kw::UsbPdResponse::Selected{}})},
      {"led_set",
       [](KorrinSession& s) {
         // Row, column and colour follow the leading 0x00. The saturation of 200 stays a single
         // byte, unlike the hue of 300 in the drum colours, which needs two.
         return outcome(s.led_set_hsv(2, 3, {120, 200, 100}));
       },
       E::Led, with_crc({0x00, 2, 3, 120, 200, 100}), raw(with_crc({0x01})), "ok"},
      {"led_set_rejected",
       [](KorrinSession& s) {
         // The answer parses and its checksum is right, but its flag is 0. The operation must
         // still fail, with a text of its own instead of a parse error.
         return outcome(s.led_set_hsv(2, 3, {120, 200, 100}));
       },
       E::Led,
       {},
       raw(with_crc({0x00})),
       "firmware rejected led set"},
      {"led_set_all_rejected",
       [](KorrinSession& s) {
         // The request for all keys starts with 0x01 and has no row or column, just the three
         // colour bytes.
         return outcome(s.led_set_all_hsv({0, 0, 0}));
       },
       E::Led, with_crc({0x01, 0, 0, 0}), raw(with_crc({0x00})), "firmware rejected led set-all"},
      {"led_set_malformed",
       [](KorrinSession& s) {
         // A single byte without a checksum must be reported as unparsable, not as a rejection by
         // the firmware.
         return outcome(s.led_set_hsv(0, 0, {0, 0, 0}));
       },
       E::Led,
       {},
       raw({0x07}),
       "led set: " + kDidNotParse + ": ..."},
      {"os_profile_unset",
       [](KorrinSession& s) { return outcome(s.os_profile_set_for(1, protocol::OsProfile::unset)); }, E::OsProfileSet,
       with_crc({1, 0}), raw(with_crc({0x01})), "ok"},
      {"os_profile_macos_rejected",
       [](KorrinSession& s) { return outcome(s.os_profile_set_for(2, protocol::OsProfile::macos)); }, E::OsProfileSet,
       with_crc({2, 1}), raw(with_crc({0x00})), "firmware rejected os_profile_set for transport index 2"},
      // The device manager's form names the slot, whichever link the session is on.
      {"os_profile_for_slot",
       [](KorrinSession& s) { return outcome(s.os_profile_set(3, protocol::OsProfile::android)); }, E::OsProfileSet,
       with_crc({3, 5}), raw(with_crc({0x01})), "ok"},
      {"os_profile_for_usb_slot",
       [](KorrinSession& s) { return outcome(s.os_profile_set(0, protocol::OsProfile::linux_os)); }, E::OsProfileSet,
       with_crc({0, 3}), raw(with_crc({0x01})), "ok"},
  };
}

// The parameter comes in through WithParamInterface because KorrinFixture already supplies the
// test base class.
class OneQuestionTable : public KorrinFixture, public ::testing::WithParamInterface<OpCase> {};

// Runs one row from scripted answer to result, then checks the request that was sent and the log.
// The answer has to be scripted before the call, as the keyboard may reply at once.
TEST_P(OneQuestionTable, RequestAnswerAndResult) {
  const OpCase& c = GetParam();
  open();
  script(c.endpoint, {c.answer});
  // Created after the session is open and just before the call, so the count at the end belongs to
  // this operation.
  LogCapture logs;
  const std::string got = run(c.call(*session));
  // The three dots are cut off and the rest must stand at position 0 of the result; rfind with a
  // start of 0 looks nowhere else.
  if (c.expected.ends_with("...")) {
    EXPECT_EQ(got.rfind(c.expected.substr(0, c.expected.size() - 3), 0), 0u) << got;
  } else {
    EXPECT_EQ(got, c.expected);
  }
  auto sent = requests_on(c.endpoint);
  // Fatal on a mismatch because the next check reads sent[0].
  ASSERT_EQ(sent.size(), c.sent);
  if (!c.request.empty()) {
    EXPECT_EQ(sent[0].payload, c.request);
  }
  // A failed operation logs exactly one line, whether the device refused, the answer did not parse
  // or the firmware rejected the request. A success logs none.
  EXPECT_EQ(logs.count("device op failed"), got.starts_with("ok") ? 0u : 1u);
}

// The row name becomes part of the test name, so it must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Operations, OneQuestionTable, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// Tests that move the clock by hand. They share one open session per test, and wait_received
// counts requests over the whole test, not per operation.
class OperationTimingTest : public KorrinFixture {
 protected:
  void SetUp() override { open(); }
};

TEST_F(OperationTimingTest, SilenceEndsAtTheAttemptsOrAtTheLimit) {
  // Five attempts of 500 ms end before the 5 s limit with the receive error.
  script(kw::PrimaryEndpoint::StorageStats, {}, Action::Silent);
  // Spawned instead of run, because the test itself has to advance the clock while the operation
  // is pending.
  auto stats = spawn(session->storage_stats());
  for (int attempt = 1; attempt <= 5; ++attempt) {
    // Waits until the attempt has reached the keyboard before moving time on; otherwise a step
    // could pass before that attempt had begun. The fifth step ends at 2.5 s, well inside the
    // limit.
    keyboard.wait_received(static_cast<std::size_t>(attempt));
    clock->step_to(std::chrono::milliseconds(500 * attempt));
  }
  auto failed = join(stats);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text.rfind("storage_stats: Failed to receive primary response: ", 0), 0u)
      << failed.error().text;

  // Attempts of 3 s: the 5 s limit ends the run during the second.
  script(kw::PrimaryEndpoint::UsbPd, {}, Action::Silent);
  // step_to counts from the start of the clock, which already stands at 2.5 s here, so later steps
  // are offset by the time that has passed.
  const auto start = clock->now() - clock->start();
  auto pd = spawn(session->usb_pd_status());
  // The five storage requests came first, so this operation's first attempt is the sixth request
  // and its second the seventh.
  keyboard.wait_received(6);
  clock->step_to(start + 3s);
  keyboard.wait_received(7);
  // The second attempt would run until 6 s. Ending at 5 s gives the timeout text instead of the
  // receive error seen above.
  clock->step_to(start + 5s);
  auto timed_out = join(pd);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().text, "usb_pd GetStatus timed out after 5s");

  // A lost answer to a mode cycle is not asked again.
  script(kw::PrimaryEndpoint::Timer, {}, Action::Silent);
  const auto later = clock->now() - clock->start();
  // Cycling moves on from whatever mode is current, so a repeat after a lost answer could skip a
  // mode. One attempt of 500 ms therefore ends the operation.
  auto cycle = spawn(session->timer_action(TimerControl::CycleMode));
  keyboard.wait_received(8);
  clock->step_to(later + 500ms);
  auto lost = join(cycle);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().text.rfind("timer control: Failed to receive primary response", 0), 0u) << lost.error().text;
  EXPECT_EQ(received_on(kw::PrimaryEndpoint::Timer), 1u);
}

TEST_F(OperationTimingTest, TheManagersFormsMapTheSameAnswers) {
  script(kw::PrimaryEndpoint::TallyglassGet, {raw(wire(kw::TallyglassGetResponse{true, 77}))});
  auto tally = run(session->tallyglass_get());
  ASSERT_TRUE(tally);
  EXPECT_EQ(*tally, (dd::TallyglassState{true, 77}));
  // An action number with no matching control fails before anything is sent, as the zero count on
  // the timer endpoint shows.
  auto unknown = run(session->timer_control(9));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(received_on(kw::PrimaryEndpoint::Timer), 0u);
  script(kw::PrimaryEndpoint::Led, {raw(with_crc({0x01}))});
  // The manager passes a flat key index and an RGB colour, while the wire takes row, column and
  // HSV. With 16 keys to a row, 18 = 1 * 16 + 2.
  ASSERT_TRUE(run(session->led_set(18, dd::LedColour{0, 255, 0})));
  // Key 18 is row 1, column 2; pure green is hue 120, full saturation and value.
  EXPECT_EQ(requests_on(kw::PrimaryEndpoint::Led).at(0).payload, with_crc({0x00, 1, 2, 120, 255, 255}));
}

}  // namespace
}  // namespace scrivanta::korrin_driver::test
