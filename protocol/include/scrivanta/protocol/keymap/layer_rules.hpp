#pragma once

// Which keymap layer a keyboard switches to for the application in focus: an ordered list of
// rules, each selecting applications one by one or through a named group.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "scrivanta/protocol/json/error.hpp"
#include "scrivanta/protocol/json/value.hpp"
#include "scrivanta/protocol/json/writer.hpp"

namespace scrivanta::protocol {

namespace json {
class Type;
template <class T>
struct TypeTag;
}  // namespace json

// The name of the built-in group that needs no entry and selects every application.
inline constexpr std::string_view kDefaultGroupName = "Default";

struct AppSelector {
  struct Exact {
    std::string value;  // an application id
    bool operator==(const Exact&) const = default;
  };
  struct Group {
    std::string value;  // a group name
    bool operator==(const Group&) const = default;
  };

  std::variant<Exact, Group> value;

  static AppSelector exact(std::string app_id) { return {Exact{std::move(app_id)}}; }
  static AppSelector group(std::string name) { return {Group{std::move(name)}}; }
  bool operator==(const AppSelector&) const = default;
};

struct LayerRule {
  AppSelector selector;
  std::uint8_t target_layer = 0;
  bool operator==(const LayerRule&) const = default;
};

struct AppGroup {
  std::string name;
  std::vector<std::string> members;  // application ids, in document order
  bool operator==(const AppGroup&) const = default;
};

struct LayerRulesDocument {
  std::vector<LayerRule> rules;  // in priority order
  std::vector<AppGroup> groups;

  // The document a keyboard without stored rules uses: the built-in groups and no rules.
  static LayerRulesDocument with_default_groups();

  // Every member is required and written; null is a value of the wrong type everywhere. Records
  // read from an object (by key, other keys ignored) or a two-element array; a selector from
  // {"kind": "exact"|"group", "value": text} or [tag, text].
  // As a JSON value: "groups" before "rules", "members" before "name".
  json::Value to_value() const;
  // The text in declared order ("rules", then "groups"), compact or indented by two spaces.
  std::string to_text(json::TextWriter::Style style) const;
  static std::expected<LayerRulesDocument, json::Error> from_value(const json::Value& value);
  static std::expected<LayerRulesDocument, json::Error> from_text(std::string_view text);

  bool operator==(const LayerRulesDocument&) const = default;
};

// "adjacently tagged enum AppSelector", "struct LayerRule", "struct AppGroup", "struct
// LayerRulesDocument".
const json::Type& json_type(json::TypeTag<AppSelector>);
const json::Type& json_type(json::TypeTag<LayerRule>);
const json::Type& json_type(json::TypeTag<AppGroup>);
const json::Type& json_type(json::TypeTag<LayerRulesDocument>);

// The layer for the focused application: the first exact rule naming the id; else the first group
// rule (other than "Default") whose group, the first entry of that name, lists the id; else, and
// always for an absent or empty id, the first rule selecting "Default"; else none.
std::optional<std::uint8_t> resolve_target_layer(const std::optional<std::string>& app_id,
                                                 const LayerRulesDocument& doc);

// The names group rules give that name neither an entry of `groups` nor "Default", one per rule in
// rule order. A document with any is refused.
std::vector<std::string> undefined_groups(const LayerRulesDocument& doc);

// Replaces each exact selector's id and each group member by `canonical_app_id` of it (the
// application catalog's identity mapping for the host's OS profile) and drops repeated members of a
// group, keeping the first. Group selector names and target layers stay as they are.
void canonicalize_rules(LayerRulesDocument& doc, const std::function<std::string(std::string_view)>& canonical_app_id);

}  // namespace scrivanta::protocol
