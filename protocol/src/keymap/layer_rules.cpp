#include "scrivanta/protocol/keymap/layer_rules.hpp"

#include <algorithm>

#include "scrivanta/protocol/keymap/app_groups.hpp"

namespace scrivanta::protocol {

LayerRulesDocument LayerRulesDocument::with_default_groups() { return {{}, default_app_groups()}; }

namespace {
const AppGroup* find_group(const LayerRulesDocument& doc, std::string_view name) {
  for (const auto& g : doc.groups) {
    if (g.name == name) return &g;
  }
  return nullptr;
}
}  // namespace

std::optional<std::uint8_t> resolve_target_layer(const std::optional<std::string>& app_id,
                                                 const LayerRulesDocument& doc) {
  if (app_id && !app_id->empty()) {
    for (const auto& rule : doc.rules) {
      if (const auto* exact = std::get_if<AppSelector::Exact>(&rule.selector.value)) {
        if (exact->value == *app_id) return rule.target_layer;
      }
    }
    for (const auto& rule : doc.rules) {
      const auto* group = std::get_if<AppSelector::Group>(&rule.selector.value);
      if (!group || group->value == kDefaultGroupName) continue;
      const AppGroup* entry = find_group(doc, group->value);
      if (entry && std::find(entry->members.begin(), entry->members.end(), *app_id) != entry->members.end()) {
        return rule.target_layer;
      }
    }
  }
  for (const auto& rule : doc.rules) {
    const auto* group = std::get_if<AppSelector::Group>(&rule.selector.value);
    if (group && group->value == kDefaultGroupName) return rule.target_layer;
  }
  return std::nullopt;
}

std::vector<std::string> undefined_groups(const LayerRulesDocument& doc) {
  std::vector<std::string> out;
  for (const auto& rule : doc.rules) {
    const auto* group = std::get_if<AppSelector::Group>(&rule.selector.value);
    if (group && group->value != kDefaultGroupName && !find_group(doc, group->value)) out.push_back(group->value);
  }
  return out;
}

void canonicalize_rules(LayerRulesDocument& doc, const std::function<std::string(std::string_view)>& canonical_app_id) {
  for (auto& rule : doc.rules) {
    if (auto* exact = std::get_if<AppSelector::Exact>(&rule.selector.value)) {
      exact->value = canonical_app_id(exact->value);
    }
  }
  for (auto& group : doc.groups) {
    std::vector<std::string> members;
    members.reserve(group.members.size());
    for (const auto& m : group.members) {
      std::string id = canonical_app_id(m);
      if (std::find(members.begin(), members.end(), id) == members.end()) members.push_back(std::move(id));
    }
    group.members = std::move(members);
  }
}

}  // namespace scrivanta::protocol
