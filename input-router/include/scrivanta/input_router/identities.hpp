#pragma once
// The application identity table, read from `_identities.toml` in the catalog folder: each
// system's ids of an application (a window class, a bundle id, an executable name) mapped to the
// canonical app id, the stem of its catalog file. Built once and then only read.

#include <cstddef>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "scrivanta/input_router/catalog.hpp"
#include "scrivanta/protocol/keymap/layer_rules.hpp"

namespace scrivanta::input_router::identities {

using catalog::AppOs;

class AppIdentities {
 public:
  AppIdentities() = default;  // the empty table: every id comes back as the fall-back rules say

  // The TOML reader's error text on a syntax error or a value of the wrong shape; no partial
  // table. One platform id under two applications is a warning, and the first in key order
  // keeps it.
  static std::expected<AppIdentities, std::string> from_toml(std::string_view text);

  // The canonical app id of an id seen on a system: a known platform id of that system or a
  // known app key (both compared trimmed and lower-cased) gives the app key as the table spells
  // it; on windows a name ending in ".exe" comes back lower-cased; anything else trimmed.
  std::string canonical_id(AppOs os, std::string_view id) const;

  std::size_t app_count() const { return app_count_; }
  bool empty() const { return app_count_ == 0; }

 private:
  std::unordered_map<std::string, std::string> by_os_[3];
  std::map<std::string, std::string> keys_;
  std::size_t app_count_ = 0;
};

// Trimmed of Unicode white space, then lower-cased with the full Unicode mapping.
std::string normalize_id(std::string_view id);
// The full Unicode lower-case mapping (not trimmed).
std::string unicode_lower(std::string_view text);

}  // namespace scrivanta::input_router::identities

namespace scrivanta::input_router::layer_rules {

// Each exact selector's id and each group member replaced by its canonical id on the system;
// repeated members of a group (after mapping) dropped, the first kept in its place.
protocol::LayerRulesDocument canonicalize_rules(const identities::AppIdentities& table, catalog::AppOs os,
                                                protocol::LayerRulesDocument document);

}  // namespace scrivanta::input_router::layer_rules
