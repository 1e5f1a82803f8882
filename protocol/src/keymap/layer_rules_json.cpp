// The JSON forms of the layer-rules document.

#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/protocol/keymap/layer_rules.hpp"

namespace scrivanta::protocol {

namespace {

using SelectorVariant = decltype(AppSelector::value);

const json::Type& selector_union() {
  static const json::NewtypeType<AppSelector::Exact, std::string> exact(&AppSelector::Exact::value);
  static const json::NewtypeType<AppSelector::Group, std::string> group(&AppSelector::Group::value);
  static const auto type = json::adjacently_tagged<SelectorVariant>("AppSelector", "kind", "value")
                               .variant<AppSelector::Exact>("exact", exact)
                               .variant<AppSelector::Group>("group", group);
  return type;
}

}  // namespace

const json::Type& json_type(json::TypeTag<AppSelector>) {
  static const json::NewtypeType<AppSelector, SelectorVariant> type(&AppSelector::value, selector_union());
  return type;
}

const json::Type& json_type(json::TypeTag<LayerRule>) {
  static const json::RecordType type = json::record<LayerRule>("LayerRule")
                                           .field("selector", &LayerRule::selector)
                                           .field("target_layer", &LayerRule::target_layer);
  return type;
}

const json::Type& json_type(json::TypeTag<AppGroup>) {
  static const json::RecordType type =
      json::record<AppGroup>("AppGroup").field("name", &AppGroup::name).field("members", &AppGroup::members);
  return type;
}

const json::Type& json_type(json::TypeTag<LayerRulesDocument>) {
  static const json::RecordType type = json::record<LayerRulesDocument>("LayerRulesDocument")
                                           .field("rules", &LayerRulesDocument::rules)
                                           .field("groups", &LayerRulesDocument::groups);
  return type;
}

json::Value LayerRulesDocument::to_value() const { return json::to_value(*this); }

std::string LayerRulesDocument::to_text(json::TextWriter::Style style) const { return json::to_text(*this, style); }

std::expected<LayerRulesDocument, json::Error> LayerRulesDocument::from_value(const json::Value& value) {
  return json::from_value<LayerRulesDocument>(value);
}

std::expected<LayerRulesDocument, json::Error> LayerRulesDocument::from_text(std::string_view text) {
  return json::from_text<LayerRulesDocument>(text);
}

}  // namespace scrivanta::protocol
