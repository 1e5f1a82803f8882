#pragma once
// Layer rules as routing applies them to the application in focus. The rules themselves, their
// ranking and the undefined-group check live with the layer-rules document in protocol/; these
// take the focused application as the focus watcher reports it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scrivanta/platform/os/focused_app.hpp"
#include "scrivanta/protocol/keymap/layer_rules.hpp"

namespace scrivanta::input_router::layer_rules {

// The target layer for the focused application: its exact rule, else a group (other than
// "Default") that lists its bundle id, else the "Default" rule; an application without a bundle
// id gets only the "Default" rule.
inline std::optional<std::uint8_t> resolve_target_layer(const platform::focused_app::FocusedApp& focused,
                                                        const protocol::LayerRulesDocument& doc) {
  return protocol::resolve_target_layer(focused.bundle_id, doc);
}

// The group names rules use without defining them ("Default" excepted), once per rule.
inline std::vector<std::string> undefined_groups(const protocol::LayerRulesDocument& doc) {
  return protocol::undefined_groups(doc);
}

}  // namespace scrivanta::input_router::layer_rules
