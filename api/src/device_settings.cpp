/*
 * Describes the backlight settings of a keyboard and the requests and answer that carry them. The
 * reader, the set request and the result all depend on the one DeviceSettings descriptor at the
 * end, so a key changed there changes for reading and writing alike.
 */
#include "scrivanta/api/device_settings.hpp"

namespace scrivanta::api {

std::expected<DeviceSettings, json::Error> device_settings_from_value(const json::Value& v) {
  return json::from_value<DeviceSettings>(v);
}

const json::Type& json_type(json::TypeTag<DeviceSettingsResult>) {
  static const json::RecordType type =
      json::record<DeviceSettingsResult>("DeviceSettingsResult").field("settings", &DeviceSettingsResult::settings);
  return type;
}

json::Value DeviceSettingsResult::to_value() const { return json::to_value(*this); }

const json::Type& json_type(json::TypeTag<DeviceSettingsGetRequest>) {
  static const json::RecordType type = json::record<DeviceSettingsGetRequest>("DeviceSettingsGetRequest")
                                           .field("device_id", &DeviceSettingsGetRequest::device_id);
  return type;
}

const json::Type& json_type(json::TypeTag<DeviceSettingsSetRequest>) {
  static const json::RecordType type = json::record<DeviceSettingsSetRequest>("DeviceSettingsSetRequest")
                                           .field("device_id", &DeviceSettingsSetRequest::device_id)
                                           .field("settings", &DeviceSettingsSetRequest::settings);
  return type;
}

}  // namespace scrivanta::api

namespace scrivanta::protocol {

// Placed in the protocol namespace, not in api: the engine finds json_type by argument-dependent
// lookup, which searches the namespace of the type inside TypeTag.
const json::Type& json_type(json::TypeTag<DeviceSettings>) {
  using S = DeviceSettings;
  // The two kbd_ members are marked defaulted and the first two are not. So
  // {"backlight_enabled":true,"backlight_brightness":40} is accepted and leaves the kbd_ members
  // at their defaults, while settings without backlight_brightness are refused.
  static const json::RecordType type =
      json::record<S>("DeviceSettings")
          .field("backlight_enabled", &S::backlight_enabled)
          .field("backlight_brightness", &S::backlight_brightness)
          .field("kbd_backlight_enabled", &S::kbd_backlight_enabled, json::defaulted)
          .field("kbd_backlight_brightness", &S::kbd_backlight_brightness, json::defaulted);
  return type;
}

}  // namespace scrivanta::protocol
