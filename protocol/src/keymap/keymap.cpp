#include "scrivanta/protocol/keymap/keymap.hpp"

#include "scrivanta/protocol/utf8_debug.hpp"

namespace scrivanta::protocol {

namespace {

template <typename T>
std::string diagnostic_list(const std::vector<T>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i].diagnostic();
  }
  return out + "]";
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += debug_quoted(items[i]);
  }
  return out + "]";
}

}  // namespace

std::string ChainStep::diagnostic() const {
  return "ChainStep { action: " + action.diagnostic() + ", delay_ms: " + std::to_string(delay_ms) + " }";
}

std::string ActionChain::diagnostic() const {
  return "ActionChain { pre: " + diagnostic_list(pre) +
         ", primary: " + (primary ? "Some(" + primary->diagnostic() + ")" : std::string("None")) +
         ", post: " + diagnostic_list(post) + " }";
}

std::string KeyBinding::diagnostic() const {
  return "KeyBinding { position: " + std::to_string(position_number(position)) + ", chain: " + chain.diagnostic() +
         " }";
}

std::string Layer::diagnostic() const {
  return "Layer { index: " + std::to_string(index) + ", name: " + debug_quoted(name) +
         ", bindings: " + diagnostic_list(bindings) + " }";
}

std::string MacroStep::diagnostic() const {
  return "MacroStep { keycode: " + debug_quoted(keycode) + ", modifiers: " + quoted_list(modifiers) +
         ", delay_ms: " + std::to_string(delay_ms) + " }";
}

std::string MacroDefinition::diagnostic() const {
  return "MacroDefinition { id: " + debug_quoted(id) + ", steps: " + diagnostic_list(steps) +
         ", chain: " + (chain ? "Some(" + diagnostic_list(*chain) + ")" : std::string("None")) + " }";
}

std::string Keymap::diagnostic() const {
  return "Keymap { schema_version: " + std::to_string(schema_version) + ", version: " + std::to_string(version) +
         ", device_id: " + debug_quoted(device_id) +
         ", keycap_profile: " + std::string(keycap_profile_diagnostic(keycap_profile)) +
         ", layers: " + diagnostic_list(layers) + ", macros: " + diagnostic_list(macros) +
         ", factory_revision: " + std::to_string(factory_revision) + " }";
}

}  // namespace scrivanta::protocol
