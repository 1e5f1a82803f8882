/*
 * Defines plain value types that carry commands, answers and readings of the motor wire. A request
 * often wraps a command whose std::variant selects one alternative; the alternative's position is
 * its index, so reordering alternatives, fields or enumerators changes the format. MotionAck
 * reports admission and position at once, while MotionOutcome reports how a motion ended and names
 * it by `op`. The KORRIN_WIRE_DESCRIBED lines at the end tie the types to the description-driven
 * readers and writers, so no type here encodes itself.
 */
#pragma once

// The messages of the motor wire (the endpoints of the keyboard's motor controller, node 2), in
// wire order. The messages both wires share (Echo, Dfu, Version, the WireInfo request and the LED
// answer) are the primary wire's types; the motor's LED command differs and lives here.

#include <array>
#include <cstdint>
#include <span>
#include <variant>

#include "scrivanta/korrin_wire/primary_messages.hpp"
#include "scrivanta/korrin_wire/shared_types.hpp"
#include "scrivanta/korrin_wire/type_desc.hpp"

namespace korrin::wire::motor {

using wire::DfuRequest;
using wire::DfuResponse;
using wire::EchoRequest;
using wire::EchoResponse;
using wire::HSV;
using wire::LedResponse;
using wire::VersionRequest;
using wire::VersionResponse;
using wire::WireInfoRequest;

// A default-constructed value holds Reset, because a std::variant starts out with its first
// alternative. Any other mode must be stored explicitly, for example
// `PowerMode{PowerMode::Ping{7}}`.
struct PowerMode {
  struct Reset {
    // Comparing two variants needs a comparison for each alternative, so even the empty ones
    // define it.
    bool operator==(const Reset&) const = default;
  };
  struct Shutdown {
    bool operator==(const Shutdown&) const = default;
  };
  struct Ping {
    // Fields of alternatives have no default initialisers, unlike those of the messages. `Ping p;`
    // leaves the number indeterminate; `Ping{}` sets it to 0.
    std::uint16_t stamp;
    bool operator==(const Ping&) const = default;
  };
  struct DeepIdle {
    bool operator==(const DeepIdle&) const = default;
  };
  struct Halt {
    bool operator==(const Halt&) const = default;
  };
  struct Bootloader {
    bool operator==(const Bootloader&) const = default;
  };

  std::variant<Reset, Shutdown, Ping, DeepIdle, Halt, Bootloader> v;
  bool operator==(const PowerMode&) const = default;
};

struct PowerRequest {
  PowerMode mode{};
  bool operator==(const PowerRequest&) const = default;
};

struct PowerResponse {
  std::uint16_t session{};
  std::uint16_t halt_gen{};
  bool operator==(const PowerResponse&) const = default;
};

// Halted is the one alternative with data. A default value reads as Accepted, so code that
// prepares a refusal has to store it explicitly.
struct Admission {
  struct Accepted {
    bool operator==(const Accepted&) const = default;
  };
  struct Done {
    bool operator==(const Done&) const = default;
  };
  struct NoSession {
    bool operator==(const NoSession&) const = default;
  };
  struct Halted {
    std::uint16_t halt_gen;
    bool operator==(const Halted&) const = default;
  };
  struct PositionUnknown {
    bool operator==(const PositionUnknown&) const = default;
  };
  struct Busy {
    bool operator==(const Busy&) const = default;
  };

  std::variant<Accepted, Done, NoSession, Halted, PositionUnknown, Busy> v;
  bool operator==(const Admission&) const = default;
};

// Keeps an unknown position apart from a known position of 0: Unknown holds no number and compares
// unequal to Known{0}.
struct Position {
  struct Unknown {
    bool operator==(const Unknown&) const = default;
  };
  struct Known {
    std::uint32_t value;
    bool operator==(const Known&) const = default;
  };

  std::variant<Unknown, Known> v;
  bool operator==(const Position&) const = default;
};

struct MotionAck {
  Admission admission{};
  Position position{};
  bool operator==(const MotionAck&) const = default;
};

// Stays a variant although it has one alternative, so its JSON form still names it:
// {"Tick":{"requested_ticks":-3}}. The count is signed.
struct TimerCommand {
  struct Tick {
    std::int32_t requested_ticks;
    bool operator==(const Tick&) const = default;
  };

  std::variant<Tick> v;
  bool operator==(const TimerCommand&) const = default;
};

struct TimerRequest {
  std::uint32_t op{};
  std::uint16_t arm{};
  TimerCommand command{};
  bool operator==(const TimerRequest&) const = default;
};

// Jog carries its own `op`, as TallyglassRequest has none; Advance is described by its two
// unsigned ends instead. Jog's ticks are signed, so it can express both directions.
struct TallyglassCommand {
  struct Advance {
    std::uint32_t from;
    std::uint32_t through;
    bool operator==(const Advance&) const = default;
  };
  struct Jog {
    std::uint32_t op;
    std::int32_t ticks;
    bool operator==(const Jog&) const = default;
  };

