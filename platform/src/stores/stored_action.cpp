/*
 * Converts actions, keymaps and enumeration names between their protocol types and JSON, mostly by
 * forwarding to the protocol library. The readers accept a streaming source, a text or a parsed
 * value and report failures as json::Error. The name lookups share by_name, except for action
 * kinds, which have their own lookup and build their own error. keymap_field_index differs from
 * the rest in that an unknown name is not an error.
 */
#include "scrivanta/platform/stores/stored_action.hpp"

#include <array>

#include "scrivanta/protocol/json/messages.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::platform::stored_action {

namespace {

// A name read as the enumeration reads a stored string: the same lookup and the same error.
template <class E>
std::expected<E, json::Error> by_name(std::string_view name) {
  // Wrapping the name in a JSON string value lets the enumeration's own decoder do the lookup, so
  // no second table of names has to be kept in step.
  return json::from_value<E>(json::Value(name));
}

}  // namespace

void write_compact_json(const protocol::Action& action, std::string& out) { action.write_json(out); }

void write_pretty_json(const protocol::Action& action, json::TextWriter& writer) { json::write(writer, action); }

void write_compact_json(const protocol::Keymap& keymap, std::string& out) { keymap.write_json(out); }

std::expected<protocol::Action, json::Error> read_json_text(json::Source& text) {
  protocol::Action out;
  // On an error the macro returns from the function here, so a partly filled action never reaches
  // the caller.
  SCRIVANTA_TRY(json::read(text, out));
  return out;
}

std::expected<protocol::Action, json::Error> read_json_text(std::string_view text) {
  return json::from_text<protocol::Action>(text);
}

std::expected<protocol::Action, json::Error> read_json_value(const json::Value& value) {
  return protocol::Action::from_value(value);
}

std::expected<protocol::ActionKind, json::Error> action_kind_from_name(std::string_view name) {
  // The list of names below is built only when this lookup fails, for the error message.
  if (auto kind = protocol::action_kind_from_text(name)) return *kind;
  std::array<std::string_view, protocol::kActionKindCount> names;
  // The cast relies on the kinds being numbered from 0 to kActionKindCount - 1 without gaps.
  for (std::size_t i = 0; i < names.size(); ++i)
    names[i] = protocol::action_kind_text(static_cast<protocol::ActionKind>(i));
  return std::unexpected(json::messages::unknown_variant(name, names));
}

std::expected<protocol::LayerMode, json::Error> layer_mode_from_name(std::string_view name) {
  return by_name<protocol::LayerMode>(name);
}
std::expected<protocol::MediaKey, json::Error> media_key_from_name(std::string_view name) {
  return by_name<protocol::MediaKey>(name);
}
std::expected<protocol::TimerAction, json::Error> timer_action_from_name(std::string_view name) {
  return by_name<protocol::TimerAction>(name);
}
std::expected<protocol::TallyglassAction, json::Error> tallyglass_action_from_name(std::string_view name) {
  return by_name<protocol::TallyglassAction>(name);
}
std::expected<protocol::Modifier, json::Error> modifier_from_name(std::string_view name) {
  return by_name<protocol::Modifier>(name);
}
std::expected<protocol::KeycapProfile, json::Error> keycap_profile_from_name(std::string_view name) {
  return by_name<protocol::KeycapProfile>(name);
}
std::expected<protocol::KeyName, json::Error> key_position_from_name(std::string_view name) {
  return by_name<protocol::KeyName>(name);
}

// Names are compared exactly: "layers" passes four entries and matches the fifth, while "Layers"
// matches none and gives ignored.
KeymapField keymap_field_index(std::string_view name) {
  static constexpr std::pair<std::string_view, KeymapField> kFields[] = {
      {"schema_version", KeymapField::schema_version},
      {"version", KeymapField::version},
      {"device_id", KeymapField::device_id},
      {"keycap_profile", KeymapField::keycap_profile},
      {"layers", KeymapField::layers},
      {"macros", KeymapField::macros},
      {"factory_revision", KeymapField::factory_revision},
  };
  for (const auto& [field_name, field] : kFields) {
    if (field_name == name) return field;
  }
  return KeymapField::ignored;
}

}  // namespace scrivanta::platform::stored_action
