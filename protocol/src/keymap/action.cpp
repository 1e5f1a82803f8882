#include "scrivanta/protocol/keymap/action.hpp"

#include <array>

#include "scrivanta/protocol/utf8_debug.hpp"

namespace scrivanta::protocol {

namespace {

constexpr std::array<std::string_view, kActionKindCount> kKindTexts = {
    "keycode",      "macro",        "layer-mod",         "writer-action", "launcher-app",
    "launcher-url", "timer-action", "tallyglass-action", "media-key",     "disabled",
};

// The diagnostic name of an enumeration value is its JSON name in CamelCase: "one-shot" is
// OneShot, "play-pause" PlayPause.
template <typename E>
std::string camel_name(E value) {
  std::string out;
  bool upper = true;
  for (char c : name_of(value)) {
    if (c == '-') {
      upper = true;
      continue;
    }
    out.push_back(upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    upper = false;
  }
  return out;
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += debug_quoted(items[i]);
  }
  return out + "]";
}

}  // namespace

std::string_view action_kind_text(ActionKind kind) { return kKindTexts[static_cast<std::size_t>(kind)]; }

std::optional<ActionKind> action_kind_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kKindTexts.size(); ++i) {
    if (kKindTexts[i] == text) return static_cast<ActionKind>(i);
  }
  return std::nullopt;
}

std::string Action::diagnostic() const {
  return std::visit(
      [](const auto& a) -> std::string {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, Keycode>) {
          return "Keycode { key: " + debug_quoted(a.key) + ", modifiers: " + quoted_list(a.modifiers) + " }";
        } else if constexpr (std::is_same_v<T, Macro>) {
          return "Macro { macro_id: " + debug_quoted(a.macro_id) + " }";
        } else if constexpr (std::is_same_v<T, LayerMod>) {
          return "LayerMod { layer: " + std::to_string(a.layer) + ", mode: " + camel_name(a.mode) + " }";
        } else if constexpr (std::is_same_v<T, WriterAction>) {
          return "WriterAction { id: " + debug_quoted(a.id) +
                 ", fallback: " + (a.fallback ? "Some(" + a.fallback->diagnostic() + ")" : std::string("None")) + " }";
        } else if constexpr (std::is_same_v<T, LauncherApp>) {
          return "LauncherApp { target: " + debug_quoted(a.target) + " }";
        } else if constexpr (std::is_same_v<T, LauncherUrl>) {
          return "LauncherUrl { url: " + debug_quoted(a.url) +
                 ", confirmed_unsafe_scheme: " + (a.confirmed_unsafe_scheme ? "true" : "false") + " }";
        } else if constexpr (std::is_same_v<T, TimerAction>) {
          return "TimerAction { id: " + camel_name(a.id) + " }";
        } else if constexpr (std::is_same_v<T, TallyglassAction>) {
          return "TallyglassAction { id: " + camel_name(a.id) + " }";
        } else if constexpr (std::is_same_v<T, MediaKey>) {
          return "MediaKey { usage: " + camel_name(a.usage) + " }";
        } else {
          return "Disabled";
        }
      },
      value);
}

LauncherUrlMember launcher_url_member_from_name(std::string_view name) {
  if (name == "url") return LauncherUrlMember::Url;
  if (name == "confirmed_unsafe_scheme") return LauncherUrlMember::ConfirmedUnsafeScheme;
  return LauncherUrlMember::Skipped;
}

}  // namespace scrivanta::protocol
