#pragma once
// The developer keyboard: an in-process keyboard of the Korrin family that the service registers
// when SCRIVANTA_FAKE_DEVICE is set, so the service and its clients can be tried without a
// physical keyboard. It lists like a keyboard on USB, keeps a keymap in memory (the factory
// keymap at every start), streams simulated key presses, reports a device state every 3 s and
// answers a few raw debug frames. Every other operation keeps the session's default (it fails as
// unsupported). Once registered it stays until the service ends.
//
//   auto keyboard = DevKeyboard::create(executor);            // the real clock
//   co_await manager->register_session(keyboard);

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/device_driver/session.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/mutex.hpp"

namespace scrivanta::plexod::devices {

namespace dd = scrivanta::device_driver;

inline constexpr std::string_view kDevKeyboardId = "KO-DEV-0001";
inline constexpr std::string_view kDevKeyboardName = "Korrin (dev)";
inline constexpr std::string_view kFakeDeviceVariable = "SCRIVANTA_FAKE_DEVICE";
// The capability bits the developer keyboard claims, as a keyboard's hello would report them.
inline constexpr std::uint64_t kDevKeyboardCapabilityMask = 0x7FFF000002270810ULL;
// The snapshot's capability codes: keymap, macros, layers, timer, tallyglass, firmware-update,
// ble-slots.
inline constexpr std::array<std::uint8_t, 7> kDevKeyboardCapabilityCodes{0, 1, 2, 4, 3, 5, 11};

// The simulated key presses: one key goes down, 90 ms later up, 140 ms after that the next key,
// cycling through these (row, column) positions.
inline constexpr std::array<std::pair<std::uint8_t, std::uint8_t>, 19> kDevKeyPositions{{
    {2, 1}, {2, 2}, {2, 3}, {2, 4}, {2, 5}, {2, 6}, {2, 7}, {2, 8}, {2, 9}, {2, 10},
    {3, 1}, {3, 2}, {3, 3}, {3, 4}, {3, 5}, {3, 6}, {3, 7}, {3, 8}, {3, 9},
}};
// The raw switch matrix in test mode: every key position of the Korrin's six rows (17, 17, 17, 13,
// 13 and 11 keys) closing and opening with the key presses' times, row by row, then the three drum
// buttons of the matrix (Tallyglass start/stop, timer start/stop, timer reset).
inline constexpr std::array<std::uint8_t, 6> kDevMatrixRowLengths{17, 17, 17, 13, 13, 11};
inline constexpr auto kDevMatrixKeyPositions = [] {
  std::array<std::pair<std::uint8_t, std::uint8_t>, 88> out{};
  std::size_t at = 0;
  for (std::uint8_t row = 0; row < kDevMatrixRowLengths.size(); ++row)
    for (std::uint8_t col = 0; col < kDevMatrixRowLengths[row]; ++col) out[at++] = {row, col};
  return out;
}();
inline constexpr std::array<std::pair<std::uint8_t, std::uint8_t>, 3> kDevDrumButtonPositions{
    {{3, 13}, {3, 14}, {3, 15}}};
// The knob and drum-button events, one every kDevAuxGap in turn: the four tilts, a turn each way,
// a press and its release, then timer start/stop, timer reset and Tallyglass start/stop.
inline constexpr std::array<dd::AuxButtonEvent, 11> kDevAuxSequence{{
    {.button = 4, .action = 0},
    {.button = 4, .action = 1},
    {.button = 4, .action = 2},
    {.button = 4, .action = 3},
    {.button = 5, .action = 255, .extra = 1},
    {.button = 5, .action = 1, .extra = 1},
    {.button = 3, .action = 1},
    {.button = 3, .action = 0},
    {.button = 0},
    {.button = 1},
    {.button = 2},
}};
inline constexpr std::chrono::milliseconds kDevAuxGap{230};
inline constexpr std::chrono::milliseconds kDevKeyHeld{90};
inline constexpr std::chrono::milliseconds kDevKeyGap{140};
inline constexpr std::size_t kDevKeyPressCapacity = 64;
inline constexpr std::chrono::seconds kDevStatePeriod{3};
// The kind of the notification that carries the simulated device-state report.
inline constexpr std::string_view kDevStateNotification = "device-state";

// The drums as the developer keyboard starts: a 25-minute count-down, paused, and the word count.
inline constexpr std::uint16_t kDevTimerMinutes = 25;
inline constexpr std::uint16_t kDevBreakMinutes = 5;
inline constexpr std::uint32_t kDevWordCount = 1234;

// The timer, Tallyglass, idle timeouts and drum colours the developer keyboard keeps in memory,
// run on the keyboard's clock as a keyboard runs its own drums.
class DevDrums {
 public:
  explicit DevDrums(runtime::Clock& clock);
  dd::TimerState timer() const;
  // Start 0, pause 1, reset 2, next mode 3, re-home 4; any other command is refused.
  std::optional<dd::TimerState> control(std::uint8_t command);
  dd::KeyboardTimerState configure(protocol::TimerMode mode, std::uint16_t work, std::uint16_t rest,
                                   std::uint16_t countdown);
  dd::TallyglassState tallyglass() const;
  dd::TallyglassState set_tallyglass(bool enabled);
  dd::TallyglassState reset_tallyglass();
  dd::PowerConfig power() const;
  dd::PowerConfig set_power(std::uint16_t dim, std::uint16_t sleep);
  dd::DrumColors colors() const;
  dd::DrumColors set_color(protocol::DrumColorSlot slot, dd::DrumHsv color);
  // The motor: a jog moves a drum by whole ticks and never stalls; the timer drum's encoder reads
  // the sector its ticks have reached (ten sectors of 36°), and a re-home brings it back to 0.
  dd::DrumJogOutcome jog(protocol::Drum drum, std::int32_t ticks);
  std::uint8_t encoder_sector() const;
  // What the motor reports: the timer's seconds as the drum shows them, adopted at once.
  dd::MotorHealth motor_health() const;

