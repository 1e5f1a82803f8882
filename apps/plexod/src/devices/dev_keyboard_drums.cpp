// The developer keyboard's drums: the timer runs on the keyboard's clock from the moment it
// starts, as a keyboard's own timer does, so the pages that read it see it move.
#include <algorithm>

#include "scrivanta/plexod/devices/dev_keyboard.hpp"

namespace scrivanta::plexod::devices {

namespace {
// The drum colours a keyboard leaves the factory with.
dd::DrumColors factory_colors() {
  return dd::DrumColors{.device_id = std::string(kDevKeyboardId),
                        .pomodoro_work = {648, 226, 209},
                        .pomodoro_break = {39, 195, 255},
                        .countdown = {165, 223, 255},
                        .countup = {894, 225, 255},
                        .tallyglass = {169, 41, 255}};
}
}  // namespace

DevDrums::DevDrums(runtime::Clock& clock) : clock_(clock), colors_(factory_colors()) {}

// Counting up has no target length, so it yields 0, which also makes reset_locked() start it from
// zero.
std::uint16_t DevDrums::minutes_of_mode() const {
  switch (mode_) {
    case protocol::TimerMode::pomodoro_work: return work_;
    case protocol::TimerMode::pomodoro_break: return break_;
    case protocol::TimerMode::count_down: return countdown_;
    case protocol::TimerMode::count_up: break;
  }
  return 0;
}

// Expects lock_ to be held. While running, the stored base is the reading at since_: with a base
// of 1500 and 90 s elapsed, a countdown reads 1410 and counting up reads 1590.
std::uint32_t DevDrums::seconds_now() const {
  if (!running_) return base_seconds_;
  const auto elapsed =
      static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - since_).count());
  if (mode_ == protocol::TimerMode::count_up) return base_seconds_ + elapsed;
  // Compared before subtracting because the values are unsigned: a countdown that has run past its
  // end reads 0 instead of wrapping to a huge number. The timer still counts as running then.
  return base_seconds_ > elapsed ? base_seconds_ - elapsed : 0;
}

// Expects lock_ to be held. The reading is taken once, so the base and remaining fields of one
// state can't disagree by a second.
dd::TimerState DevDrums::timer_locked() const {
  const std::uint32_t seconds = seconds_now();
  return dd::TimerState{.running = running_,
                        .mode = static_cast<std::uint8_t>(mode_),
                        .base_seconds = seconds,
                        .remaining_seconds = mode_ == protocol::TimerMode::count_up ? 0 : seconds,
                        .counts_down = mode_ != protocol::TimerMode::count_up,
                        .target_minutes = minutes_of_mode(),
                        .work_minutes = work_,
                        .break_minutes = break_,
                        .countdown_minutes = countdown_};
}

// Expects lock_ to be held. Stops the timer and loads the full length of the current mode, so a
// 25-minute mode gives 1500 seconds. The mode and the lengths must be set before this call.
void DevDrums::reset_locked() {
  running_ = false;
  base_seconds_ = static_cast<std::uint32_t>(minutes_of_mode()) * 60;
}

dd::TimerState DevDrums::timer() const {
  // The public methods take the lock and then call helpers that expect it held, so a helper must
  // not call back into a public method.
  std::lock_guard guard(lock_);
  return timer_locked();
}

std::optional<dd::TimerState> DevDrums::control(std::uint8_t command) {
  std::lock_guard guard(lock_);
  switch (command) {
    case 0:  // start
      // A start while already running is ignored. Moving since_ then would throw away the time
      // that has passed.
      if (!running_) {
        running_ = true;
        since_ = clock_.now();
      }
      break;
    case 1:  // pause
      // The reading has to be stored before running_ is cleared, because seconds_now() returns the
      // old base for a stopped timer. A later start goes on from the stored value.
      base_seconds_ = seconds_now();
      running_ = false;
      break;
    case 2: reset_locked(); break;
    case 3:  // the next mode, from its start
      // Steps through the four modes and wraps, so mode value 3 is followed by 0. The new mode
      // waits, stopped, for a start command.
      mode_ = static_cast<protocol::TimerMode>((static_cast<std::uint8_t>(mode_) + 1) % 4);
      reset_locked();
      break;
    case 4: timer_ticks_ = 0; break;  // re-homing moves only the drum, back to its zero
    // An unknown command changes nothing. The empty result becomes a device error in
    // timer_control().
    default: return std::nullopt;
  }
  return timer_locked();
}

