#include "scrivanta/protocol/keymap/keystroke.hpp"

#include <algorithm>

#include "scrivanta/protocol/utf8.hpp"
#include "scrivanta/protocol/utf8_debug.hpp"

namespace scrivanta::protocol {

std::string KeystrokeParseError::message() const {
  switch (kind) {
    case Kind::Empty: return "keystroke string is empty";
    case Kind::UnknownModifier:
      return "unknown modifier `" + text + "` (allowed: Cmd, Ctrl, Alt/Option, Shift, Meta/Super/Win)";
    case Kind::NoKey: return "missing key \u2014 got only modifiers in `" + text + "`";
  }
  return {};
}

std::string KeystrokeParseError::diagnostic() const {
  switch (kind) {
    case Kind::Empty: return "Empty";
    case Kind::UnknownModifier: return "UnknownModifier(" + debug_quoted(text) + ")";
    case Kind::NoKey: return "NoKey(" + debug_quoted(text) + ")";
  }
  return {};
}

std::expected<Keystroke, KeystrokeParseError> Keystroke::parse(std::string_view input) {
  const std::string_view text = trim_unicode_white_space(input);
  if (text.empty()) return std::unexpected(KeystrokeParseError::empty());

  std::string_view key;
  std::string_view modifier_part;
  bool split = false;
  // "+" as the key: "+", "++", "ctrl++" and "ctrl + +".
  if (text.back() == '+') {
    const std::string_view before = trim_unicode_white_space_end(text.substr(0, text.size() - 1));
    if (before.empty()) {
      key = "+";
      split = true;
    } else if (before.back() == '+') {
      key = "+";
      modifier_part = before.substr(0, before.size() - 1);
      split = true;
    }
  }
  if (!split) {
    const auto plus = text.rfind('+');
    if (plus == std::string_view::npos) {
      key = text;
    } else {
      key = trim_unicode_white_space(text.substr(plus + 1));
      if (key.empty()) return std::unexpected(KeystrokeParseError::no_key(std::string(input)));
      modifier_part = text.substr(0, plus);
    }
  }

  Keystroke out;
  if (!trim_unicode_white_space(modifier_part).empty()) {
    std::size_t start = 0;
    while (true) {
      const auto plus = modifier_part.find('+', start);
      const auto piece = trim_unicode_white_space(
          modifier_part.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
      const auto modifier = modifier_from_word(piece);
      if (!modifier) return std::unexpected(KeystrokeParseError::unknown_modifier(std::string(piece)));
      if (std::find(out.modifiers.begin(), out.modifiers.end(), *modifier) == out.modifiers.end()) {
        out.modifiers.push_back(*modifier);
      }
      if (plus == std::string_view::npos) break;
      start = plus + 1;
    }
    std::sort(out.modifiers.begin(), out.modifiers.end());
  }

  out.key = std::string(key);
  if (out.key.size() == 1 && out.key[0] >= 'a' && out.key[0] <= 'z') {
    out.key[0] = static_cast<char>(out.key[0] - 'a' + 'A');
  }
  return out;
}

std::string Keystroke::display_text() const {
  std::string out;
  for (Modifier m : modifiers) {
    out += modifier_display_name(m);
    out += '+';
  }
  out += key;
  return out;
}

std::string Keystroke::diagnostic() const {
  std::string out = "Keystroke { modifiers: [";
  for (std::size_t i = 0; i < modifiers.size(); ++i) {
    if (i) out += ", ";
    out += modifier_display_name(modifiers[i]);
  }
  out += "], key: " + debug_quoted(key) + " }";
  return out;
}

}  // namespace scrivanta::protocol
