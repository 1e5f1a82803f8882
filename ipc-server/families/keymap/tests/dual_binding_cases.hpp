#pragma once
// Keymaps with writer actions in every place the fallback walk looks (and one it never looks in),
// a catalog whose `_default` table differs per system, and the fallbacks as texts in walk order.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "keymap_test_values.hpp"

namespace scrivanta::ipc_server::keymap::test {

using protocol::Action;
using protocol::KeyName;

using Writer = Action::WriterAction;

// `_default`: bold everywhere with per-system keys, "copy" only on macos, "undo" explicitly none
// on linux, and a user override of `_default` for "italic" on every system.
inline ic::Catalog test_catalog(ic::AppOs system) {
  ic::CatalogApp app = default_app_with({
      {ic::AppOs::linux, {{"bold", stroke("ctrl+b")}, {"undo", std::nullopt}}},
      {ic::AppOs::windows, {{"bold", stroke("ctrl+shift+b")}, {"undo", stroke("ctrl+z")}}},
      {ic::AppOs::macos, {{"bold", stroke("cmd+b")}, {"copy", stroke("cmd+c")}, {"undo", stroke("cmd+z")}}},
  });
  std::map<std::string, ic::ActionTable> overrides = {{"_default", {{"italic", stroke("alt+i")}}}};
  return ic::Catalog(system, std::move(app), {}, std::move(overrides));
}

inline protocol::ChainStep writer_step(std::string id, std::optional<protocol::Keystroke> fallback = std::nullopt) {
  return protocol::ChainStep{Writer{std::move(id), std::move(fallback)}, 0};
}

// Layer 0: primary bold (no fallback); primary italic with a client fallback; pre "copy" and post
// "undo" around a keycode; "unknown" with no entry anywhere. A macro's chain holds a bold without
// a fallback.
inline protocol::Keymap writer_keymap() {
  protocol::KeyBinding pre_post = bound(KeyName::TopReload, Action::Keycode{"a", {}});
  pre_post.chain.pre.push_back(writer_step("copy"));
  pre_post.chain.post.push_back(writer_step("undo"));
  protocol::Keymap keymap = keymap_with({bound(KeyName::TopEscape, Writer{"bold", std::nullopt}),
                                         bound(KeyName::TopBack, Writer{"italic", stroke("ctrl+i")}), pre_post,
                                         bound(KeyName::TopFind, Writer{"unknown", std::nullopt})});
  protocol::MacroDefinition macro;
  macro.id = "m";
  macro.chain = std::vector<protocol::ChainStep>{writer_step("bold")};
  keymap.macros.push_back(macro);
  return keymap;
}

// The fallbacks of the layers' writer actions in walk order, as keystroke texts ("-" for none).
inline std::vector<std::string> fallbacks(const protocol::Keymap& keymap) {
  std::vector<std::string> out;
  auto note = [&](const Action& action) {
    if (const auto* w = action.get_if<Writer>()) {
      out.push_back(w->fallback ? json::to_text(json::to_value(*w->fallback)) : "-");
    }
  };
  for (const auto& layer : keymap.layers) {
    for (const auto& binding : layer.bindings) {
      if (binding.chain.primary) note(*binding.chain.primary);
      for (const auto& s : binding.chain.pre) note(s.action);
      for (const auto& s : binding.chain.post) note(s.action);
    }
  }
  return out;
}

inline std::string t(std::string_view keystroke) { return json::to_text(json::to_value(stroke(keystroke))); }

// What the macro's bold holds after an operation: never touched.
inline bool macro_untouched(const protocol::Keymap& keymap) {
  return keymap.macros.front().chain->front().action.get_if<Writer>()->fallback == std::nullopt;
}

}  // namespace scrivanta::ipc_server::keymap::test
