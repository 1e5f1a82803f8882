#pragma once

// The keymap document of one keyboard: layers binding key positions to action chains, and macros.
// Every record is a plain value; copying a keymap copies everything it holds.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "scrivanta/protocol/keymap/action.hpp"
#include "scrivanta/protocol/keymap/key_name.hpp"
#include "scrivanta/protocol/keymap/keycap_profile.hpp"
#include "scrivanta/protocol/keymap/keymap_validation.hpp"

namespace scrivanta::protocol {

struct ChainStep {
  Action action;
  std::uint32_t delay_ms = 0;

  std::string diagnostic() const;
  bool operator==(const ChainStep&) const = default;
};

struct ActionChain {
  std::vector<ChainStep> pre;
  std::optional<Action> primary;
  std::vector<ChainStep> post;

  // Pre steps, post steps, and one for a primary action.
  std::size_t step_count() const { return pre.size() + post.size() + (primary ? 1 : 0); }
  std::string diagnostic() const;
  bool operator==(const ActionChain&) const = default;
};

struct KeyBinding {
  KeyName position = KeyName::TopEscape;
  ActionChain chain;

  std::string diagnostic() const;
  bool operator==(const KeyBinding&) const = default;
};

struct Layer {
  std::uint8_t index = 0;
  std::string name;
  std::vector<KeyBinding> bindings;

  // 98 empty bindings, one per position in position order.
  static Layer new_empty(std::uint8_t index, std::string name);
  // Index 0, "Base", every position bound to its default action.
  static Layer default_base();

  std::string diagnostic() const;
  bool operator==(const Layer&) const = default;
};

// One key press of a macro in its older form, the one the keyboard itself can store.
struct MacroStep {
  std::string keycode;
  std::vector<std::string> modifiers;  // texts, not a closed set
  std::uint32_t delay_ms = 0;

  std::string diagnostic() const;
  bool operator==(const MacroStep&) const = default;
};

struct MacroDefinition {
  std::string id;
  std::vector<MacroStep> steps;
  std::optional<std::vector<ChainStep>> chain;  // when present, what the macro does

  // The chain when there is one (even empty), else one keycode step per legacy step.
  std::vector<ChainStep> to_chain() const;
  // The legacy steps when there is no chain; else one per chain step when every step is a keycode
  // action, and none when any is not.
  std::optional<std::vector<MacroStep>> to_legacy_steps() const;

  std::string diagnostic() const;
  bool operator==(const MacroDefinition&) const = default;
};

inline constexpr std::uint32_t kKeymapSchemaVersion = 1;
inline constexpr std::uint32_t kFactoryRevision = 1;

struct Keymap {
  std::uint32_t schema_version = kKeymapSchemaVersion;
  std::uint32_t version = 0;
  std::string device_id;
  KeycapProfile keycap_profile = KeycapProfile::Pc;
  std::vector<Layer> layers;
  std::vector<MacroDefinition> macros;
  std::uint32_t factory_revision = 0;

  // The first violation of the limits or references, in a fixed order; nothing is repaired.
  std::expected<void, KeymapValidationError> validate() const;

  // Four layers ("Base" with every default, then "Function", "App Layer 2", "App Layer 3" empty),
  // no macros, factory revision 1.
  static Keymap factory_default(std::string device_id);
  // The one-time upgrade of bindings still holding defaults of factory revision 0; false when the
  // keymap had been upgraded already.
  bool refresh_stale_defaults();
  // Puts the factory do-not-disturb binding back where a keymap read from a keyboard holds only the
  // placeholder of a computer-side chain; returns the placeholders it could not fill.
  std::uint32_t restore_focus_toggle_placeholders();

  // A deep copy that shares nothing with this keymap.
  Keymap clone() const { return *this; }
  // The copy a device driver works on while it reads or writes a keyboard's keymap.
  Keymap clone_for_driver() const { return clone(); }

  // ---- JSON ----
  // Every member is written, but a macro's chain when it has none; a chain's primary is null when
  // none. Reading ignores members the records do not declare, and takes each record from an object
  // (by key) or an array (by position); errors name the record ("struct Keymap with 7 elements").

  // As a JSON value: members in byte order of their keys (device_id first, version last).
  json::Value to_value() const;
  // Appends the compact text in declared order (schema_version first, factory_revision last).
  void write_json(std::string& out) const;
  // The text indented by two spaces, in declared order.
  std::string to_pretty_text() const;
  static std::expected<Keymap, json::Error> from_value(const json::Value& value);
  // Errors carry " at line L column C".
  static std::expected<Keymap, json::Error> from_text(std::string_view text);
  std::string diagnostic() const;
  bool operator==(const Keymap&) const = default;
};

// The JSON forms of the records ("struct Keymap", "struct Layer", "struct KeyBinding", "struct
// ActionChain", "struct ChainStep", "struct MacroDefinition", "struct MacroStep").
const json::Type& json_type(json::TypeTag<ChainStep>);
const json::Type& json_type(json::TypeTag<ActionChain>);
const json::Type& json_type(json::TypeTag<KeyBinding>);
const json::Type& json_type(json::TypeTag<Layer>);
const json::Type& json_type(json::TypeTag<MacroStep>);
const json::Type& json_type(json::TypeTag<MacroDefinition>);
const json::Type& json_type(json::TypeTag<Keymap>);

// Appends a list of chain steps as history lines carry it: [{"action":...,"delay_ms":250},...].
void write_chain_steps_json(std::string& out, std::span<const ChainStep> steps);

// The chain with macro references expanded one level: a pre or post step naming a found macro
// becomes the macro's steps (the first carrying the step's delay added to its own), a primary
// naming one becomes steps at the end of pre. Unknown macro ids stay in place. The input is not
// changed.
ActionChain resolve_chain(const ActionChain& chain, std::span<const MacroDefinition> macros);

}  // namespace scrivanta::protocol
