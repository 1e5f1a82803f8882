/*
 * Builds the type descriptors for the motor namespace, which generic code such as to_json walks
 * instead of knowing each message. Plain structs list their fields through a macro, while enums
 * with payloads have a describe overload written out. Such an overload first describes the
 * payloads, then places them in a variant table, then builds one descriptor from that table and
 * returns the same reference on later calls. A variant's position in its table serves as its
 * index, so the table has to follow the numbering of the C++ type.
 */
#include "scrivanta/korrin_wire/motor_messages.hpp"

#include "describe_support.hpp"

namespace korrin::wire::motor {

// The parameter has no name and is not read; its type only selects the overload, so a null pointer
// is enough.
const TypeDesc& describe(const PowerMode*) {
  // The label follows the position in the table: Ping is the third entry, hence v2. The other
  // variants carry no data and need no description here.
  KW_ALT(v2, Ping, KW_FIELD(PowerMode::Ping, stamp));
  // Entries count across each row and then down: Reset 0, Shutdown 1, Ping 2, DeepIdle 3, Halt 4,
  // Bootloader 5. Swapping two rows would give values the wrong names.
  static const VariantDesc variants[] = {
      KW_UNIT("Reset"),    KW_UNIT("Shutdown"), KW_STRUCT_VARIANT("Ping", v2),
      KW_UNIT("DeepIdle"), KW_UNIT("Halt"),     KW_UNIT("Bootloader"),
  };
  // The descriptor outlives this call, so the table it is built from is static as well and is
  // defined before it.
  static const TypeDesc d = detail::variant_enum_desc<PowerMode>("PowerMode", variants);
  return d;
}

KW_STRUCT(PowerRequest, KW_FIELD(PowerRequest, mode))

KW_STRUCT(PowerResponse, KW_FIELD(PowerResponse, session), KW_FIELD(PowerResponse, halt_gen))

const TypeDesc& describe(const Admission*) {
  KW_ALT(v3, Halted, KW_FIELD(Admission::Halted, halt_gen));
  // Halted is entry 3, after three variants without data. An entry inserted ahead of it would
  // shift the index of it and of those that follow.
  static const VariantDesc variants[] = {
      KW_UNIT("Accepted"),        KW_UNIT("Done"), KW_UNIT("NoSession"), KW_STRUCT_VARIANT("Halted", v3),
      KW_UNIT("PositionUnknown"), KW_UNIT("Busy"),
  };
  static const TypeDesc d = detail::variant_enum_desc<Admission>("Admission", variants);
  return d;
}

const TypeDesc& describe(const Position*) {
  // A newtype payload is one value with no field name, so a known position renders as {"Known":
  // value} and an unknown one as the string "Unknown".
  KW_NEWTYPE_ALT(v1, Position::Known);
  static const VariantDesc variants[] = {
      KW_UNIT("Unknown"),
      KW_NEWTYPE_VARIANT("Known", v1),
  };
  static const TypeDesc d = detail::variant_enum_desc<Position>("Position", variants);
  return d;
}

KW_STRUCT(MotionAck, KW_FIELD(MotionAck, admission), KW_FIELD(MotionAck, position))

const TypeDesc& describe(const TimerCommand*) {
  // Even with a single variant this stays an enum, so the name Tick still wraps the field:
  // {"Tick": {"requested_ticks": value}}.
  KW_ALT(v0, Tick, KW_FIELD(TimerCommand::Tick, requested_ticks));
  static const VariantDesc variants[] = {
      KW_STRUCT_VARIANT("Tick", v0),
  };
  static const TypeDesc d = detail::variant_enum_desc<TimerCommand>("TimerCommand", variants);
  return d;
}

KW_STRUCT(TimerRequest, KW_FIELD(TimerRequest, op), KW_FIELD(TimerRequest, arm), KW_FIELD(TimerRequest, command))

const TypeDesc& describe(const TallyglassCommand*) {
  KW_ALT(v0, Advance, KW_FIELD(TallyglassCommand::Advance, from), KW_FIELD(TallyglassCommand::Advance, through));
  // Jog carries its own op, whereas Advance gives a from and through pair and no op.
  KW_ALT(v1, Jog, KW_FIELD(TallyglassCommand::Jog, op), KW_FIELD(TallyglassCommand::Jog, ticks));
  static const VariantDesc variants[] = {
      KW_STRUCT_VARIANT("Advance", v0),
      KW_STRUCT_VARIANT("Jog", v1),
  };
  static const TypeDesc d = detail::variant_enum_desc<TallyglassCommand>("TallyglassCommand", variants);
  return d;
}

// There is no op at this level, unlike TimerRequest and DisplayRequest; code that looks for one
// has to open the command and find Jog.
KW_STRUCT(TallyglassRequest, KW_FIELD(TallyglassRequest, arm), KW_FIELD(TallyglassRequest, command))

KW_EMPTY_STRUCT(MagneticEncoderRequest)

KW_STRUCT(MagneticEncoderResponse, KW_FIELD(MagneticEncoderResponse, sector), KW_FIELD(MagneticEncoderResponse, x_raw),
          KW_FIELD(MagneticEncoderResponse, y_raw), KW_FIELD(MagneticEncoderResponse, z_raw))

const TypeDesc& describe(const LedCommand*) {
  // This enum addresses an LED by a single index. The LedCommand in the outer namespace is a
  // different type that uses row and col, though both are described under the same name, so a
  // phrase like "enum LedCommand" does not say which was meant.
  KW_ALT(v0, SetLedColor, KW_FIELD(LedCommand::SetLedColor, index), KW_FIELD(LedCommand::SetLedColor, color));
  KW_ALT(v1, SetAllLedColors, KW_FIELD(LedCommand::SetAllLedColors, colors));
  KW_ALT(v2, SetTallyglassLedColors, KW_FIELD(LedCommand::SetTallyglassLedColors, colors));
  KW_ALT(v3, SetTimerLedColors, KW_FIELD(LedCommand::SetTimerLedColors, colors));
  static const VariantDesc variants[] = {
      KW_STRUCT_VARIANT("SetLedColor", v0),
      KW_STRUCT_VARIANT("SetAllLedColors", v1),
      KW_STRUCT_VARIANT("SetTallyglassLedColors", v2),
      KW_STRUCT_VARIANT("SetTimerLedColors", v3),
  };
  static const TypeDesc d = detail::variant_enum_desc<LedCommand>("LedCommand", variants);
  return d;
}

KW_STRUCT(LedRequest, KW_FIELD(LedRequest, command))

KW_STRUCT(MotorLogRequest, KW_FIELD(MotorLogRequest, data))

KW_UNIT_STRUCT(MotorLogResponse)

KW_STRUCT(MotorPanicRequest, KW_FIELD(MotorPanicRequest, data))

KW_UNIT_STRUCT(MotorPanicResponse)

KW_EMPTY_STRUCT(HealthRequest)

KW_STRUCT(HealthResponse, KW_FIELD(HealthResponse, timer_displaying), KW_FIELD(HealthResponse, timer_adopted),
          KW_FIELD(HealthResponse, timer_stalls), KW_FIELD(HealthResponse, deep_idle),
          KW_FIELD(HealthResponse, tallyglass_stalls), KW_FIELD(HealthResponse, timer_moving),
          KW_FIELD(HealthResponse, tallyglass_moving), KW_FIELD(HealthResponse, tallyglass_pending_ticks))

const TypeDesc& describe(const DisplayCommand*) {
  // Adopt and SetValue have the same single field, so only the variant tells them apart. Home and
  // Cancel render as bare strings.
  KW_ALT(v0, Adopt, KW_FIELD(DisplayCommand::Adopt, value));
  KW_ALT(v1, SetValue, KW_FIELD(DisplayCommand::SetValue, value));
  static const VariantDesc variants[] = {
      KW_STRUCT_VARIANT("Adopt", v0),
      KW_STRUCT_VARIANT("SetValue", v1),
      KW_UNIT("Home"),
      KW_UNIT("Cancel"),
  };
  static const TypeDesc d = detail::variant_enum_desc<DisplayCommand>("DisplayCommand", variants);
  return d;
}

// Has the same three members as TimerRequest, but command here is described as DisplayCommand's
// counterpart field, so the two requests are still separate types.
KW_STRUCT(DisplayRequest, KW_FIELD(DisplayRequest, op), KW_FIELD(DisplayRequest, arm),
          KW_FIELD(DisplayRequest, command))

KW_PLAIN_ENUM(BenchMotor, "Tallyglass", "Timer")

KW_PLAIN_ENUM(BenchDecay, "Fast", "Slow")

KW_PLAIN_ENUM(SpeedMethod, "Continuous", "Pulsed")

KW_STRUCT(BenchTuning, KW_FIELD(BenchTuning, cruise_duty), KW_FIELD(BenchTuning, approach_duty),
          KW_FIELD(BenchTuning, approach_ticks), KW_FIELD(BenchTuning, tick_timeout_ms),
          KW_FIELD(BenchTuning, duty_floor), KW_FIELD(BenchTuning, ramp_ms))

KW_STRUCT(HomingTuning, KW_FIELD(HomingTuning, drive_duty), KW_FIELD(HomingTuning, creep_duty),
          KW_FIELD(HomingTuning, correct_duty), KW_FIELD(HomingTuning, settle_ms),
          KW_FIELD(HomingTuning, overshoot_timeout_ms), KW_FIELD(HomingTuning, max_overshoot_passes))

const TypeDesc& describe(const BenchCommand*) {
  // There is no v1 because Stop, at position 1, has no payload. The labels of the later payloads
  // skip that number to stay in step with the table.
  KW_ALT(v0, Drive, KW_FIELD(BenchCommand::Drive, motor), KW_FIELD(BenchCommand::Drive, duty),
         KW_FIELD(BenchCommand::Drive, decay));
  KW_ALT(v2, SetTuning, KW_FIELD(BenchCommand::SetTuning, motor), KW_FIELD(BenchCommand::SetTuning, tuning));
  // Unlike SetTuning, this variant names no motor.
  KW_ALT(v3, SetHomingTuning, KW_FIELD(BenchCommand::SetHomingTuning, tuning));
  KW_ALT(v4, SetPwmFreq, KW_FIELD(BenchCommand::SetPwmFreq, hz));
  KW_ALT(v5, DriveSpeed, KW_FIELD(BenchCommand::DriveSpeed, motor), KW_FIELD(BenchCommand::DriveSpeed, ticks_per_sec),
         KW_FIELD(BenchCommand::DriveSpeed, decay), KW_FIELD(BenchCommand::DriveSpeed, method));
  // Reads across the rows: Drive 0, Stop 1, SetTuning 2, SetHomingTuning 3, SetPwmFreq 4,
  // DriveSpeed 5.
  static const VariantDesc variants[] = {
      KW_STRUCT_VARIANT("Drive", v0),      KW_UNIT("Stop"),
      KW_STRUCT_VARIANT("SetTuning", v2),  KW_STRUCT_VARIANT("SetHomingTuning", v3),
      KW_STRUCT_VARIANT("SetPwmFreq", v4), KW_STRUCT_VARIANT("DriveSpeed", v5),
  };
  static const TypeDesc d = detail::variant_enum_desc<BenchCommand>("BenchCommand", variants);
  return d;
}

KW_STRUCT(BenchRequest, KW_FIELD(BenchRequest, command))

KW_STRUCT(BenchResponse, KW_FIELD(BenchResponse, ok))

KW_PLAIN_ENUM(Drum, "Tallyglass", "Timer")

KW_STRUCT(DrumMotionRequest, KW_FIELD(DrumMotionRequest, drum), KW_FIELD(DrumMotionRequest, moving),
          KW_FIELD(DrumMotionRequest, ok), KW_FIELD(DrumMotionRequest, lost_ticks))

KW_UNIT_STRUCT(DrumMotionResponse)

KW_STRUCT(WireInfoResponse, KW_FIELD(WireInfoResponse, generation), KW_FIELD(WireInfoResponse, schema))

KW_PLAIN_ENUM(Outcome, "Done", "Stalled", "Superseded", "Aborted", "Failed")

KW_STRUCT(MotionOutcome, KW_FIELD(MotionOutcome, op), KW_FIELD(MotionOutcome, drum), KW_FIELD(MotionOutcome, outcome),
          KW_FIELD(MotionOutcome, moved), KW_FIELD(MotionOutcome, position))

KW_UNIT_STRUCT(MotionOutcomeResponse)

}  // namespace korrin::wire::motor