  std::variant<Advance, Jog> v;
  bool operator==(const TallyglassCommand&) const = default;
};

struct TallyglassRequest {
  std::uint16_t arm{};
  TallyglassCommand command{};
  bool operator==(const TallyglassRequest&) const = default;
};

struct MagneticEncoderRequest {
  bool operator==(const MagneticEncoderRequest&) const = default;
};

struct MagneticEncoderResponse {
  std::uint8_t sector{};
  std::uint16_t x_raw{};
  std::uint16_t y_raw{};
  std::uint16_t z_raw{};
  bool operator==(const MagneticEncoderResponse&) const = default;
};

// Inside this namespace the name hides the primary wire's LedCommand, which addresses a light by
// row and column instead of by index. The array sizes fit together: 15 tallyglass colours and 7
// timer colours make the 22 of SetAllLedColors. A fixed array cannot be sent partly filled.
struct LedCommand {
  struct SetLedColor {
    std::uint8_t index;
    HSV color;
    bool operator==(const SetLedColor&) const = default;
  };
  struct SetAllLedColors {
    std::array<HSV, 22> colors;
    bool operator==(const SetAllLedColors&) const = default;
  };
  struct SetTallyglassLedColors {
    std::array<HSV, 15> colors;
    bool operator==(const SetTallyglassLedColors&) const = default;
  };
  struct SetTimerLedColors {
    std::array<HSV, 7> colors;
    bool operator==(const SetTimerLedColors&) const = default;
  };

  std::variant<SetLedColor, SetAllLedColors, SetTallyglassLedColors, SetTimerLedColors> v;
  bool operator==(const LedCommand&) const = default;
};

struct LedRequest {
  LedCommand command{};
  bool operator==(const LedRequest&) const = default;
};

// `data` borrows its bytes, so the buffer behind it must outlive the message. There is no
// operator== because std::span has none.
struct MotorLogRequest {
  std::span<const std::uint8_t> data{};
};

struct MotorLogResponse {
  bool operator==(const MotorLogResponse&) const = default;
};

// Has the same layout as MotorLogRequest and borrows its bytes in the same way; the separate type
// keeps the two messages from being mixed up.
struct MotorPanicRequest {
  std::span<const std::uint8_t> data{};
};

struct MotorPanicResponse {
  bool operator==(const MotorPanicResponse&) const = default;
};

struct HealthRequest {
  bool operator==(const HealthRequest&) const = default;
};

// Timer and tallyglass fields are interleaved. The order belongs to the layout, so grouping them
// by drum would change the message.
struct HealthResponse {
  std::uint32_t timer_displaying{};
  bool timer_adopted{};
  std::uint32_t timer_stalls{};
  bool deep_idle{};
  std::uint32_t tallyglass_stalls{};
  bool timer_moving{};
  bool tallyglass_moving{};
  std::uint32_t tallyglass_pending_ticks{};
  bool operator==(const HealthResponse&) const = default;
};

// Adopt and SetValue have identical contents and are told apart by the selected alternative alone:
// Adopt{5} and SetValue{5} are unequal.
struct DisplayCommand {
  struct Adopt {
    std::uint32_t value;
    bool operator==(const Adopt&) const = default;
  };
  struct SetValue {
    std::uint32_t value;
    bool operator==(const SetValue&) const = default;
  };
  struct Home {
    bool operator==(const Home&) const = default;
  };
  struct Cancel {
    bool operator==(const Cancel&) const = default;
  };

  std::variant<Adopt, SetValue, Home, Cancel> v;
  bool operator==(const DisplayCommand&) const = default;
};

struct DisplayRequest {
  std::uint32_t op{};
  std::uint16_t arm{};
  DisplayCommand command{};
  bool operator==(const DisplayRequest&) const = default;
};

enum class BenchMotor : std::uint8_t { Tallyglass, Timer };

enum class BenchDecay : std::uint8_t { Fast, Slow };

enum class SpeedMethod : std::uint8_t { Continuous, Pulsed };

// The two duties are signed and can span -128 to 127, while duty_floor is unsigned and so can hold
// a magnitude but no direction.
struct BenchTuning {
  std::int8_t cruise_duty{};
  std::int8_t approach_duty{};
  std::int32_t approach_ticks{};
  std::uint32_t tick_timeout_ms{};
  std::uint8_t duty_floor{};
  std::uint32_t ramp_ms{};
  bool operator==(const BenchTuning&) const = default;
};

struct HomingTuning {
  std::int8_t drive_duty{};
  std::int8_t creep_duty{};
  std::int8_t correct_duty{};
  std::uint32_t settle_ms{};
  std::uint32_t overshoot_timeout_ms{};
  std::uint8_t max_overshoot_passes{};
  bool operator==(const HomingTuning&) const = default;
};

// In JSON an alternative with fields becomes an object of one member, such as
// {"Drive":{"motor":"Timer","duty":-40,"decay":"Slow"}}, and Stop becomes the plain name "Stop".
struct BenchCommand {
  struct Drive {
    BenchMotor motor;
    std::int8_t duty;
    BenchDecay decay;
    bool operator==(const Drive&) const = default;
  };
  struct Stop {
    bool operator==(const Stop&) const = default;
  };
  struct SetTuning {
    BenchMotor motor;
    BenchTuning tuning;
    bool operator==(const SetTuning&) const = default;
  };
  // Names no motor, in contrast to SetTuning, which needs one to say whose tuning it carries.
  struct SetHomingTuning {
    HomingTuning tuning;
    bool operator==(const SetHomingTuning&) const = default;
  };
  struct SetPwmFreq {
    std::uint32_t hz;
    bool operator==(const SetPwmFreq&) const = default;
  };
  // The speed is unsigned and cannot express a reverse direction, whereas Drive has a signed duty.
  struct DriveSpeed {
    BenchMotor motor;
    std::uint16_t ticks_per_sec;
    BenchDecay decay;
    SpeedMethod method;
    bool operator==(const DriveSpeed&) const = default;
  };

