#include "scrivanta/protocol/keymap/key_name.hpp"

#include <vector>

#include "key_enum_type.hpp"

namespace scrivanta::protocol {

namespace {

constexpr std::array<std::string_view, kKeyNameCount> kNames = {
    "top-escape",
    "top-back",
    "top-forward",
    "top-find",
    "top-replace",
    "top-reload",
    "top-document-top",
    "top-document-bottom",
    "top-paragraph-up",
    "top-paragraph-down",
    "top-print",
    "top-undo",
    "top-redo",
    "top-dnd",
    "top-zap",
    "top-pow",
    "top-bam",
    "num-grave",
    "num1",
    "num2",
    "num3",
    "num4",
    "num5",
    "num6",
    "num7",
    "num8",
    "num9",
    "num0",
    "num-minus",
    "num-equals",
    "num-backspace",
    "tab",
    "q",
    "w",
    "e",
    "r",
    "t",
    "y",
    "u",
    "i",
    "o",
    "p",
    "left-bracket",
    "right-bracket",
    "backslash",
    "caps-lock",
    "a",
    "s",
    "d",
    "f",
    "g",
    "h",
    "j",
    "k",
    "l",
    "semicolon",
    "quote",
    "enter",
    "left-shift",
    "z",
    "x",
    "c",
    "v",
    "b",
    "n",
    "m",
    "comma",
    "period",
    "slash",
    "right-shift",
    "left-control",
    "left-alt",
    "left-meta",
    "space",
    "right-meta",
    "right-alt",
    "function",
    "special",
    "insert",
    "delete",
    "home",
    "end",
    "page-up",
    "page-down",
    "arrow-up",
    "arrow-down",
    "arrow-left",
    "arrow-right",
    "joystick-click",
    "joystick-rotate-right",
    "joystick-rotate-left",
    "joystick-up",
    "joystick-down",
    "joystick-left",
    "joystick-right",
    "timer-start-stop",
    "timer-reset",
    "tallyglass-toggle",
};

constexpr std::array<KeyName, kKeyNameCount> make_positions() {
  std::array<KeyName, kKeyNameCount> positions{};
  for (std::size_t i = 0; i < kKeyNameCount; ++i) positions[i] = static_cast<KeyName>(i);
  return positions;
}

constexpr std::array<KeyName, kKeyNameCount> kPositions = make_positions();

}  // namespace

std::optional<KeyName> key_name_from_position(std::uint8_t number) {
  if (number >= kKeyNameCount) return std::nullopt;
  return static_cast<KeyName>(number);
}

std::string_view key_name_text(KeyName key) {
  const auto n = position_number(key);
  return n < kKeyNameCount ? kNames[n] : std::string_view{};
}

std::optional<KeyName> key_name_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kKeyNameCount; ++i) {
    if (kNames[i] == text) return static_cast<KeyName>(i);
  }
  return std::nullopt;
}

const std::array<KeyName, kKeyNameCount>& all_positions() { return kPositions; }

const json::Type& json_type(json::TypeTag<KeyName>) {
  static const detail::NamedEnumType<KeyName> type(std::vector<std::string_view>(kNames.begin(), kNames.end()),
                                                   &key_name_from_text, &key_name_text);
  return type;
}

}  // namespace scrivanta::protocol
