/*
 * Gives the keyboard's unsolicited messages their layouts and gathers them in one variant.
 * Notification::decode receives the endpoint id next to the payload, because the id selects which
 * layout the bytes are read as. The caller then asks `v` which alternative it holds. The layouts
 * declare no spans or text views of their own.
 */
#pragma once

// Payloads of the notifications the keyboard sends on its own and the host decodes.

#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "scrivanta/korrin_wire/primary_messages.hpp"
#include "scrivanta/korrin_wire/shared_types.hpp"
#include "scrivanta/korrin_wire/type_desc.hpp"

namespace korrin::wire {

enum class Gesture : std::uint8_t { Tap, TapBack, Hold };

// Alternatives differ in how much they tell: JoystickClick reports press and release through
// `pressed`, while TimerToggle and PowerButton carry no state at all. The order of the
// alternatives fixes their indices, so new ones belong at the end.
struct AuxEvent {
  struct TimerToggle {
    bool operator==(const TimerToggle&) const = default;
  };
  struct TimerReset {
    bool operator==(const TimerReset&) const = default;
  };
  struct TallyglassToggle {
    bool operator==(const TallyglassToggle&) const = default;
  };
  struct JoystickClick {
    bool pressed;
    bool operator==(const JoystickClick&) const = default;
  };
  struct JoystickTilt {
    JoystickDirection direction;
    bool operator==(const JoystickTilt&) const = default;
  };
  // Direction and amount are separate: a `dir` of -1 with 3 ticks is a turn of three ticks the
  // negative way.
  struct JoystickRotate {
    std::int8_t dir;  // the turn's sign: negative one way, positive the other
    std::uint8_t ticks;
    bool operator==(const JoystickRotate&) const = default;
  };
  struct PowerButton {
    bool operator==(const PowerButton&) const = default;
  };
  struct Special {
    Gesture gesture;
    bool operator==(const Special&) const = default;
  };

  std::variant<TimerToggle, TimerReset, TallyglassToggle, JoystickClick, JoystickTilt, JoystickRotate, PowerButton,
               Special>
      v;
  bool operator==(const AuxEvent&) const = default;
};

// Differs from AuxButtonNotification by the layer that accompanies the event.
struct AuxActionNotification {
  AuxEvent event{};
  std::uint8_t layer{};
  bool operator==(const AuxActionNotification&) const = default;
};

struct KeyMatrixNotification {
  std::uint8_t row{};
  std::uint8_t col{};
  bool pressed{};
  bool operator==(const KeyMatrixNotification&) const = default;
};

// An absent optional is distinct from one that holds 0 and is shown as null in JSON. The optional
// fields stand between plain ones, and this order is part of the layout.
struct DeviceStateNotification {
  std::optional<std::uint8_t> state_a{};
  std::optional<std::uint16_t> state_b{};
  bool flag_a{};
  std::optional<std::uint8_t> state_c{};
  std::uint32_t count_a{};
  bool flag_b{};
  std::uint32_t count_b{};
  bool flag_c{};
  TimerMode timer_mode{};
  std::uint32_t count_c{};
  bool flag_d{};
  HSV color{};
  bool operator==(const DeviceStateNotification&) const = default;
};

struct VendorSignalNotification {
  std::uint16_t id{};
  std::uint8_t param_a{};
  std::uint8_t param_b{};
  bool operator==(const VendorSignalNotification&) const = default;
};

struct AuxButtonNotification {
  AuxEvent event{};
  bool operator==(const AuxButtonNotification&) const = default;
};

KORRIN_WIRE_DESCRIBED(Gesture);
KORRIN_WIRE_DESCRIBED(AuxEvent);
KORRIN_WIRE_DESCRIBED(AuxActionNotification);
KORRIN_WIRE_DESCRIBED(KeyMatrixNotification);
KORRIN_WIRE_DESCRIBED(DeviceStateNotification);
KORRIN_WIRE_DESCRIBED(VendorSignalNotification);
KORRIN_WIRE_DESCRIBED(AuxButtonNotification);

// One decoded notification.
struct Notification {
  // A default Notification holds an AuxActionNotification, so absence is expressed by the empty
  // optional that decode returns, not by a special alternative.
  std::variant<AuxActionNotification, AuxButtonNotification, KeyMatrixNotification, DeviceStateNotification,
               VendorSignalNotification>
      v;
  bool operator==(const Notification&) const = default;

  // Selects the layout by the frame's endpoint id. Gives nothing for ids without a decoded layout
  // and for payloads that do not decode or fail their CRC; streams skip such frames.
  static std::optional<Notification> decode(std::uint16_t endpoint_id, std::span<const std::uint8_t> payload);
};

}  // namespace korrin::wire
