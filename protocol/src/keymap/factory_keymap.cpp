#include "scrivanta/protocol/keymap/factory_keymap.hpp"

#include <array>

#include "scrivanta/protocol/keymap/keymap.hpp"

namespace scrivanta::protocol {

namespace {

constexpr std::array<std::string_view, 13> kTopRowWriterActions = {
    "writer.escape",      "writer.navigateBack",  "writer.navigateForward", "writer.find",
    "writer.replace",     "writer.reload",        "writer.documentTop",     "writer.documentBottom",
    "writer.paragraphUp", "writer.paragraphDown", "writer.print",           "writer.undo",
    "writer.redo",
};

constexpr std::array<std::string_view, 14> kNumberRowKeys = {
    "grave", "1", "2", "3", "4", "5", "6", "7", "8", "9", "0", "minus", "equals", "backspace",
};

Action writer(std::string_view id) { return Action::WriterAction{std::string(id), std::nullopt}; }
Action keycode(std::string_view key) { return Action::Keycode{std::string(key), {}}; }

// What positions 14 to 16 and 74 held in factory revision 0.
std::optional<Action> stale_default_for(KeyName position) {
  switch (position) {
    case KeyName::TopZap: return writer("scrivanta.zap");
    case KeyName::TopPow: return writer("scrivanta.pow");
    case KeyName::TopBam: return writer("scrivanta.bam");
    case KeyName::RightMeta: return keycode("right-meta");
    default: return std::nullopt;
  }
}

bool is_chain_placeholder(const std::optional<Action>& primary) {
  if (!primary) return false;
  const auto* w = primary->get_if<Action::WriterAction>();
  return w && w->id == kChainPlaceholderWriterAction;
}

bool is_focus_toggle(const std::optional<Action>& primary) {
  if (!primary) return false;
  const auto* w = primary->get_if<Action::WriterAction>();
  return w && w->id == kFocusToggleWriterAction && !w->fallback;
}

}  // namespace

Action default_action_for(KeyName position) {
  const std::uint8_t n = position_number(position);
  if (n <= 12) return writer(kTopRowWriterActions[n]);
  switch (position) {
    case KeyName::TopDnd: return writer(kFocusToggleWriterAction);
    case KeyName::TopZap: return keycode("f14");
    case KeyName::TopPow: return keycode("f15");
    case KeyName::TopBam: return keycode("f16");
    case KeyName::RightMeta: return keycode("right-control");
    case KeyName::TimerStartStop: return Action::TimerAction{TimerAction::start};
    case KeyName::TimerReset: return Action::TimerAction{TimerAction::reset};
    case KeyName::TallyglassToggle: return Action::TallyglassAction{TallyglassAction::toggle_display};
    default: break;
  }
  if (n >= position_number(KeyName::NumGrave) && n <= position_number(KeyName::NumBackspace)) {
    return keycode(kNumberRowKeys[n - position_number(KeyName::NumGrave)]);
  }
  // The letter block, modifiers, extra, navigation and joystick keys send the key of their name.
  return keycode(key_name_text(position));
}

Layer Layer::new_empty(std::uint8_t index, std::string name) {
  Layer layer{index, std::move(name), {}};
  layer.bindings.reserve(kKeyNameCount);
  for (KeyName position : all_positions()) layer.bindings.push_back({position, {}});
  return layer;
}

Layer Layer::default_base() {
  Layer layer = new_empty(0, "Base");
  for (auto& binding : layer.bindings) binding.chain.primary = default_action_for(binding.position);
  return layer;
}

Keymap Keymap::factory_default(std::string device_id) {
  Keymap keymap;
  keymap.schema_version = kKeymapSchemaVersion;
  keymap.version = 0;
  keymap.device_id = std::move(device_id);
  keymap.keycap_profile = KeycapProfile::Pc;
  keymap.layers.push_back(Layer::default_base());
  keymap.layers.push_back(Layer::new_empty(1, "Function"));
  keymap.layers.push_back(Layer::new_empty(2, "App Layer 2"));
  keymap.layers.push_back(Layer::new_empty(3, "App Layer 3"));
  keymap.factory_revision = kFactoryRevision;
  return keymap;
}

bool Keymap::refresh_stale_defaults() {
  if (factory_revision != 0) return false;
  factory_revision = kFactoryRevision;
  for (auto& layer : layers) {
    if (layer.index != 0) continue;
    for (auto& binding : layer.bindings) {
      const auto stale = stale_default_for(binding.position);
      if (!stale) continue;
      auto& chain = binding.chain;
      // Only a binding the user never touched: nothing around it and exactly the old default.
      if (chain.pre.empty() && chain.post.empty() && chain.primary && *chain.primary == *stale) {
        chain.primary = default_action_for(binding.position);
      }
    }
  }
  return true;
}

std::uint32_t Keymap::restore_focus_toggle_placeholders() {
  const Keymap factory = factory_default({});
  std::uint32_t unfilled = 0;
  for (auto& layer : layers) {
    const Layer* factory_layer = nullptr;
    for (const auto& f : factory.layers) {
      if (f.index == layer.index) {
        factory_layer = &f;
        break;
      }
    }
    for (auto& binding : layer.bindings) {
      if (!is_chain_placeholder(binding.chain.primary)) continue;
      const KeyBinding* factory_binding = nullptr;
      if (factory_layer) {
        for (const auto& fb : factory_layer->bindings) {
          if (fb.position == binding.position) {
            factory_binding = &fb;
            break;
          }
        }
      }
      if (factory_binding && is_focus_toggle(factory_binding->chain.primary)) {
        binding.chain = factory_binding->chain;
      } else {
        ++unfilled;
      }
    }
  }
  return unfilled;
}

}  // namespace scrivanta::protocol
