/*
 * Builds catalog apps, keystrokes and one-layer keymaps in a single call and turns a keymap into
 * JSON text, so that a test states only the values it is about; the helpers share no state.
 */
#pragma once
// Small keymap values the keymap tests build their cases from.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "scrivanta/input_router/catalog.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/protocol/keymap/keymap.hpp"

namespace scrivanta::ipc_server::keymap::test {

namespace ic = scrivanta::input_router::catalog;
namespace json = protocol::json;

// A `_default` application with these per-system tables.
inline ic::CatalogApp default_app_with(std::map<ic::AppOs, ic::ActionTable> tables) {
  ic::CatalogApp app = ic::CatalogApp::empty_default();
  app.os_tables = std::move(tables);
  return app;
}

inline protocol::Keystroke stroke(std::string_view text) {
  // Text that doesn't parse fails the test but still yields an empty keystroke, so the caller
  // carries on.
  auto parsed = protocol::Keystroke::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(protocol::Keystroke{});
}

// A keymap of one layer (index 0) holding these bindings.
inline protocol::Keymap keymap_with(std::vector<protocol::KeyBinding> bindings, std::string device_id = "") {
  protocol::Keymap keymap;
  keymap.device_id = std::move(device_id);
  protocol::Layer layer;
  layer.index = 0;
  layer.name = "Base";
  layer.bindings = std::move(bindings);
  keymap.layers.push_back(std::move(layer));
  return keymap;
}

inline protocol::KeyBinding bound(protocol::KeyName position, protocol::Action primary) {
  // The chain gets a primary and no pre or post steps.
  protocol::KeyBinding binding;
  binding.position = position;
  binding.chain.primary = std::move(primary);
  return binding;
}

// Comparing text shows a difference as readable JSON when a check fails.
inline std::string text_of(const protocol::Keymap& keymap) { return json::to_text(keymap.to_value()); }

}  // namespace scrivanta::ipc_server::keymap::test
