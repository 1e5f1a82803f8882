#include "scrivanta/device_driver/capability_names.hpp"

#include <array>

namespace scrivanta::device_driver {
namespace {

constexpr CapabilityRow bit_row(std::string_view name, unsigned bit) {
  return {true, std::uint64_t{1} << bit, name, std::nullopt, false, 0};
}
constexpr CapabilityRow bit_row(std::string_view name, std::string_view alias, unsigned bit) {
  return {true, std::uint64_t{1} << bit, name, alias, false, 0};
}
// Rows of the keyboard family alone (registry family code 4).
constexpr CapabilityRow korrin_row(std::string_view name, std::string_view alias, unsigned bit) {
  return {true, std::uint64_t{1} << bit, name, alias, true, 4};
}
constexpr CapabilityRow korrin_row(std::string_view name, unsigned bit) {
  return {true, std::uint64_t{1} << bit, name, std::nullopt, true, 4};
}
// Rows only an advertised name can set.
constexpr CapabilityRow name_row(std::string_view name) { return {false, 0, name, std::nullopt, false, 0}; }

constexpr std::array<CapabilityRow, 62> kTable{{
    bit_row("dfu", 0),
    bit_row("battery", 2),
    bit_row("device-state", 3),
    bit_row("state-push", "device_state", 4),
    bit_row("factory-reset", 5),
    bit_row("diag", 6),
    bit_row("log-read", 7),
    bit_row("link", 8),
    bit_row("phone-setup", 9),
    bit_row("tunnel", 10),
    bit_row("named-caps", 11),
    bit_row("keymap", 14),
    bit_row("keymap-layers", 15),
    bit_row("keymap-get-all", "keymap_get_all", 16),
    bit_row("keymap-doc-hash", "keymap_doc_hash", 17),
    bit_row("get-limits", "get_limits", 18),
    bit_row("os-profile", 19),
    bit_row("macros", 20),
    bit_row("media-key", "media_key", 21),
    bit_row("rgb-lighting", 22),
    bit_row("aux-button", 23),
    bit_row("matrix", 24),
    bit_row("matrix-subscribe", "matrix_subscribe", 25),
    bit_row("device-config", 30),
    bit_row("device-stats", 31),
    bit_row("account-match", 32),
    bit_row("backlight", 33),
    bit_row("drafts", 34),
    bit_row("drafts-mutate", 35),
    bit_row("device-identity", 36),
    bit_row("pairing", 37),
    bit_row("config-events", 38),
    bit_row("drafts-mutate-immediate", 39),
    bit_row("drafts-open", 40),
    bit_row("offline-update", 41),
    korrin_row("tallyglass-set", "tallyglass_set", 48),
    korrin_row("ble-bond-status", "ble_bond_status", 49),
    korrin_row("ble-enter-pairing", "ble_enter_pairing", 50),
    korrin_row("timer-state", "timer_state", 51),
    korrin_row("motor-moving", "motor_moving", 52),
    korrin_row("backlight-state", "backlight_state", 53),
    korrin_row("transport-info", "transport_info", 54),
    korrin_row("ble-radio-status", "ble_radio_status", 55),
    korrin_row("hardware-id", "hardware_id", 56),
    korrin_row("ble-motor-routing", "ble_motor_routing", 57),
    korrin_row("build-info", "build_info", 58),
    korrin_row("rollback-info", 59),
    korrin_row("keymap-disabled", 60),
    korrin_row("aux-action", 61),
    korrin_row("dfu-chunk-resend", 62),
    name_row("clock-hint"),
    name_row("bond-host-name"),
    name_row("host-kind"),
    name_row("battery-status"),
    name_row("ble-oob-pairing"),
    name_row("link-slot"),
    name_row("host-kind-usb-route"),
    name_row("drive-mode-control"),
    name_row("keycode-stream"),
    name_row("firmware-version-text"),
    name_row("device-name"),
    name_row("offline-update-notes"),
}};

constexpr std::array<std::string_view, 16> kCodeNames{
    "keymap", "macros",         "layers",        "tallyglass",       "timer",          "firmware-update",
    "stats",  "sync",           "settings",      "identity",         "haptic-detents", "ble-slots",
    "drafts", "custom-keymaps", "draft-replace", "usb-drive-switch",
};

}  // namespace

std::span<const CapabilityRow> capability_table() { return kTable; }

std::optional<std::string_view> capability_code_name(std::uint8_t code) {
  if (code >= kCodeNames.size()) return std::nullopt;
  return kCodeNames[code];
}

}  // namespace scrivanta::device_driver
