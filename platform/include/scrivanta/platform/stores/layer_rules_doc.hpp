#pragma once
// layer-rules.json of one device: the rules that switch the keyboard's layer by the focused
// application, in the versioned envelope {"schema_version": 1, "data": {...}}.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "scrivanta/platform/platform_errors.hpp"
#include "scrivanta/protocol/json/value.hpp"
#include "scrivanta/protocol/keymap/layer_rules.hpp"

namespace scrivanta::platform::device_storage {

// The document's records are the shared layer-rules model, with its one JSON form.
using protocol::AppGroup;
using protocol::AppSelector;
using protocol::LayerRule;
using protocol::LayerRulesDocument;

struct LayerRulesEnvelope {
  std::uint32_t schema_version = 1;
  LayerRulesDocument data;
};

inline constexpr std::uint32_t kLayerRulesVersion = 1;

// One forward step: the envelope's `data` at version v (null when absent) to version v + 1.
using Migration = std::function<protocol::json::Value(protocol::json::Value)>;
// Index v holds the step from version v; an empty function means none is registered.
using MigrationList = std::vector<Migration>;

// none only when the file does not exist. Any other failure to reach it (permissions, a broken
// parent) is Io, so that a later save never replaces rules that were merely unreadable.
std::expected<std::optional<LayerRulesEnvelope>, MigrationError> read_layer_rules(const std::filesystem::path& path,
                                                                                  const MigrationList& migrations);

std::expected<void, MigrationError> write_layer_rules(const std::filesystem::path& path, const LayerRulesDocument& doc);

// The typed reading of an envelope value and the pretty text the writer stores.
std::expected<LayerRulesEnvelope, std::string> layer_rules_from_value(const protocol::json::Value& envelope);
std::string layer_rules_text(const LayerRulesDocument& doc);

}  // namespace scrivanta::platform::device_storage
