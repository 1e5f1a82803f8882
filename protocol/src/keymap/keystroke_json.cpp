// The JSON form of a keystroke: the fallback of writer actions and the catalog's mappings.

#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/protocol/keymap/keystroke.hpp"

namespace scrivanta::protocol {

const json::Type& json_type(json::TypeTag<Keystroke>) {
  static const json::RecordType type =
      json::record<Keystroke>("Keystroke").field("modifiers", &Keystroke::modifiers).field("key", &Keystroke::key);
  return type;
}

json::Value Keystroke::to_value() const { return json::to_value(*this); }

std::expected<Keystroke, json::Error> Keystroke::from_value(const json::Value& value) {
  return json::from_value<Keystroke>(value);
}

std::expected<Keystroke, json::Error> Keystroke::from_content(const json::Content& content) {
  return json::from_content<Keystroke>(content);
}

}  // namespace scrivanta::protocol
