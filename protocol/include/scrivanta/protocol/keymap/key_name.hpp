#pragma once

// The 98 physical key positions of the keyboard, by position number and name.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace scrivanta::protocol {

namespace json {
class Type;
template <class T>
struct TypeTag;
}  // namespace json

enum class KeyName : std::uint8_t {
  TopEscape = 0,
  TopBack = 1,
  TopForward = 2,
  TopFind = 3,
  TopReplace = 4,
  TopReload = 5,
  TopDocumentTop = 6,
  TopDocumentBottom = 7,
  TopParagraphUp = 8,
  TopParagraphDown = 9,
  TopPrint = 10,
  TopUndo = 11,
  TopRedo = 12,
  TopDnd = 13,
  TopZap = 14,
  TopPow = 15,
  TopBam = 16,
  NumGrave = 17,
  Num1 = 18,
  Num2 = 19,
  Num3 = 20,
  Num4 = 21,
  Num5 = 22,
  Num6 = 23,
  Num7 = 24,
  Num8 = 25,
  Num9 = 26,
  Num0 = 27,
  NumMinus = 28,
  NumEquals = 29,
  NumBackspace = 30,
  Tab = 31,
  Q = 32,
  W = 33,
  E = 34,
  R = 35,
  T = 36,
  Y = 37,
  U = 38,
  I = 39,
  O = 40,
  P = 41,
  LeftBracket = 42,
  RightBracket = 43,
  Backslash = 44,
  CapsLock = 45,
  A = 46,
  S = 47,
  D = 48,
  F = 49,
  G = 50,
  H = 51,
  J = 52,
  K = 53,
  L = 54,
  Semicolon = 55,
  Quote = 56,
  Enter = 57,
  LeftShift = 58,
  Z = 59,
  X = 60,
  C = 61,
  V = 62,
  B = 63,
  N = 64,
  M = 65,
  Comma = 66,
  Period = 67,
  Slash = 68,
  RightShift = 69,
  LeftControl = 70,
  LeftAlt = 71,
  LeftMeta = 72,
  Space = 73,
  RightMeta = 74,
  RightAlt = 75,
  Function = 76,
  Special = 77,
  Insert = 78,
  Delete = 79,
  Home = 80,
  End = 81,
  PageUp = 82,
  PageDown = 83,
  ArrowUp = 84,
  ArrowDown = 85,
  ArrowLeft = 86,
  ArrowRight = 87,
  JoystickClick = 88,
  JoystickRotateRight = 89,
  JoystickRotateLeft = 90,
  JoystickUp = 91,
  JoystickDown = 92,
  JoystickLeft = 93,
  JoystickRight = 94,
  TimerStartStop = 95,
  TimerReset = 96,
  TallyglassToggle = 97,
};

inline constexpr std::size_t kKeyNameCount = 98;

// The position's number, 0 to 97.
constexpr std::uint8_t position_number(KeyName key) { return static_cast<std::uint8_t>(key); }
// The position with that number; none above 97.
std::optional<KeyName> key_name_from_position(std::uint8_t number);

// The position's name ("top-escape", "num1", "joystick-click"), its only written form.
std::string_view key_name_text(KeyName key);
// The position whose name is exactly `text` (case-sensitive); none otherwise.
std::optional<KeyName> key_name_from_text(std::string_view text);

// Every position, 0 to 97 in order.
const std::array<KeyName, kKeyNameCount>& all_positions();

// Written as its name; read from the exact name or from an object whose single key is the name
// and whose value is null. An unknown name fails with the unknown-variant error listing all 98
// names in position order.
const json::Type& json_type(json::TypeTag<KeyName>);

}  // namespace scrivanta::protocol
