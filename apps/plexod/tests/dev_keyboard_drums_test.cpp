// The developer keyboard's drums on a manual clock: the timer runs, pauses, resets and changes mode
// as a keyboard's timer does; the word count, idle timeouts and drum colours keep what is set.

#include <gtest/gtest.h>

#include "scrivanta/plexod/devices/dev_keyboard.hpp"
#include "scrivanta/runtime/clock.hpp"

namespace scrivanta::plexod::devices {
namespace {

using namespace std::chrono_literals;
using protocol::TimerMode;

// Steps a DevDrums through its controls on a clock that moves only when a test advances it, so
// timer values can be compared to the second. Controls are sent as raw numbers; the four named
// here drive the timer, 4 brings the encoder back to its zero sector, and 9 is refused with an
// empty result. The timer has no tick of its own to wait for: after the clock is advanced, the
// next query already shows the new time. Seen holds the part of the timer state that the
// comparisons use.
constexpr std::uint8_t kStart = 0, kPause = 1, kReset = 2, kNextMode = 3;

struct Seen {
  bool running;
  std::uint8_t mode;
  std::uint32_t seconds;
  bool counts_down;
  std::uint16_t target;
};
Seen seen(const dd::TimerState& t) { return {t.running, t.mode, t.base_seconds, t.counts_down, t.target_minutes}; }
bool operator==(const Seen& a, const Seen& b) {
  return a.running == b.running && a.mode == b.mode && a.seconds == b.seconds && a.counts_down == b.counts_down &&
         a.target == b.target;
}
// GoogleTest finds this by its name and argument type and uses it in failure messages. The mode is
// cast to int because a stream prints an 8-bit integer as a character.
void PrintTo(const Seen& s, std::ostream* os) {
  *os << "{running " << s.running << ", mode " << int(s.mode) << ", " << s.seconds << " s, down " << s.counts_down
      << ", target " << s.target << "}";
}

// TimerState carries the mode as a plain byte, while configure() answers with the enum, hence the
// casts here and the direct comparison in the configure test.
constexpr auto kDown = static_cast<std::uint8_t>(TimerMode::count_down);
constexpr auto kUp = static_cast<std::uint8_t>(TimerMode::count_up);
constexpr auto kWork = static_cast<std::uint8_t>(TimerMode::pomodoro_work);
constexpr auto kBreak = static_cast<std::uint8_t>(TimerMode::pomodoro_break);

TEST(DevDrums, TheTimerRunsOnTheKeyboardClockPausesAndResets) {
  runtime::ManualClock clock;
  DevDrums drums(clock);
  EXPECT_EQ(seen(drums.timer()), (Seen{false, kDown, 25 * 60, true, 25}));
  clock.advance(10s);
  EXPECT_EQ(drums.timer().base_seconds, 25u * 60) << "a paused timer stands still";

  EXPECT_TRUE(drums.control(kStart)->running);
  clock.advance(65s);
  // 25 minutes are 1500 seconds, less 65 gives 1435.
  EXPECT_EQ(seen(drums.timer()), (Seen{true, kDown, 25 * 60 - 65, true, 25}));
  EXPECT_EQ(drums.control(kStart)->base_seconds, 25u * 60 - 65) << "a second start keeps the running time";

  EXPECT_EQ(seen(*drums.control(kPause)), (Seen{false, kDown, 25 * 60 - 65, true, 25}));
  // Time spent paused must not count: the next start goes on from 1435, not 1405.
  clock.advance(30s);
  EXPECT_EQ(drums.timer().base_seconds, 25u * 60 - 65);
  drums.control(kStart);
  // Two hours are 7200 seconds, far more than the 1435 left. The value is unsigned, so without a
  // stop at zero it would wrap to a huge number.
  clock.advance(2h);
  EXPECT_EQ(drums.timer().base_seconds, 0u) << "a count-down stops at zero";
  // Reset also stops the timer, which was still marked as running at zero.
  EXPECT_EQ(seen(*drums.control(kReset)), (Seen{false, kDown, 25 * 60, true, 25}));
}

TEST(DevDrums, ModesCycleFromTheirStartAndCountUpCountsUp) {
  runtime::ManualClock clock;
  DevDrums drums(clock);
  drums.control(kStart);
  clock.advance(90s);
  // Changing mode stops a running timer and shows the new mode's full length; the 90 seconds
  // already run are not carried over.
  EXPECT_EQ(seen(*drums.control(kNextMode)), (Seen{false, kWork, 25 * 60, true, 25}));
  EXPECT_EQ(seen(*drums.control(kNextMode)), (Seen{false, kBreak, 5 * 60, true, 5}));
  // Counting up has no target, so both the time and the target begin at 0.
  EXPECT_EQ(seen(*drums.control(kNextMode)), (Seen{false, kUp, 0, false, 0}));
  drums.control(kStart);
  clock.advance(90s);
  EXPECT_EQ(drums.timer().base_seconds, 90u);
  EXPECT_EQ(seen(*drums.control(kNextMode)), (Seen{false, kDown, 25 * 60, true, 25}));
  EXPECT_FALSE(drums.control(9).has_value());
}

TEST(DevDrums, ConfigureSetsTheGivenLengthsAndKeepsTheOthers) {
  runtime::ManualClock clock;
  DevDrums drums(clock);
  drums.control(kStart);
  // A length of 0 means "leave as it is": work becomes 50 minutes, while break stays at 5 and
  // count-down at 25. The timer was started just before, to show that configuring stops it.
  const dd::KeyboardTimerState set = drums.configure(TimerMode::pomodoro_work, 50, 0, 0);
  EXPECT_EQ(set.mode, TimerMode::pomodoro_work);
  EXPECT_FALSE(set.running);
  EXPECT_EQ(set.total_seconds, 50u * 60);
  EXPECT_EQ(set.target_minutes, 50);
  EXPECT_EQ(set.work_minutes, 50);
  EXPECT_EQ(set.break_minutes, 5);
  EXPECT_EQ(set.countdown_minutes, 25);
}

TEST(DevDrums, WordCountIdleTimeoutsAndColoursKeepWhatIsSet) {
  runtime::ManualClock clock;
  DevDrums drums(clock);
  EXPECT_EQ(drums.tallyglass(), (dd::TallyglassState{.enabled = true, .word_count = kDevWordCount}));
  EXPECT_FALSE(drums.set_tallyglass(false).enabled);
  // Resetting clears the word count but does not switch the drum back on.
  EXPECT_EQ(drums.reset_tallyglass(), (dd::TallyglassState{.enabled = false, .word_count = 0}));
  EXPECT_EQ(drums.power(), (dd::PowerConfig{.dim_secs = 60, .sleep_secs = 600}));
  // Here 0 is a value to store, unlike in configure(), where it keeps the old one.
  EXPECT_EQ(drums.set_power(0, 30), (dd::PowerConfig{.dim_secs = 0, .sleep_secs = 30}));
  EXPECT_EQ(drums.power(), (dd::PowerConfig{.dim_secs = 0, .sleep_secs = 30}));
  EXPECT_EQ(drums.colors().countdown, (dd::DrumHsv{165, 223, 255}));
  const dd::DrumColors after = drums.set_color(protocol::DrumColorSlot::count_down, dd::DrumHsv{1, 2, 0});
  EXPECT_EQ(after.countdown, (dd::DrumHsv{1, 2, 0}));
  // The other slot is untouched. Its hue of 894 also shows that hue needs more than a byte.
  EXPECT_EQ(after.countup, (dd::DrumHsv{894, 225, 255}));
  EXPECT_EQ(after.device_id, std::string(kDevKeyboardId));
}

TEST(DevDrums, JogsMoveTheTimerEncoderAndReHomingBringsItBackToZero) {
  runtime::ManualClock clock;
  DevDrums drums(clock);
  EXPECT_EQ(drums.encoder_sector(), 0);
  EXPECT_EQ(drums.jog(protocol::Drum::timer, 1), (dd::DrumJogOutcome{.achieved_ticks = 1, .stalled = false}));
  drums.jog(protocol::Drum::timer, 10);
  // The sector is the position modulo ten: 1 + 10 = 11, which gives 1. Ten ticks back return to 1,
  // and three more lead to -2, which has to become 8 and not a negative remainder.
  EXPECT_EQ(drums.encoder_sector(), 1) << "ten ticks go once round the ten sectors";
  EXPECT_EQ(static_cast<std::int32_t>(drums.jog(protocol::Drum::timer, -10).achieved_ticks), -10);
  drums.jog(protocol::Drum::timer, -3);
  EXPECT_EQ(drums.encoder_sector(), 8) << "going back past zero wraps round";
  drums.jog(protocol::Drum::tallyglass, 4);
  EXPECT_EQ(drums.encoder_sector(), 8) << "the Tallyglass drum has no encoder of its own";
  drums.control(4);
  EXPECT_EQ(drums.encoder_sector(), 0);
}

TEST(DevDrums, MotorHealthShowsTheTimerAsItRuns) {
  runtime::ManualClock clock;
  DevDrums drums(clock);
  EXPECT_EQ(drums.motor_health().timer_displaying, 25u * 60);
  EXPECT_TRUE(drums.motor_health().timer_adopted);
  drums.control(kStart);
  clock.advance(61s);
  // 1500 - 61 = 1439: the health report works out the time when asked, as timer() does, and does
  // not repeat the value from the start.
  EXPECT_EQ(drums.motor_health().timer_displaying, 25u * 60 - 61);
}

}  // namespace
}  // namespace scrivanta::plexod::devices