 private:
  std::uint32_t seconds_now() const;  // under lock_
  std::uint16_t minutes_of_mode() const;
  dd::TimerState timer_locked() const;
  void reset_locked();

  runtime::Clock& clock_;
  mutable std::mutex lock_;
  protocol::TimerMode mode_ = protocol::TimerMode::count_down;
  bool running_ = false;
  std::uint32_t base_seconds_ = kDevTimerMinutes * 60;
  runtime::Clock::time_point since_{};
  std::uint16_t work_ = kDevTimerMinutes, break_ = kDevBreakMinutes, countdown_ = kDevTimerMinutes;
  dd::TallyglassState tally_{.enabled = true, .word_count = kDevWordCount};
  dd::PowerConfig power_{.dim_secs = 60, .sleep_secs = 600};
  dd::DrumColors colors_;
  std::int64_t timer_ticks_ = 0;
  std::int64_t tallyglass_ticks_ = 0;
};

class DevKeyboard final : public dd::KeyboardClassSurface, public dd::FamilySurface {
 public:
  // Its tasks run on `executor` and time themselves on `clock` (which outlives the keyboard).
  static std::shared_ptr<DevKeyboard> create(boost::asio::any_io_executor executor,
                                             runtime::Clock& clock = runtime::steady_clock());
  DevKeyboard(boost::asio::any_io_executor executor, runtime::Clock& clock);

  // ---- DeviceSession ----
  std::string wire_id() const override;
  dd::DeviceFamily family() const override;
  std::vector<std::uint8_t> capabilities() const override;
  std::vector<std::string> firmware_capabilities() const override;
  std::vector<std::string> capability_names() const override;
  dd::Transport transport() const override;
  std::string display_name() const override;
  dd::AsyncOp<dd::DeviceInfo> snapshot() override;
  // The simulated answer; a frame it cannot answer fails with "dev device passthrough: <why>".
  dd::AsyncOp<std::vector<std::uint8_t>> debug_passthrough(std::vector<std::uint8_t> frame) override;
  // Starts the state task: a "device-state" notification at once and every 3 s after, until the
  // sink's reader is gone.
  runtime::AbortHandle start_notifications(runtime::Sender<dd::DeviceNotification> sink) override;
  std::shared_ptr<dd::KeyboardClassSurface> as_keyboard_class() override;
  std::shared_ptr<dd::FamilySurface> as_family_surface() override;

  // ---- KeyboardClassSurface ----
  dd::AsyncOp<dd::Keymap> read_keymap() override;
  dd::AsyncOp<void> write_keymap(dd::Keymap keymap) override;
  // A fresh stream of 64 events fed by a key-press task of its own, which ends with its reader.
  dd::EventStream<dd::KeyPressEvent> subscribe_key_presses() override;
  // Fresh streams of their own, fed by tasks that end with their readers.
  dd::EventStream<dd::KeyswitchEvent> subscribe_keyswitch() override;
  dd::EventStream<dd::AuxButtonEvent> subscribe_aux_button() override;

  // ---- FamilySurface: the drums of DevDrums ----
  dd::AsyncOp<dd::TimerState> timer_get_state() override;
  dd::AsyncOp<dd::TallyglassState> tallyglass_get() override;
  dd::AsyncOp<dd::TimerState> timer_control(std::uint8_t command) override;
  dd::AsyncOp<dd::TallyglassState> tallyglass_reset() override;
  dd::AsyncOp<dd::TallyglassState> tallyglass_set_enabled(bool enabled) override;
  dd::AsyncOp<dd::MotorHealth> motor_health() override;
  dd::AsyncOp<bool> ble_clear_bond(std::uint8_t slot) override;
  dd::AsyncOp<dd::KeyboardTimerState> timer_configure(protocol::TimerMode mode, std::uint16_t work_minutes,
                                                      std::uint16_t break_minutes,
                                                      std::uint16_t countdown_minutes) override;
  dd::AsyncOp<dd::PowerConfig> power_config_get() override;
  dd::AsyncOp<dd::PowerConfig> power_config_set(std::uint16_t dim_secs, std::uint16_t sleep_secs) override;
  dd::AsyncOp<dd::DrumColors> drum_colors_get() override;
  dd::AsyncOp<dd::DrumColors> drum_colors_set(protocol::DrumColorSlot slot, dd::DrumHsv color) override;
  dd::AsyncOp<void> drum_led(protocol::Drum drum, dd::DrumHsv color) override;
  dd::AsyncOp<dd::DrumJogOutcome> motor_jog(protocol::Drum drum, std::int32_t ticks) override;
  dd::AsyncOp<dd::MagneticEncoderReading> magnetic_encoder() override;

 private:
  boost::asio::any_io_executor executor_;
  runtime::Clock& clock_;
  runtime::AsyncMutex keymap_lock_;
  dd::Keymap keymap_;  // under keymap_lock_
  DevDrums drums_;
};

// The device-state report of the state task's tick that has counted to `count` (7 at the first
// tick, 14 at the second, ...): active transport USB, the simulated battery and the count.
protocol::json::Value dev_state_report(std::uint32_t count);

// Registers the developer keyboard with the manager when `enabled` (the variable is set, whatever
// its value) and logs the warning that says so. Gives the registered snapshot, or none.
boost::asio::awaitable<std::optional<dd::DeviceSnapshot>> register_dev_keyboard(
    std::shared_ptr<dd::DeviceManager> manager, bool enabled);

}  // namespace scrivanta::plexod::devices
