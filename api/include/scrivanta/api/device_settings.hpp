#pragma once
// The backlight settings of a drafting-class device (device.settings.get / device.settings.set).
// No range is set for the brightness values here; the device decides what it accepts.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "scrivanta/protocol/drafting_records.hpp"
#include "scrivanta/protocol/json/type.hpp"

namespace scrivanta::api {

namespace json = protocol::json;

// The settings record is shared with the drafting driver; this layer gives its JSON form.
using DeviceSettings = protocol::DeviceSettings;
std::expected<DeviceSettings, json::Error> device_settings_from_value(const json::Value& v);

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

namespace scrivanta::protocol {

// The JSON form of the backlight settings (the keyboard pair may be left out), beside the record
// for argument-dependent lookup.
const json::Type& json_type(json::TypeTag<DeviceSettings>);

}  // namespace scrivanta::protocol
