#pragma once

// A key text with modifiers: the fallback of writer actions and the value of the application
// catalog's per-application mappings, with its human-written text form.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "scrivanta/protocol/json/content.hpp"
#include "scrivanta/protocol/json/error.hpp"
#include "scrivanta/protocol/json/value.hpp"
#include "scrivanta/protocol/keymap/key_modifier.hpp"

namespace scrivanta::protocol {

struct KeystrokeParseError {
  enum class Kind { Empty, UnknownModifier, NoKey };

  Kind kind = Kind::Empty;
  // UnknownModifier: the offending piece, trimmed, as written. NoKey: the whole input, untrimmed.
  std::string text;

  static KeystrokeParseError empty() { return {Kind::Empty, {}}; }
  static KeystrokeParseError unknown_modifier(std::string piece) { return {Kind::UnknownModifier, std::move(piece)}; }
  static KeystrokeParseError no_key(std::string input) { return {Kind::NoKey, std::move(input)}; }

  // "keystroke string is empty", "unknown modifier `<piece>` (allowed: Cmd, Ctrl, Alt/Option,
  // Shift, Meta/Super/Win)", "missing key — got only modifiers in `<input>`".
  std::string message() const;
  // Empty, UnknownModifier("<piece>"), NoKey("<input>").
  std::string diagnostic() const;

  bool operator==(const KeystrokeParseError&) const = default;
};

struct Keystroke {
  // In the order given; may be empty, and may repeat a modifier when read from JSON that does.
  std::vector<Modifier> modifiers;
  // The key as written; resolved where it is used (lookup_key).
  std::string key;

  // Reads a human-written keystroke such as "ctrl+shift+a": modifier words in any ASCII case
  // joined by "+", the key last; modifiers come out once each, in Modifier order, and a single
  // lower-case ASCII letter key in upper case. "+" may itself be the key ("ctrl++").
  static std::expected<Keystroke, KeystrokeParseError> parse(std::string_view text);

  // Modifier display names each followed by "+", then the key: "Ctrl+Shift+A".
  std::string display_text() const;
  // Keystroke { modifiers: [Ctrl, Shift], key: "A" }
  std::string diagnostic() const;

  // {"key": ..., "modifiers": [...]} (a JSON value keeps its keys in byte order; text writers put
  // "modifiers" first).
  json::Value to_value() const;
  // An object with "modifiers" (modifier names) and "key" (any text), both required, other
  // members ignored; or the array [modifiers, key]. "missing field `modifiers`", "invalid length
  // 1, expected struct Keystroke with 2 elements", ... Repeated modifiers are kept.
  static std::expected<Keystroke, json::Error> from_value(const json::Value& value);
  // The same forms from buffered content (a writer action's fallback).
  static std::expected<Keystroke, json::Error> from_content(const json::Content& content);

  bool operator==(const Keystroke&) const = default;
};

// Equal modifier lists (same length, element by element, order counting) and equal key text.
inline bool keystroke_eq(const Keystroke& a, const Keystroke& b) { return a == b; }

// "struct Keystroke": modifiers, then key.
const json::Type& json_type(json::TypeTag<Keystroke>);

}  // namespace scrivanta::protocol