  std::variant<Drive, Stop, SetTuning, SetHomingTuning, SetPwmFreq, DriveSpeed> v;
  bool operator==(const BenchCommand&) const = default;
};

struct BenchRequest {
  BenchCommand command{};
  bool operator==(const BenchRequest&) const = default;
};

struct BenchResponse {
  bool ok{};
  bool operator==(const BenchResponse&) const = default;
};

// Lists the same names in the same order as BenchMotor, but is a distinct type, so the compiler
// rejects one where the other is expected.
enum class Drum : std::uint8_t { Tallyglass, Timer };

struct DrumMotionRequest {
  Drum drum{};
  bool moving{};
  bool ok{};
  std::uint32_t lost_ticks{};
  bool operator==(const DrumMotionRequest&) const = default;
};

struct DrumMotionResponse {
  bool operator==(const DrumMotionResponse&) const = default;
};

struct WireInfoResponse {
  std::uint16_t generation{};
  std::uint64_t schema{};
  bool operator==(const WireInfoResponse&) const = default;
};

// Done has the value 0, so a default MotionOutcome claims success; set the outcome before using
// such a value.
enum class Outcome : std::uint8_t { Done, Stalled, Superseded, Aborted, Failed };

struct MotionOutcome {
  std::uint32_t op{};
  Drum drum{};
  Outcome outcome{};
  std::int32_t moved{};
  Position position{};
  bool operator==(const MotionOutcome&) const = default;
};

struct MotionOutcomeResponse {
  bool operator==(const MotionOutcomeResponse&) const = default;
};

// Lists the types that own a layout; alternatives such as Admission::Halted are described through
// their owner. The types brought in by the using-declarations above are not repeated, since
// primary_messages.hpp already lists them.
KORRIN_WIRE_DESCRIBED(PowerMode);
KORRIN_WIRE_DESCRIBED(PowerRequest);
KORRIN_WIRE_DESCRIBED(PowerResponse);
KORRIN_WIRE_DESCRIBED(Admission);
KORRIN_WIRE_DESCRIBED(Position);
KORRIN_WIRE_DESCRIBED(MotionAck);
KORRIN_WIRE_DESCRIBED(TimerCommand);
KORRIN_WIRE_DESCRIBED(TimerRequest);
KORRIN_WIRE_DESCRIBED(TallyglassCommand);
KORRIN_WIRE_DESCRIBED(TallyglassRequest);
KORRIN_WIRE_DESCRIBED(MagneticEncoderRequest);
KORRIN_WIRE_DESCRIBED(MagneticEncoderResponse);
KORRIN_WIRE_DESCRIBED(LedCommand);
KORRIN_WIRE_DESCRIBED(LedRequest);
KORRIN_WIRE_DESCRIBED(MotorLogRequest);
KORRIN_WIRE_DESCRIBED(MotorLogResponse);
KORRIN_WIRE_DESCRIBED(MotorPanicRequest);
KORRIN_WIRE_DESCRIBED(MotorPanicResponse);
KORRIN_WIRE_DESCRIBED(HealthRequest);
KORRIN_WIRE_DESCRIBED(HealthResponse);
KORRIN_WIRE_DESCRIBED(DisplayCommand);
KORRIN_WIRE_DESCRIBED(DisplayRequest);
KORRIN_WIRE_DESCRIBED(BenchMotor);
KORRIN_WIRE_DESCRIBED(BenchDecay);
KORRIN_WIRE_DESCRIBED(SpeedMethod);
KORRIN_WIRE_DESCRIBED(BenchTuning);
KORRIN_WIRE_DESCRIBED(HomingTuning);
KORRIN_WIRE_DESCRIBED(BenchCommand);
KORRIN_WIRE_DESCRIBED(BenchRequest);
KORRIN_WIRE_DESCRIBED(BenchResponse);
KORRIN_WIRE_DESCRIBED(Drum);
KORRIN_WIRE_DESCRIBED(DrumMotionRequest);
KORRIN_WIRE_DESCRIBED(DrumMotionResponse);
KORRIN_WIRE_DESCRIBED(WireInfoResponse);
KORRIN_WIRE_DESCRIBED(Outcome);
KORRIN_WIRE_DESCRIBED(MotionOutcome);
KORRIN_WIRE_DESCRIBED(MotionOutcomeResponse);

}  // namespace korrin::wire::motor
