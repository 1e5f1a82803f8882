#pragma once
// The records of the drafting-class operations: backlight settings, configuration, device state,
// account match, statistics and identity.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace scrivanta::device_driver {

// The backlight. The keyboard pair is absent when the device has no keyboard backlight (result)
// or when no change is asked (argument).
struct DeviceSettings {
  bool backlight_enabled = false;
  std::uint32_t backlight_brightness = 0;
  std::optional<bool> kbd_backlight_enabled;
  std::optional<std::uint32_t> kbd_backlight_brightness;
  friend bool operator==(const DeviceSettings&, const DeviceSettings&) = default;
};

// The settable configuration keys, valued as the wire indexes them.
enum class DeviceConfigKey : std::uint8_t {
  ActiveKeyboardLayout = 0,
  Font = 1,
  Timezone = 2,
  SyncFolder = 3,
  LockEnabled = 4,
  StayAwakeConnected = 5,
  TimeoutConnectedMin = 6,
  TimeoutDisconnectedMin = 7,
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

// The device's state; a field is none when the device marked it unknown.
struct DraftingDeviceState {
  std::optional<bool> awake;
  std::optional<bool> locked;
  std::optional<bool> lockscreen_enabled;
  std::optional<bool> signed_in;
  std::optional<bool> wire_unlocked;
  std::optional<std::uint32_t> battery_soc;
  std::optional<std::uint32_t> battery_mv;
  std::optional<bool> charging;
  std::optional<bool> drive_mode;
  friend bool operator==(const DraftingDeviceState&, const DraftingDeviceState&) = default;
};

struct DraftingAccountMatch {
  bool matched = false;
  bool signed_in = false;
  friend bool operator==(const DraftingAccountMatch&, const DraftingAccountMatch&) = default;
};

struct DeviceStats {
  std::optional<std::uint32_t> session_seconds;
  std::optional<std::uint32_t> draft_word_count;
  std::uint32_t kb_sampler_overruns = 0;
  std::uint32_t kb_worst_scan_lag_ms = 0;
  friend bool operator==(const DeviceStats&, const DeviceStats&) = default;
};

struct DeviceIdentity {
  bool signed_in = false;
  bool disclosed = false;
  std::string email;  // empty unless the device disclosed it
  friend bool operator==(const DeviceIdentity&, const DeviceIdentity&) = default;
};

}  // namespace scrivanta::device_driver