dd::KeyboardTimerState DevDrums::configure(protocol::TimerMode mode, std::uint16_t work, std::uint16_t rest,
                                           std::uint16_t countdown) {
  std::lock_guard guard(lock_);
  mode_ = mode;
  // A length the request leaves at 0 keeps the keyboard's own.
  if (work != 0) work_ = work;
  if (rest != 0) break_ = rest;
  if (countdown != 0) countdown_ = countdown;
  // Runs after the mode and lengths are stored, so the base comes from the new values. This also
  // stops a running timer, even when the request repeats the current settings.
  reset_locked();
  const dd::TimerState t = timer_locked();
  return dd::KeyboardTimerState{.mode = mode_,
                                .running = t.running,
                                .total_seconds = t.base_seconds,
                                .counts_down = t.counts_down,
                                .target_minutes = t.target_minutes,
                                .work_minutes = work_,
                                .break_minutes = break_,
                                .countdown_minutes = countdown_};
}

dd::TallyglassState DevDrums::tallyglass() const {
  std::lock_guard guard(lock_);
  return tally_;
}

dd::TallyglassState DevDrums::set_tallyglass(bool enabled) {
  std::lock_guard guard(lock_);
  // Only the switch changes. The word count is kept while the glass is off, and clearing it is
  // left to reset_tallyglass(), which in turn leaves the switch alone.
  tally_.enabled = enabled;
  return tally_;
}

dd::TallyglassState DevDrums::reset_tallyglass() {
  std::lock_guard guard(lock_);
  tally_.word_count = 0;
  return tally_;
}

dd::PowerConfig DevDrums::power() const {
  std::lock_guard guard(lock_);
  return power_;
}

dd::PowerConfig DevDrums::set_power(std::uint16_t dim, std::uint16_t sleep) {
  std::lock_guard guard(lock_);
  power_ = dd::PowerConfig{.dim_secs = dim, .sleep_secs = sleep};
  return power_;
}

dd::DrumColors DevDrums::colors() const {
  std::lock_guard guard(lock_);
  return colors_;
}

dd::DrumColors DevDrums::set_color(protocol::DrumColorSlot slot, dd::DrumHsv color) {
  std::lock_guard guard(lock_);
  switch (slot) {
    case protocol::DrumColorSlot::pomodoro_work: colors_.pomodoro_work = color; break;
    case protocol::DrumColorSlot::pomodoro_break: colors_.pomodoro_break = color; break;
    case protocol::DrumColorSlot::count_down: colors_.countdown = color; break;
    case protocol::DrumColorSlot::count_up: colors_.countup = color; break;
    case protocol::DrumColorSlot::tallyglass: colors_.tallyglass = color; break;
  }
  // The answer is the full set of colours and not just the slot that changed.
  return colors_;
}

dd::DrumJogOutcome DevDrums::jog(protocol::Drum drum, std::int32_t ticks) {
  std::lock_guard guard(lock_);
  (drum == protocol::Drum::timer ? timer_ticks_ : tallyglass_ticks_) += ticks;
  // The motor reports the ticks it moved as an unsigned figure; the service reads it back signed.
  return dd::DrumJogOutcome{.achieved_ticks = static_cast<std::uint32_t>(ticks), .stalled = false};
}

