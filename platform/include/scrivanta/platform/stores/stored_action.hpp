#pragma once
// Keymap actions and the keymap's enumerations as the stored files hold them: the compact form of
// the history and backup lines, the pretty form of keymap.json, and the readers of both (straight
// from text, or from the parsed document). The forms are the keymap model's own JSON forms; these
// are the entry points the stores call, so the files and the local API never drift apart.
//
//   std::string line;
//   stored_action::write_compact_json(action, line);   // {"kind":"keycode","key":"a","modifiers":[]}
//   auto back = stored_action::read_json_text(line);   // errors end with " at line L column C"

#include <expected>
#include <string>
#include <string_view>

#include "scrivanta/protocol/json/error.hpp"
#include "scrivanta/protocol/json/source.hpp"
#include "scrivanta/protocol/json/value.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/protocol/keymap/action.hpp"
#include "scrivanta/protocol/keymap/key_name.hpp"
#include "scrivanta/protocol/keymap/keycap_profile.hpp"
#include "scrivanta/protocol/keymap/keymap.hpp"

namespace scrivanta::platform::stored_action {

namespace json = protocol::json;

// ---- Writers (they cannot fail) ----

// Appends {"kind":...,<members in declared order>} without white space; a writer action without
// a fallback has no "fallback" member, "modifiers" and "confirmed_unsafe_scheme" are always there.
void write_compact_json(const protocol::Action& action, std::string& out);
// The same members through a pretty writer, at the writer's current depth.
void write_pretty_json(const protocol::Action& action, json::TextWriter& writer);
// Appends the whole keymap in declared order (the payload of a history line): every primary
// written (null when none), a macro's chain only when it has one.
void write_compact_json(const protocol::Keymap& keymap, std::string& out);

// ---- Readers ----

// One action from a text source positioned at the start of a value (inside a reader of a larger
// record read from text); the tag may stand anywhere among the members.
std::expected<protocol::Action, json::Error> read_json_text(json::Source& text);
// One action that is the whole text (white space around it allowed).
std::expected<protocol::Action, json::Error> read_json_text(std::string_view text);
// One action from a parsed value: members in key order, no positions, no duplicates possible.
std::expected<protocol::Action, json::Error> read_json_value(const json::Value& value);

// ---- Name lookups: exact bytes, no folding, no alias but "blank" ----
// Each fails with the enumeration's "unknown variant `x`, expected ..." error.

std::expected<protocol::ActionKind, json::Error> action_kind_from_name(std::string_view name);
std::expected<protocol::LayerMode, json::Error> layer_mode_from_name(std::string_view name);
std::expected<protocol::MediaKey, json::Error> media_key_from_name(std::string_view name);
std::expected<protocol::TimerAction, json::Error> timer_action_from_name(std::string_view name);
std::expected<protocol::TallyglassAction, json::Error> tallyglass_action_from_name(std::string_view name);
std::expected<protocol::Modifier, json::Error> modifier_from_name(std::string_view name);
// "blank" reads as custom; the error lists `mac`, `pc`, `blank`, `custom`.
std::expected<protocol::KeycapProfile, json::Error> keycap_profile_from_name(std::string_view name);
std::expected<protocol::KeyName, json::Error> key_position_from_name(std::string_view name);

// The members of the keymap document; any other name is skipped by its readers.
enum class KeymapField {
  schema_version,
  version,
  device_id,
  keycap_profile,
  layers,
  macros,
  factory_revision,
  ignored,
};
KeymapField keymap_field_index(std::string_view name);

// The members of a launcher-url action (protocol::launcher_url_member_from_name).
using protocol::launcher_url_member_from_name;
using protocol::LauncherUrlMember;

}  // namespace scrivanta::platform::stored_action
