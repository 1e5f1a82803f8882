#pragma once
// The records of the drafting-class operations: backlight settings, configuration, device state,
// account match, statistics and identity.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scrivanta/protocol/drafting_records.hpp"

namespace scrivanta::device_driver {

// The backlight settings, the settable configuration keys (valued as the wire indexes them) and
// the configuration: the records the local API shares.
using DeviceSettings = protocol::DeviceSettings;
using DeviceConfigKey = protocol::DeviceConfigKey;
using DeviceConfig = protocol::DeviceConfig;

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
