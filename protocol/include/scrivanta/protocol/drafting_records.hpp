#pragma once
// The records a drafting device's driver and the local API share: the backlight settings, the
// device's configuration, and the names of the reasons a device gives for an offline update that
// stopped. The driver fills the records from the device's answers; the local API reads and writes
// their JSON forms (api/).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scrivanta/protocol/enums.hpp"

namespace scrivanta::protocol {

// The backlight. The keyboard pair is absent when the device has no keyboard backlight (result)
// or when no change is asked (argument).
struct DeviceSettings {
  bool backlight_enabled = false;
  std::uint32_t backlight_brightness = 0;
  std::optional<bool> kbd_backlight_enabled;
  std::optional<std::uint32_t> kbd_backlight_brightness;
  friend bool operator==(const DeviceSettings&, const DeviceSettings&) = default;
};

struct DeviceConfig {
  std::string active_keyboard_layout;
  std::vector<std::string> keyboard_layouts;
  std::uint32_t font = 0;
  std::string timezone;
  std::string sync_folder;
  bool lock_enabled = false;
  bool lock_can_enable = false;
  std::uint32_t plus_features = 0;
  bool stay_awake_connected = false;
  std::uint32_t timeout_connected_min = 0;
  std::uint32_t timeout_disconnected_min = 0;
  bool power_policy_supported = false;
  std::optional<std::string> refusal;  // set when the device refused a change
  friend bool operator==(const DeviceConfig&, const DeviceConfig&) = default;
};

// The reasons a drafting device numbers 1 to 28, in that order; the local API's offline-update
// reasons begin with them.
inline constexpr std::array<std::string_view, 28> kDeviceReasonNames{"locked",
                                                                     "not_authorized",
                                                                     "busy_network_update",
                                                                     "network_update_ready",
                                                                     "policy_disabled",
                                                                     "no_space",
                                                                     "bad_request",
                                                                     "unsupported_kind",
                                                                     "stale_transfer",
                                                                     "incomplete",
                                                                     "digest_mismatch",
                                                                     "bad_bundle",
                                                                     "signature_invalid",
                                                                     "not_newer",
                                                                     "wrong_product",
                                                                     "snapshot_unbound",
                                                                     "plan_refused",
                                                                     "archive_mismatch",
                                                                     "user_declined",
                                                                     "confirm_timed_out",
                                                                     "confirm_unavailable",
                                                                     "power_required",
                                                                     "cancelled",
                                                                     "expired",
                                                                     "internal",
                                                                     "busy",
                                                                     "attest_unavailable",
                                                                     "staging"};

// What a number above 28 reads as.
inline constexpr std::string_view kUnknownDeviceReason = "unknown_device_reason";

// The name of a device's reason number: none for 0 (no reason), "unknown_device_reason" above 28.
constexpr std::optional<std::string_view> device_reason_name(std::uint32_t raw) {
  if (raw == 0) return std::nullopt;
  if (raw > kDeviceReasonNames.size()) return kUnknownDeviceReason;
  return kDeviceReasonNames[raw - 1];
}

}  // namespace scrivanta::protocol
