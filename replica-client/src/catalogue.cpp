/*
 * Answers whether a register key is known and, if so, which scope class it belongs to and which
 * owner class it carries. lookup tries three prefixed families first and then a fixed table of
 * exact names; a key that fits neither gives no entry. A prefixed key gets the entry of its
 * family, whose pattern names the family and not the key that was asked for. The tables are
 * constant, so calls share no changing state.
 */
#include "scrivanta/replica_client/catalogue.hpp"

#include <algorithm>
#include <array>

namespace scrivanta::replica_client::catalogue {

namespace {

using enum ScopeClass;
constexpr OwnerClass k0 = OwnerClass::writable;
constexpr OwnerClass k1 = OwnerClass::writable_device;
constexpr OwnerClass kAdmin = OwnerClass::admin;
constexpr OwnerClass kServer = OwnerClass::server;

// The size is written out: more than 31 rows fail to compile, while a larger size would add
// value-initialised rows that lookup also walks.
constexpr std::array<CatalogueEntry, 31> kExact = {{
    {"font_size", user, k0},
    {"cursor_style", user, k0},
    {"formatted_rendering", user, k0},
    {"macros", user, k0},
    {"macro_options", user, k0},
    {"languages", user, k0},
    {"english_keyboard_layout", user, k0},
    {"custom_keymaps", user, k0},
    {"dim_timeout", user, k0},
    {"idle_timeout", user, k0},
    {"idle_timeout_powered", user, k0},
    {"console_screens", user, k0},
    {"screensavers", user, k0},
    {"blank_screensaver", user, k0},
    {"require_password_on_resume", user, k0},
    {"sync_folder", user, k0},
    {"kbd_backlight_enabled", user, k0},
    {"kbd_backlight_brightness", user, k0},
    {"device_name", device, k0},
    {"settings_overrides", device, k0},
    {"wifi_networks", device, k1},
    {"active_layout_index", device, k1},
    {"data_budget_override", device, kAdmin},
    {"release_channel", device, kAdmin},
    {"can_upgrade", device, kAdmin},
    {"remote_logging", device, kAdmin},
    {"capabilities", device, kServer},
    {"presence", device, kServer},
    {"last_hello_at", device, kServer},
    {"last_seen_at", device, kServer},
    {"firmware_version", device, kServer},
}};

constexpr CatalogueEntry kJob{"job.<id>", device, k0};
constexpr CatalogueEntry kPlexo{"plexo.<key>", user, k0};
constexpr CatalogueEntry kApplied{"applied.<surface>", device, kServer};

// The surfaces that report what they applied; the legacy bridge does not.
constexpr std::array<std::string_view, 5> kAppliedSurfaces = {"web", "ostrel", "tolvane", "plexo", "brackwell"};

}  // namespace

std::string_view scope_class_word(ScopeClass c) {
  switch (c) {
    case ScopeClass::user: return "user";
    case ScopeClass::device: return "device";
    case ScopeClass::account: return "account";
    case ScopeClass::fleet: return "fleet";
  }
  return "";
}

std::string_view owner_class_word(OwnerClass c) {
  switch (c) {
    case OwnerClass::admin: return "admin";
    case OwnerClass::server: return "server";
    // Both writable classes get the empty word, so it can't tell them apart.
    default: return "";
  }
}

bool is_ulid_text(std::string_view text) {
  // Checks length and alphabet alone: 26 digits or capital letters without I, L, O and U. Lower
  // case is refused.
  if (text.size() != 26) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    if (c >= '0' && c <= '9') return true;
    return c >= 'A' && c <= 'Z' && c != 'I' && c != 'L' && c != 'O' && c != 'U';
  });
}

std::optional<CatalogueEntry> lookup(std::string_view key) {
  // The first prefix that matches decides; the exact keys are not consulted after it.
  if (key.starts_with("applied.")) {
    // 8 is the length of "applied.": "applied.web" leaves "web" and is found,
    // "applied.legacy-bridge" is not.
    const auto surface = key.substr(8);
    if (std::find(kAppliedSurfaces.begin(), kAppliedSurfaces.end(), surface) != kAppliedSurfaces.end()) return kApplied;
    return std::nullopt;
  }
  if (key.starts_with("job.")) {
    if (is_ulid_text(key.substr(4))) return kJob;
    return std::nullopt;
  }
  if (key.starts_with("plexo.")) {
    // The bare prefix is 6 characters long, so at least one more is needed to name a key.
    if (key.size() > 6) return kPlexo;
    return std::nullopt;
  }
  for (const auto& e : kExact)
    if (e.key_pattern == key) return e;
  return std::nullopt;
}

}  // namespace scrivanta::replica_client::catalogue
