/*
 * Gives device-related structs and enums their JSON form, and offers small helpers that set single
 * members on an object a caller is building. Each type described here has one json_type overload,
 * and json::to_value finds the description by type, so the to_value() methods and the put_ helpers
 * carry no layout of their own. Snapshot record and helpers repeat key strings such as "battery"
 * and "backlight", which lets a partial object line up with a full snapshot. Only refusal_to_value
 * assembles its object by hand.
 */
#include "scrivanta/api/device_state.hpp"

#include "scrivanta/protocol/diagnostic.hpp"

namespace scrivanta::api {

namespace diag = protocol::diag;

const json::Type& json_type(json::TypeTag<TransportKind>) {
  // The strings carry no enumerator, so position is the only link to TransportKind: the first
  // enumerator is written as "usb", the second as "ble", the third as "parcelon". Reordering one
  // side alone compiles and changes what clients read. The same holds for the other unit_enum
  // lists.
  static const auto type = json::unit_enum<TransportKind>({"usb", "ble", "parcelon"});
  return type;
}
const json::Type& json_type(json::TypeTag<Reachability>) {
  static const auto type = json::unit_enum<Reachability>({"connected", "unreachable"});
  return type;
}
const json::Type& json_type(json::TypeTag<DraftingMode>) {
  // Separators differ between the enums: "mass-storage" here has a hyphen, "wire_locked" in
  // DeviceRefusal an underscore. Each spelling is part of the JSON, so making them uniform would
  // change the format.
  static const auto type = json::unit_enum<DraftingMode>({"writing", "mass-storage", "unknown"});
  return type;
}
const json::Type& json_type(json::TypeTag<AccountMatch>) {
  static const auto type = json::unit_enum<AccountMatch>({"unknown", "match", "mismatch"});
  return type;
}
const json::Type& json_type(json::TypeTag<BondStatus>) {
  static const auto type = json::unit_enum<BondStatus>({"not-paired", "pairing", "paired", "stale-bond"});
  return type;
}
const json::Type& json_type(json::TypeTag<BleAddressType>) {
  static const auto type = json::unit_enum<BleAddressType>({"public", "random-static"});
  return type;
}
const json::Type& json_type(json::TypeTag<PairingState>) {
  static const auto type =
      json::unit_enum<PairingState>({"idle", "pending", "confirmed", "refused", "timed-out", "busy", "unknown"});
  return type;
}
const json::Type& json_type(json::TypeTag<DeviceRefusal>) {
  // These are the strings refusal_to_value puts under "refusal". A new refusal needs its string at
  // the same position as its enumerator.
  static const auto type = json::unit_enum<DeviceRefusal>(
      {"wire_locked", "device_locked", "open_in_editor", "not_found", "busy", "unreadable", "failed"});
  return type;
}

const json::Type& json_type(json::TypeTag<BatteryState>) {
  // The function-local static is built on the first call, with the language's thread-safe
  // initialisation, and shared by later calls. The function returns a reference to it, so it must
  // not become a plain local.
  static const json::RecordType type = json::record<BatteryState>("BatteryState")
                                           .field("percent", &BatteryState::percent)
                                           .field("voltage_mv", &BatteryState::voltage_mv)
                                           .field("charging", &BatteryState::charging);
  return type;
}

// Builds a text form with the same three names as the JSON record above. The two lists are
// independent, so a member added to one does not appear in the other by itself.
std::string BatteryState::diagnostic() const {
  return diag::Fields("BatteryState")
      .field("percent", diag::optional(percent))
      .field("voltage_mv", diag::optional(voltage_mv))
      .field("charging", diag::optional(charging))
      .finish();
}

const json::Type& json_type(json::TypeTag<DeviceTransport>) {
  // Inside this record the transport's kind is keyed "kind", while DeviceSnapshot uses "transport"
  // at its top level; "ble_slot" is spelled the same in both.
  static const json::RecordType type = json::record<DeviceTransport>("DeviceTransport")
                                           .field("kind", &DeviceTransport::kind)
                                           .field("ble_slot", &DeviceTransport::ble_slot);
  return type;
}

const json::Type& json_type(json::TypeTag<DeviceSnapshot>) {
  using S = DeviceSnapshot;
  // Each entry ties a key to a member pointer, so renaming the C++ member leaves the JSON alone,
  // while editing the string changes it. The put_ helpers below write several of the same keys
  // ("transports", "battery", "reachability", "timer_mode", "mode", "backlight", "drafting_live",
  // "account_match", "pairing"), so such a key has to change in both places.
  static const json::RecordType type = json::record<S>("DeviceSnapshot")
                                           .field("device_id", &S::device_id)
                                           .field("family", &S::family)
                                           .field("transport", &S::transport)
                                           .field("ble_slot", &S::ble_slot)
                                           .field("serial", &S::serial)
                                           .field("hardware_generation", &S::hardware_generation)
                                           .field("display_name", &S::display_name)
                                           .field("firmware_version", &S::firmware_version)
                                           .field("battery", &S::battery)
                                           .field("capabilities", &S::capabilities)
                                           .field("firmware_capabilities", &S::firmware_capabilities)
                                           .field("capability_names", &S::capability_names)
                                           .field("motor_firmware_version", &S::motor_firmware_version)
                                           .field("ble_mac", &S::ble_mac)
                                           .field("nrf_device_id", &S::nrf_device_id)
                                           .field("transports", &S::transports)
                                           .field("snapshot_ms", &S::snapshot_ms)
                                           .field("reachability", &S::reachability)
                                           .field("timer_running", &S::timer_running)
                                           .field("timer_mode", &S::timer_mode)
                                           .field("timer_base_seconds", &S::timer_base_seconds)
                                           .field("timer_captured_ms", &S::timer_captured_ms)
                                           .field("motor_busy", &S::motor_busy)
                                           .field("mode", &S::mode)
                                           .field("mount_path", &S::mount_path)
                                           .field("backlight", &S::backlight)
                                           .field("backlight_captured_ms", &S::backlight_captured_ms)
                                           .field("drafting_live", &S::drafting_live)
                                           .field("drafts_generation", &S::drafts_generation)
                                           .field("config_generation", &S::config_generation)
                                           .field("account_match", &S::account_match)
                                           .field("pairing", &S::pairing);
  return type;
}

// Output comes entirely from the record above: a struct member that is not listed there is left
// out without any error.
json::Value DeviceSnapshot::to_value() const { return json::to_value(*this); }

json::Value refusal_to_value(DeviceRefusal refusal, const std::optional<std::string>& detail) {
  json::Value out = json::Value::empty_object();
  out.set("refusal", json::to_value(refusal));
  // A missing detail is written as an empty string, so the key is set either way: busy without
  // detail gives {"refusal":"busy","detail":""}. A reader therefore cannot tell a missing detail
  // from an empty one.
  out.set("detail", detail.value_or(std::string()));
  return out;
}

const json::Type& json_type(json::TypeTag<DeviceConfigResult>) {
  // A record with a single field still describes an object, {"config": ...}, not the bare config,
  // so further keys can be added beside it without changing the outer shape. PairingStatus follows
  // the same pattern.
  static const json::RecordType type =
      json::record<DeviceConfigResult>("DeviceConfigResult").field("config", &DeviceConfigResult::config);
  return type;
}
json::Value DeviceConfigResult::to_value() const { return json::to_value(*this); }

const json::Type& json_type(json::TypeTag<PairingStatus>) {
  static const json::RecordType type =
      json::record<PairingStatus>("PairingStatus").field("status", &PairingStatus::status);
  return type;
}
json::Value PairingStatus::to_value() const { return json::to_value(*this); }

const json::Type& json_type(json::TypeTag<DrumColorsResult>) {
  using R = DrumColorsResult;
  static const json::RecordType type = json::record<R>("DrumColorsResult")
                                           .field("device_id", &R::device_id)
                                           .field("pomodoro_work", &R::pomodoro_work)
                                           .field("pomodoro_break", &R::pomodoro_break)
                                           .field("countdown", &R::countdown)
                                           .field("countup", &R::countup)
                                           .field("tallyglass", &R::tallyglass);
  return type;
}
json::Value DrumColorsResult::to_value() const { return json::to_value(*this); }

const json::Type& json_type(json::TypeTag<UsbDriveStatus>) {
  static const json::RecordType type = json::record<UsbDriveStatus>("UsbDriveStatus")
                                           .field("device_id", &UsbDriveStatus::device_id)
                                           .field("shown", &UsbDriveStatus::shown)
                                           .field("removal_failed", &UsbDriveStatus::removal_failed);
  return type;
}
json::Value UsbDriveStatus::to_value() const { return json::to_value(*this); }

// Nests the whole snapshot one level down, under "device". The helpers that follow set one key
// each, directly on the caller's object.
void put_device_field(json::Value& object, const DeviceSnapshot& snapshot) {
  object.set("device", json::to_value(snapshot));
}
// The caller chooses the key here and in put_transport_kind_field, so one object can hold several
// such values under different names. Helpers without a key parameter have theirs fixed.
void put_family_field(json::Value& object, std::string_view key, protocol::DeviceFamily family) {
  object.set(key, json::to_value(family));
}
void put_transport_kind_field(json::Value& object, std::string_view key, TransportKind kind) {
  object.set(key, json::to_value(kind));
}
void put_transports_field(json::Value& object, const std::vector<DeviceTransport>& transports) {
  object.set("transports", json::to_value(transports));
}
// set is called whether or not there is a battery; how an empty optional appears is left to
// json::to_value. The other helpers that take an optional work the same way.
void put_battery_field(json::Value& object, const std::optional<BatteryState>& battery) {
  object.set("battery", json::to_value(battery));
}
void put_reachability_field(json::Value& object, bool unreachable) {
  // The flag is turned into a Reachability first, so the member carries one of that enum's
  // strings, as a client expects from this key, and not a JSON boolean.
  object.set("reachability", json::to_value(reachability_from_flag(unreachable)));
}
void put_timer_mode_field(json::Value& object, std::optional<protocol::TimerMode> mode) {
  object.set("timer_mode", json::to_value(mode));
}
// The key is plain "mode", as in DeviceSnapshot; the timer's mode has the separate key
// "timer_mode", so both fit in one object.
void put_drafting_mode_field(json::Value& object, DraftingMode mode) { object.set("mode", json::to_value(mode)); }
void put_backlight_field(json::Value& object, const std::optional<DrumHsv>& backlight) {
  object.set("backlight", json::to_value(backlight));
}
void put_drafting_state_field(json::Value& object, const std::optional<DraftingLiveState>& s) {
  object.set("drafting_live", json::to_value(s));
}
void put_account_match_field(json::Value& object, AccountMatch match) {
  object.set("account_match", json::to_value(match));
}
// The bond goes out under "pairing", so that key carries BondStatus strings such as "stale-bond"
// here, not those of PairingState.
void put_bond_state_field(json::Value& object, std::optional<BondStatus> bond) {
  object.set("pairing", json::to_value(bond));
}
// "address_type" is not a key of DeviceSnapshot, so this helper is for objects of another shape.
void put_address_type_field(json::Value& object, std::optional<BleAddressType> type) {
  object.set("address_type", json::to_value(type));
}

}  // namespace scrivanta::api

namespace scrivanta::protocol {

// Defined in the protocol namespace because argument-dependent lookup on TypeTag<DeviceConfig>
// searches the namespace of DeviceConfig. An overload placed in scrivanta::api would not be found
// that way.
const json::Type& json_type(json::TypeTag<DeviceConfig>) {
  using C = DeviceConfig;
  static const json::RecordType type = json::record<C>("DeviceConfig")
                                           .field("active_keyboard_layout", &C::active_keyboard_layout)
                                           .field("keyboard_layouts", &C::keyboard_layouts)
                                           .field("font", &C::font)
                                           .field("timezone", &C::timezone)
                                           .field("sync_folder", &C::sync_folder)
                                           .field("lock_enabled", &C::lock_enabled)
                                           .field("lock_can_enable", &C::lock_can_enable)
                                           .field("plus_features", &C::plus_features)
                                           .field("stay_awake_connected", &C::stay_awake_connected)
                                           .field("timeout_connected_min", &C::timeout_connected_min)
                                           .field("timeout_disconnected_min", &C::timeout_disconnected_min)
                                           .field("power_policy_supported", &C::power_policy_supported)
                                           .field("refusal", &C::refusal);
  return type;
}

}  // namespace scrivanta::protocol
