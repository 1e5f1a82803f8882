#pragma once
// The small records that sessions stream to the service and answer from their surfaces. Their
// content belongs to the drivers; the device manager copies them without looking inside, except
// for a key press's `down` (the activity hook) and the motor health's idle fields.

#include "scrivanta/protocol/json/value.hpp"

#include <cstdint>
#include <string>

namespace scrivanta::device_driver {

// One key going down or up, from a keyboard's key-press stream. `row` and `col` are the key
// switch's place in the keyboard's matrix (each one byte, exactly as the keyboard reports it);
// they are what the key-press notification carries. `key` and `layer` are not part of what a
// keyboard reports; they stay only for the code that has not moved to `row`/`col` yet.
struct KeyPressEvent {
  bool down = false;
  std::uint16_t key = 0;
  std::uint8_t layer = 0;
  std::uint8_t row = 0;
  std::uint8_t col = 0;
  friend bool operator==(const KeyPressEvent&, const KeyPressEvent&) = default;
};

// A key switch of a keyboard in matrix-test mode closing or opening. `key` is row * 256 + col.
struct KeyswitchEvent {
  std::uint16_t key = 0;
  bool closed = false;
  std::uint8_t row = 0;
  std::uint8_t col = 0;
  friend bool operator==(const KeyswitchEvent&, const KeyswitchEvent&) = default;
};

struct KeycodeEvent {
  std::uint16_t code = 0;
  bool down = false;
  friend bool operator==(const KeycodeEvent&, const KeycodeEvent&) = default;
};

// An aux control of a keyboard: `button` is the control's ordinal (timer toggle 0, timer reset 1,
// word-count toggle 2, joystick click 3, tilt 4, rotate 5, power 6, special gesture 7), `action`
// its first payload byte (pressed, direction, rotation sign as i8, gesture) and `extra` its
// second (the rotation's ticks).
struct AuxButtonEvent {
  std::uint8_t button = 0;
  std::uint8_t action = 0;
  std::uint8_t extra = 0;
  friend bool operator==(const AuxButtonEvent&, const AuxButtonEvent&) = default;
};

// One unsolicited message a session's background reader hands to the service.
struct DeviceNotification {
  std::string kind;
  protocol::json::Value payload;
};

// The answer of a host hello: the capability bits and whatever else the driver reports.
struct HelloAnswer {
  std::uint64_t capability_bits = 0;
  protocol::json::Value details;
};

struct TimerState {
  bool running = false;
  std::uint8_t mode = 0;
  std::uint32_t base_seconds = 0;
  std::uint32_t remaining_seconds = 0;
  // The rest of what the keyboard reports, for clients that show the whole timer.
  bool counts_down = false;
  std::uint16_t target_minutes = 0;
  std::uint16_t work_minutes = 0;
  std::uint16_t break_minutes = 0;
  std::uint16_t countdown_minutes = 0;
  friend bool operator==(const TimerState&, const TimerState&) = default;
};

struct TallyglassState {
  bool enabled = false;
  std::uint32_t word_count = 0;
  friend bool operator==(const TallyglassState&, const TallyglassState&) = default;
};

struct MotorHealth {
  std::uint32_t timer_displaying = 0;
  bool timer_adopted = false;
  std::uint32_t timer_stalls = 0;
  std::uint32_t tallyglass_stalls = 0;
  bool deep_idle = false;
  bool timer_moving = false;
  bool tallyglass_moving = false;
  std::uint32_t tallyglass_pending_ticks = 0;

  // Idle: nothing pending and neither drum moving; the other fields do not count.
  bool is_idle() const { return tallyglass_pending_ticks == 0 && !timer_moving && !tallyglass_moving; }
};

struct LedColour {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  friend bool operator==(const LedColour&, const LedColour&) = default;
};

// The outcome of one pairing-ceremony step; `status` in JSON.
enum class PairingStatus : std::uint8_t {
  Idle = 0,
  Pending = 1,
  Confirmed = 2,
  Refused = 3,
  TimedOut = 4,
  Busy = 5,
  Unknown = 6,
};

// "idle", "pending", "confirmed", "refused", "timed-out", "busy", "unknown".
std::string_view pairing_status_text(PairingStatus status);

}  // namespace scrivanta::device_driver
