#pragma once
// The records of the drafting-class operations: backlight settings, configuration, device state,
// account match, statistics and identity.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scrivanta/protocol/drafting_records.hpp"

namespace scrivanta::device_driver {

// The backlight settings, the settable configuration keys (valued as the wire indexes them), the
// configuration and the device's state: the records the local API and the driver share.
using DeviceSettings = protocol::DeviceSettings;
using DeviceConfigKey = protocol::DeviceConfigKey;
using DeviceConfig = protocol::DeviceConfig;
using DraftingDeviceState = protocol::DraftingDeviceState;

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
