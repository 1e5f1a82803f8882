#pragma once

// The HID key table: key texts (names and aliases) and their USB HID usages on the
// Keyboard/Keypad page (0x07). The keyboard driver turns key texts into usage bytes with it; the
// keystroke injector decides with it which character a key types.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace scrivanta::protocol {

struct KeyDef {
  std::string_view name;
  std::span<const std::string_view> aliases;
  std::uint8_t usage = 0;

  // The character the key types: a one-character name ("a", "7"), else the first one-character
  // alias that is not an ASCII letter or digit ("-" for "minus"); none for keys that type nothing.
  std::optional<char> printable_char() const;
  // The character the key types with shift held on a US layout ("A", "!", ":"); none without one.
  std::optional<char> shifted_char() const;
};

inline constexpr std::size_t kHidKeyTableSize = 87;

// The 87 entries, in table order.
std::span<const KeyDef> hid_key_table();

// The first entry whose name or one of whose aliases equals the text under ASCII case folding
// (only A to Z fold; the text is not trimmed); none when nothing matches.
const KeyDef* lookup_key(std::string_view text);

}  // namespace scrivanta::protocol
