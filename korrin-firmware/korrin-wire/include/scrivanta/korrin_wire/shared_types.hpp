#pragma once

// Value types that many keyboard messages share. Enums whose variants carry nothing are plain
// enums; enums with content are a struct holding a std::variant of one struct per variant, in
// variant index order. The variant structs have no member initializers (a nested struct with them
// would make the std::variant not default-constructible inside its enclosing class); a variant
// value-initializes its first alternative, so its members start at zero all the same.

#include <array>
#include <cstdint>
#include <variant>

#include "scrivanta/korrin_wire/bounded.hpp"
#include "scrivanta/korrin_wire/type_desc.hpp"

namespace korrin::wire {

enum class JoystickDirection : std::uint8_t { Up, Down, Left, Right };

struct KeyId {
  struct Matrix {
    std::uint8_t row;
    std::uint8_t col;
    bool operator==(const Matrix&) const = default;
  };
  struct JoystickDirection {
    wire::JoystickDirection value;
    bool operator==(const JoystickDirection&) const = default;
  };
  struct JoystickClick {
    bool operator==(const JoystickClick&) const = default;
  };
  struct JoystickRotateCw {
    bool operator==(const JoystickRotateCw&) const = default;
  };
  struct JoystickRotateCcw {
    bool operator==(const JoystickRotateCcw&) const = default;
  };
  struct TimerToggle {
    bool operator==(const TimerToggle&) const = default;
  };
  struct TimerReset {
    bool operator==(const TimerReset&) const = default;
  };
  struct TallyglassToggle {
    bool operator==(const TallyglassToggle&) const = default;
  };

  std::variant<Matrix, JoystickDirection, JoystickClick, JoystickRotateCw, JoystickRotateCcw, TimerToggle, TimerReset,
               TallyglassToggle>
      v;
  bool operator==(const KeyId&) const = default;
};

struct MacroStep {
  std::uint8_t modifiers = 0;
  std::uint8_t key = 0;
  std::uint16_t delay_ms = 0;
  bool operator==(const MacroStep&) const = default;
};

enum class LayerMode : std::uint8_t { Momentary, Toggle, OneShot };

struct Binding {
  struct None {
    bool operator==(const None&) const = default;
  };
  struct Keycode {
    std::uint8_t modifiers;
    std::uint8_t key;
    bool operator==(const Keycode&) const = default;
  };
  struct WriterAction {
    std::uint16_t id;
    std::uint8_t fallback_modifiers;
    std::uint8_t fallback_key;
    bool operator==(const WriterAction&) const = default;
  };
  // Always four steps on the wire; the first `len` are used.
  struct Macro {
    std::uint8_t len;
    std::array<MacroStep, 4> steps;
    bool operator==(const Macro&) const = default;
  };
  struct LayerMod {
    std::uint8_t layer;
    LayerMode mode;
    bool operator==(const LayerMod&) const = default;
  };
  struct Consumer {
    std::uint16_t usage_id;
    bool operator==(const Consumer&) const = default;
  };
  struct Disabled {
    bool operator==(const Disabled&) const = default;
  };

  std::variant<None, Keycode, WriterAction, Macro, LayerMod, Consumer, Disabled> v;
  bool operator==(const Binding&) const = default;
};

// Two device bindings are equal when their variants and every field are: a macro's four step
// slots all count, those at or beyond its length too.
inline bool binding_eq(const Binding& a, const Binding& b) { return a == b; }

struct HSV {
  std::uint16_t h = 0;
  std::uint8_t s = 0;
  std::uint8_t v = 0;
  bool operator==(const HSV&) const = default;
};

enum class LeAddressKind : std::uint8_t { Public, RandomStatic };

struct LeAddress {
  std::array<std::uint8_t, 6> addr{};
  LeAddressKind kind = LeAddressKind::Public;
  bool operator==(const LeAddress&) const = default;
};

enum class OsKind : std::uint8_t { Unset, Macos, Windows, Linux, Ios, Android };

// The device's serial number text, at most 10 bytes.
struct SerialNumberString {
  BoundedString<10> text;
  bool operator==(const SerialNumberString&) const = default;
};

// One page of capability names, at most 200 bytes.
using CapabilityNamesText = BoundedString<200>;

KORRIN_WIRE_DESCRIBED(JoystickDirection);
KORRIN_WIRE_DESCRIBED(KeyId);
KORRIN_WIRE_DESCRIBED(MacroStep);
KORRIN_WIRE_DESCRIBED(LayerMode);
KORRIN_WIRE_DESCRIBED(Binding);
KORRIN_WIRE_DESCRIBED(HSV);
KORRIN_WIRE_DESCRIBED(LeAddressKind);
KORRIN_WIRE_DESCRIBED(LeAddress);
KORRIN_WIRE_DESCRIBED(OsKind);
KORRIN_WIRE_DESCRIBED(SerialNumberString);

}  // namespace korrin::wire
