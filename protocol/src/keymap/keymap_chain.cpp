#include <limits>

#include "scrivanta/protocol/keymap/keymap.hpp"

namespace scrivanta::protocol {

std::vector<ChainStep> MacroDefinition::to_chain() const {
  if (chain) return *chain;
  std::vector<ChainStep> out;
  out.reserve(steps.size());
  for (const auto& s : steps) out.push_back({Action::Keycode{s.keycode, s.modifiers}, s.delay_ms});
  return out;
}

std::optional<std::vector<MacroStep>> MacroDefinition::to_legacy_steps() const {
  if (!chain) return steps;
  std::vector<MacroStep> out;
  out.reserve(chain->size());
  for (const auto& step : *chain) {
    const auto* keycode = step.action.get_if<Action::Keycode>();
    if (!keycode) return std::nullopt;
    out.push_back({keycode->key, keycode->modifiers, step.delay_ms});
  }
  return out;
}

namespace {

const MacroDefinition* find_macro(const Action& action, std::span<const MacroDefinition> macros) {
  const auto* m = action.get_if<Action::Macro>();
  if (!m) return nullptr;
  for (const auto& def : macros) {
    if (def.id == m->macro_id) return &def;
  }
  return nullptr;
}

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t sum = std::uint64_t{a} + b;
  return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(sum);
}

void append_resolved(std::vector<ChainStep>& out, const ChainStep& step, std::span<const MacroDefinition> macros) {
  const MacroDefinition* macro = find_macro(step.action, macros);
  if (!macro) {
    out.push_back(step);
    return;
  }
  auto expanded = macro->to_chain();
  if (expanded.empty()) return;
  // The macro runs where the step would have: after the step's own delay.
  expanded.front().delay_ms = saturating_add(step.delay_ms, expanded.front().delay_ms);
  for (auto& s : expanded) out.push_back(std::move(s));
}

}  // namespace

ActionChain resolve_chain(const ActionChain& chain, std::span<const MacroDefinition> macros) {
  ActionChain out;
  for (const auto& step : chain.pre) append_resolved(out.pre, step, macros);
  if (chain.primary) {
    if (const MacroDefinition* macro = find_macro(*chain.primary, macros)) {
      for (auto& s : macro->to_chain()) out.pre.push_back(std::move(s));
    } else {
      out.primary = chain.primary;
    }
  }
  for (const auto& step : chain.post) append_resolved(out.post, step, macros);
  return out;
}

}  // namespace scrivanta::protocol
