#include "scrivanta/protocol/keymap/key_modifier.hpp"

#include "scrivanta/protocol/json/type.hpp"

#include <array>
#include <string>

namespace scrivanta::protocol {

namespace {
constexpr std::array<std::string_view, 5> kNames = {"cmd", "ctrl", "alt", "shift", "meta"};
constexpr std::array<std::string_view, 5> kDisplay = {"Cmd", "Ctrl", "Alt", "Shift", "Meta"};

struct Word {
  std::string_view word;
  Modifier modifier;
};
constexpr Word kWords[] = {
    {"cmd", Modifier::Cmd},   {"command", Modifier::Cmd}, {"ctrl", Modifier::Ctrl},  {"control", Modifier::Ctrl},
    {"alt", Modifier::Alt},   {"opt", Modifier::Alt},     {"option", Modifier::Alt}, {"shift", Modifier::Shift},
    {"meta", Modifier::Meta}, {"super", Modifier::Meta},  {"win", Modifier::Meta},   {"windows", Modifier::Meta},
};
}  // namespace

std::string_view modifier_name(Modifier m) { return kNames[static_cast<std::size_t>(m)]; }

std::optional<Modifier> modifier_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<Modifier>(i);
  }
  return std::nullopt;
}

std::string_view modifier_display_name(Modifier m) { return kDisplay[static_cast<std::size_t>(m)]; }

std::optional<Modifier> modifier_from_word(std::string_view word) {
  std::string lower(word);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& w : kWords) {
    if (w.word == lower) return w.modifier;
  }
  return std::nullopt;
}

const json::Type& json_type(json::TypeTag<Modifier>) {
  static const auto type = json::unit_enum<Modifier>({"cmd", "ctrl", "alt", "shift", "meta"});
  return type;
}

}  // namespace scrivanta::protocol
