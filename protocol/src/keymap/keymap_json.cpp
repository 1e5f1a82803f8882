// The JSON forms of the keymap document and its records.

#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/protocol/keymap/keymap.hpp"

namespace scrivanta::protocol {

namespace {
using json::defaulted;
}  // namespace

const json::Type& json_type(json::TypeTag<ChainStep>) {
  static const json::RecordType type =
      json::record<ChainStep>("ChainStep").field("action", &ChainStep::action).field("delay_ms", &ChainStep::delay_ms);
  return type;
}

const json::Type& json_type(json::TypeTag<ActionChain>) {
  // `primary`: missing or null is none in an object; an array holds all three elements. It is
  // always written, as null when none.
  static const json::RecordType type = json::record<ActionChain>("ActionChain")
                                           .field("pre", &ActionChain::pre)
                                           .field("primary", &ActionChain::primary)
                                           .field("post", &ActionChain::post);
  return type;
}

const json::Type& json_type(json::TypeTag<KeyBinding>) {
  static const json::RecordType type = json::record<KeyBinding>("KeyBinding")
                                           .field("position", &KeyBinding::position)
                                           .field("chain", &KeyBinding::chain);
  return type;
}

const json::Type& json_type(json::TypeTag<Layer>) {
  static const json::RecordType type = json::record<Layer>("Layer")
                                           .field("index", &Layer::index)
                                           .field("name", &Layer::name)
                                           .field("bindings", &Layer::bindings);
  return type;
}

const json::Type& json_type(json::TypeTag<MacroStep>) {
  static const json::RecordType type = json::record<MacroStep>("MacroStep")
                                           .field("keycode", &MacroStep::keycode)
                                           .field("modifiers", &MacroStep::modifiers, defaulted)
                                           .field("delay_ms", &MacroStep::delay_ms);
  return type;
}

const json::Type& json_type(json::TypeTag<MacroDefinition>) {
  // `chain`: missing or null is none (also at the end of an array); left out when none, written
  // when present even if empty.
  static const json::RecordType type =
      json::record<MacroDefinition>("MacroDefinition")
          .field("id", &MacroDefinition::id)
          .field("steps", &MacroDefinition::steps)
          .field("chain", &MacroDefinition::chain,
                 {.presence = json::Presence::defaulted, .omit = json::Omit::when_absent});
  return type;
}

const json::Type& json_type(json::TypeTag<Keymap>) {
  static const json::RecordType type = json::record<Keymap>("Keymap")
                                           .field("schema_version", &Keymap::schema_version)
                                           .field("version", &Keymap::version, defaulted)
                                           .field("device_id", &Keymap::device_id)
                                           .field("keycap_profile", &Keymap::keycap_profile)
                                           .field("layers", &Keymap::layers)
                                           .field("macros", &Keymap::macros, defaulted)
                                           .field("factory_revision", &Keymap::factory_revision, defaulted);
  return type;
}

json::Value Keymap::to_value() const { return json::to_value(*this); }

void Keymap::write_json(std::string& out) const {
  json::TextWriter w(json::TextWriter::Style::compact);
  json::write(w, *this);
  out += w.text();
}

std::string Keymap::to_pretty_text() const { return json::to_text(*this, json::TextWriter::Style::pretty); }

std::expected<Keymap, json::Error> Keymap::from_value(const json::Value& value) {
  return json::from_value<Keymap>(value);
}

std::expected<Keymap, json::Error> Keymap::from_text(std::string_view text) { return json::from_text<Keymap>(text); }

void write_chain_steps_json(std::string& out, std::span<const ChainStep> steps) {
  json::TextWriter w(json::TextWriter::Style::compact);
  w.begin_array();
  for (const auto& step : steps) json::write(w, step);
  w.end_array();
  out += w.text();
}

}  // namespace scrivanta::protocol
