#pragma once
// The backlight settings of a drafting-class device (device.settings.get / device.settings.set).
// No range is set for the brightness values here; the device decides what it accepts.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "scrivanta/protocol/json/type.hpp"

namespace scrivanta::api {

namespace json = protocol::json;

struct DeviceSettings {
  bool backlight_enabled = false;
  std::uint32_t backlight_brightness = 0;
  std::optional<bool> kbd_backlight_enabled;
  std::optional<std::uint32_t> kbd_backlight_brightness;

  static std::expected<DeviceSettings, json::Error> from_value(const json::Value& v);
  bool operator==(const DeviceSettings&) const = default;
};
const json::Type& json_type(json::TypeTag<DeviceSettings>);

// {"settings": {...all four members, none as null}}.
struct DeviceSettingsResult {
  DeviceSettings settings;
  json::Value to_value() const;
};
const json::Type& json_type(json::TypeTag<DeviceSettingsResult>);

// device.settings.get
struct DeviceSettingsGetRequest {
  std::string device_id;
};
const json::Type& json_type(json::TypeTag<DeviceSettingsGetRequest>);

// device.settings.set
struct DeviceSettingsSetRequest {
  std::string device_id;
  DeviceSettings settings;
};
const json::Type& json_type(json::TypeTag<DeviceSettingsSetRequest>);

}  // namespace scrivanta::api
