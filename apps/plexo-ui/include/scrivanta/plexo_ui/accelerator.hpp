#pragma once
// Accelerator texts of the global shortcuts: modifiers and one key joined by "+", such as
// "Ctrl+Alt+C", "Ctrl+Shift+KeyK", "Super+Digit1" or "F5". Parsed into X11 terms: a key symbol
// name and a modifier mask.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace scrivanta::plexo_ui {

// X11 modifier bits.
inline constexpr std::uint32_t kShiftMask = 1u << 0;
inline constexpr std::uint32_t kControlMask = 1u << 2;
inline constexpr std::uint32_t kAltMask = 1u << 3;    // Mod1
inline constexpr std::uint32_t kSuperMask = 1u << 6;  // Mod4

struct Accelerator {
  std::uint32_t modifiers = 0;
  std::string keysym;  // an X11 key symbol name: "c", "k", "1", "F5", "space", ...
  bool operator==(const Accelerator&) const = default;
};

// Modifier names in any letter case: Ctrl/Control/CmdOrCtrl/CommandOrControl, Alt/Option,
// Shift, Super/Meta/Cmd/Command. Keys: a letter or digit, KeyA..KeyZ, Digit0..Digit9, F1..F24
// and the named keys. Failures: "invalid accelerator: <text>" with what is wrong.
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text);

}  // namespace scrivanta::plexo_ui
