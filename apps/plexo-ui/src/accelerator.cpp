#include "scrivanta/plexo_ui/accelerator.hpp"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "scrivanta/protocol/utf8.hpp"

namespace scrivanta::plexo_ui {

namespace {
struct Named {
  std::string_view name;  // lower case
  std::string_view keysym;
};
constexpr std::array<Named, 34> kNamed{{
    {"space", "space"},
    {"enter", "Return"},
    {"return", "Return"},
    {"tab", "Tab"},
    {"escape", "Escape"},
    {"esc", "Escape"},
    {"backspace", "BackSpace"},
    {"delete", "Delete"},
    {"insert", "Insert"},
    {"home", "Home"},
    {"end", "End"},
    {"pageup", "Prior"},
    {"pagedown", "Next"},
    {"up", "Up"},
    {"down", "Down"},
    {"left", "Left"},
    {"right", "Right"},
    {"arrowup", "Up"},
    {"arrowdown", "Down"},
    {"arrowleft", "Left"},
    {"arrowright", "Right"},
    {"minus", "minus"},
    {"equal", "equal"},
    {"comma", "comma"},
    {"period", "period"},
    {"slash", "slash"},
    {"backslash", "backslash"},
    {"semicolon", "semicolon"},
    {"quote", "apostrophe"},
    {"backquote", "grave"},
    {"bracketleft", "bracketleft"},
    {"bracketright", "bracketright"},
    {"printscreen", "Print"},
    {"pause", "Pause"},
}};

std::expected<std::string, std::string> key_symbol(std::string_view key) {
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  if (key.size() == 1 && is_alpha(key[0])) return protocol::ascii_lower(key);
  if (key.size() == 1 && is_digit(key[0])) return std::string(key);
  if (key.size() == 4 && key.starts_with("Key") && is_alpha(key[3])) return protocol::ascii_lower(key.substr(3));
  if (key.size() == 6 && key.starts_with("Digit") && is_digit(key[5])) return std::string(key.substr(5));
  const std::string name = protocol::ascii_lower(key);
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f') {
    int n = 0;
    for (char c : name.substr(1)) {
      if (!is_digit(c)) return std::unexpected(fmt::format("unknown key {}", key));
      n = n * 10 + (c - '0');
    }
    if (n >= 1 && n <= 24 && name[1] != '0') return fmt::format("F{}", n);
  }
  for (const auto& row : kNamed)
    if (row.name == name) return std::string(row.keysym);
  return std::unexpected(fmt::format("unknown key {}", key));
}
}  // namespace

std::expected<Accelerator, std::string> parse_accelerator(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(fmt::format("invalid accelerator {}: {}", text, why));
  };
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto plus = text.find('+', start);
    parts.push_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  Accelerator out;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string m = protocol::ascii_lower(parts[i]);
    std::uint32_t bit = 0;
    if (m == "ctrl" || m == "control" || m == "cmdorctrl" || m == "commandorcontrol")
      bit = kControlMask;
    else if (m == "alt" || m == "option")
      bit = kAltMask;
    else if (m == "shift")
      bit = kShiftMask;
    else if (m == "super" || m == "meta" || m == "cmd" || m == "command")
      bit = kSuperMask;
    else
      return fail(m.empty() ? "an empty modifier" : fmt::format("unknown modifier {}", parts[i]));
    if (out.modifiers & bit) return fail(fmt::format("modifier {} given twice", parts[i]));
    out.modifiers |= bit;
  }
  if (parts.back().empty()) return fail("no key after the modifiers");
  auto key = key_symbol(parts.back());
  if (!key) return fail(key.error());
  out.keysym = std::move(*key);
  return out;
}

}  // namespace scrivanta::plexo_ui