std::uint8_t DevDrums::encoder_sector() const {
  std::lock_guard guard(lock_);
  // In C++ the remainder of a negative number is negative or zero, so 10 is added and the
  // remainder taken again to land in 0 to 9. Ticks of -3 give 7, and ticks of 13 give 3.
  return static_cast<std::uint8_t>(((timer_ticks_ % 10) + 10) % 10);
}

dd::MotorHealth DevDrums::motor_health() const {
  std::lock_guard guard(lock_);
  // The drum is reported as showing the same seconds the timer would report at this moment, so the
  // two agree.
  return dd::MotorHealth{.timer_displaying = seconds_now(), .timer_adopted = true};
}

std::shared_ptr<dd::FamilySurface> DevKeyboard::as_family_surface() {
  // Shares ownership with the keyboard, as as_keyboard_class() does, so the device lives as long
  // as the surface is held.
  return std::shared_ptr<dd::FamilySurface>(shared_from_this(), this);
}

// The drum calls take and release their lock inside DevDrums, so these coroutines never hold it
// across a suspension.
dd::AsyncOp<dd::TimerState> DevKeyboard::timer_get_state() { co_return drums_.timer(); }
dd::AsyncOp<dd::TallyglassState> DevKeyboard::tallyglass_get() { co_return drums_.tallyglass(); }

dd::AsyncOp<dd::TimerState> DevKeyboard::timer_control(std::uint8_t command) {
  std::optional<dd::TimerState> state = drums_.control(command);
  if (!state) co_return std::unexpected(dd::device_error("dev device: unknown timer command"));
  co_return *state;
}

dd::AsyncOp<dd::TallyglassState> DevKeyboard::tallyglass_reset() { co_return drums_.reset_tallyglass(); }
dd::AsyncOp<dd::TallyglassState> DevKeyboard::tallyglass_set_enabled(bool enabled) {
  co_return drums_.set_tallyglass(enabled);
}
dd::AsyncOp<dd::MotorHealth> DevKeyboard::motor_health() { co_return drums_.motor_health(); }
// There is no bond to clear, so the answer is false for any argument.
dd::AsyncOp<bool> DevKeyboard::ble_clear_bond(std::uint8_t) { co_return false; }

dd::AsyncOp<dd::KeyboardTimerState> DevKeyboard::timer_configure(protocol::TimerMode mode, std::uint16_t work_minutes,
                                                                 std::uint16_t break_minutes,
                                                                 std::uint16_t countdown_minutes) {
  co_return drums_.configure(mode, work_minutes, break_minutes, countdown_minutes);
}

dd::AsyncOp<dd::PowerConfig> DevKeyboard::power_config_get() { co_return drums_.power(); }
dd::AsyncOp<dd::PowerConfig> DevKeyboard::power_config_set(std::uint16_t dim_secs, std::uint16_t sleep_secs) {
  co_return drums_.set_power(dim_secs, sleep_secs);
}
dd::AsyncOp<dd::DrumColors> DevKeyboard::drum_colors_get() { co_return drums_.colors(); }
dd::AsyncOp<dd::DrumColors> DevKeyboard::drum_colors_set(protocol::DrumColorSlot slot, dd::DrumHsv color) {
  co_return drums_.set_color(slot, color);
}
// Accepted without effect: the colour isn't stored, and drum_colors_get() goes on returning the
// saved set.
dd::AsyncOp<void> DevKeyboard::drum_led(protocol::Drum, dd::DrumHsv) { co_return dd::OpResult<void>(); }
dd::AsyncOp<dd::DrumJogOutcome> DevKeyboard::motor_jog(protocol::Drum drum, std::int32_t ticks) {
  co_return drums_.jog(drum, ticks);
}
dd::AsyncOp<dd::MagneticEncoderReading> DevKeyboard::magnetic_encoder() {
  // The sector follows the timer drum's jogged ticks only. Jogging the other drum, or letting the
  // timer run, doesn't move it, and the re-homing command returns it to 0.
  co_return dd::MagneticEncoderReading{.sector = drums_.encoder_sector()};
}

}  // namespace scrivanta::plexod::devices
