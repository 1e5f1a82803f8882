#pragma once
// The six synced sections as glue over their owners: the telemetry consent (preferences
// service), the app catalog overrides (the shared catalog), the focus profiles (focus manager),
// and per keyboard the keymap (keymap transactions), the slot profiles (slot-profiles store) and
// the per-app layer rules (layer-rules store).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/focus/manager.hpp"
#include "scrivanta/input_router/catalog.hpp"
#include "scrivanta/ipc_server/parcelon_sync/sections.hpp"
#include "scrivanta/ipc_server/preferences_service.hpp"

namespace scrivanta::ipc_server::parcelon_sync {

inline constexpr std::string_view kTelemetryKey = "telemetry";
inline constexpr std::string_view kCatalogOverridesKey = "app_catalog_overrides";
inline constexpr std::string_view kFocusProfilesKey = "focus_profiles";
inline constexpr std::string_view kKeymapKey = "keymap";
inline constexpr std::string_view kLayerRulesKey = "layer_rules";

struct AccountSectionParts {
  std::shared_ptr<preferences::PreferencesService> preferences;
  std::shared_ptr<input_router::catalog::SharedCatalog> catalog;
  std::shared_ptr<focus::FocusManager> focus;
  // The folder of focus-profiles.json, named in the focus store's errors.
  std::filesystem::path config_dir;
};

// Telemetry consent, App catalog overrides, Focus profiles: in that order.
SectionList account_sections(const AccountSectionParts& parts);

// Keymap & macros, Slot profiles, Per-app layer rules for one device folder: in that order.
SectionList device_sections(const DeviceSectionParts& parts, std::string storage_id);

// Whether a keyboard is attached is asked with attached_device_by_storage_id (declared beside
// the slot-profiles section, which shares it).

}  // namespace scrivanta::ipc_server::parcelon_sync
