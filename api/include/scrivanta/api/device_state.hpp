#pragma once
// How the local API reports devices: the full state of one attached device (DeviceSnapshot:
// devices.list and the device events), a drafting device's refusal, its configuration, the
// pairing ceremony, the drum colours, the USB drive's visibility and the Bluetooth address type.
//
// Every record is written as a JSON value, so its members reach the wire in byte order of their
// keys whatever the declared order; no member is ever left out (an absent optional is null).
//
//   json::Value v = json::to_value(snapshot);          // all 32 members
//   put_device_field(event, snapshot);                 // event["device"] = ...
//   refusal_to_value(DeviceRefusal::busy, {})          // {"detail":"","refusal":"busy"}

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scrivanta/api/drum.hpp"
#include "scrivanta/protocol/drafting_records.hpp"
#include "scrivanta/protocol/enums.hpp"
#include "scrivanta/protocol/json/type.hpp"

namespace scrivanta::api {

enum class TransportKind : std::uint8_t { usb, ble, parcelon };
const json::Type& json_type(json::TypeTag<TransportKind>);

enum class Reachability : std::uint8_t { connected, unreachable };
const json::Type& json_type(json::TypeTag<Reachability>);
// The record keeps a flag: set is "unreachable".
inline Reachability reachability_from_flag(bool unreachable) {
  return unreachable ? Reachability::unreachable : Reachability::connected;
}

enum class DraftingMode : std::uint8_t { writing, mass_storage, unknown };
const json::Type& json_type(json::TypeTag<DraftingMode>);

enum class AccountMatch : std::uint8_t { unknown, match, mismatch };
const json::Type& json_type(json::TypeTag<AccountMatch>);

// The Bluetooth bond state; "not applicable" is an absent value, written as null.
enum class BondStatus : std::uint8_t { not_paired, pairing, paired, stale_bond };
const json::Type& json_type(json::TypeTag<BondStatus>);

enum class BleAddressType : std::uint8_t { public_address, random_static };
const json::Type& json_type(json::TypeTag<BleAddressType>);

enum class PairingState : std::uint8_t { idle, pending, confirmed, refused, timed_out, busy, unknown };
const json::Type& json_type(json::TypeTag<PairingState>);

// Why a drafting device refused a request.
enum class DeviceRefusal : std::uint8_t {
  wire_locked,
  device_locked,
  open_in_editor,
  not_found,
  busy,
  unreadable,
  failed
};
const json::Type& json_type(json::TypeTag<DeviceRefusal>);

struct BatteryState {
  std::optional<std::uint16_t> percent;
  std::optional<std::uint16_t> voltage_mv;
  std::optional<bool> charging;

  // BatteryState { percent: Some(80), voltage_mv: Some(3900), charging: Some(true) }
  std::string diagnostic() const;
  bool operator==(const BatteryState&) const = default;
};
const json::Type& json_type(json::TypeTag<BatteryState>);

struct DeviceTransport {
  TransportKind kind = TransportKind::usb;
  std::optional<std::uint8_t> ble_slot;
  bool operator==(const DeviceTransport&) const = default;
};
const json::Type& json_type(json::TypeTag<DeviceTransport>);

// A drafting device's live state: the driver's record, with its JSON form beside it.
using DraftingLiveState = protocol::DraftingLive;

struct DeviceSnapshot {
  std::string device_id;
  protocol::DeviceFamily family = protocol::DeviceFamily::korrin;
  TransportKind transport = TransportKind::usb;
  std::optional<std::uint8_t> ble_slot;
  std::optional<std::string> serial;
  std::optional<std::uint8_t> hardware_generation;
  std::string display_name;
  std::optional<std::string> firmware_version;
  std::optional<BatteryState> battery;  // none: the device reports no battery
  std::vector<std::string> capabilities;
  std::vector<std::string> firmware_capabilities;
  std::vector<std::string> capability_names;
  std::optional<std::string> motor_firmware_version;
  std::optional<std::string> ble_mac;
  std::optional<std::string> nrf_device_id;
  std::vector<DeviceTransport> transports;
  double snapshot_ms = 0;  // a non-finite value is written as null
  Reachability reachability = Reachability::connected;
  bool timer_running = false;
  std::optional<protocol::TimerMode> timer_mode;
  std::uint32_t timer_base_seconds = 0;
  double timer_captured_ms = 0;
  bool motor_busy = false;
  DraftingMode mode = DraftingMode::writing;
  std::optional<std::string> mount_path;
  std::optional<DrumHsv> backlight;
  double backlight_captured_ms = 0;
  std::optional<DraftingLiveState> drafting_live;
  std::optional<std::uint32_t> drafts_generation;
  std::optional<std::uint32_t> config_generation;
  AccountMatch account_match = AccountMatch::unknown;
  std::optional<BondStatus> pairing;  // none: not applicable

  json::Value to_value() const;
  bool operator==(const DeviceSnapshot&) const = default;
};
const json::Type& json_type(json::TypeTag<DeviceSnapshot>);

// {"refusal": <kind>, "detail": <text>}: the data of the -32031 error; no detail gives "".
json::Value refusal_to_value(DeviceRefusal refusal, const std::optional<std::string>& detail);

// The configuration record is shared with the drafting driver; this layer gives its JSON form.
using DeviceConfig = protocol::DeviceConfig;

// device.config.get: {"config": {...}}.
struct DeviceConfigResult {
  DeviceConfig config;
  json::Value to_value() const;
};
const json::Type& json_type(json::TypeTag<DeviceConfigResult>);

// device.pair.*: {"status": <state>}.
struct PairingStatus {
  PairingState status = PairingState::idle;
  json::Value to_value() const;
};
const json::Type& json_type(json::TypeTag<PairingStatus>);

// device.drumColors.get. The keys say "countdown" and "countup", unlike DrumColorSlot's names.
struct DrumColorsResult {
  std::string device_id;
  DrumHsv pomodoro_work;
  DrumHsv pomodoro_break;
  DrumHsv countdown;
  DrumHsv countup;
  DrumHsv tallyglass;
  json::Value to_value() const;
};
const json::Type& json_type(json::TypeTag<DrumColorsResult>);

// device.usbDrive.get and its events.
struct UsbDriveStatus {
  std::string device_id;
  bool shown = false;
  bool removal_failed = false;
  json::Value to_value() const;
};
const json::Type& json_type(json::TypeTag<UsbDriveStatus>);

// Field writers: each sets one member of an object under construction, replacing an earlier
// value under the same key.
void put_device_field(json::Value& object, const DeviceSnapshot& snapshot);  // "device"
void put_family_field(json::Value& object, std::string_view key, protocol::DeviceFamily family);
void put_transport_kind_field(json::Value& object, std::string_view key, TransportKind kind);
void put_transports_field(json::Value& object, const std::vector<DeviceTransport>& transports);  // "transports"
void put_battery_field(json::Value& object, const std::optional<BatteryState>& battery);         // "battery"
void put_reachability_field(json::Value& object, bool unreachable);                              // "reachability"
void put_timer_mode_field(json::Value& object, std::optional<protocol::TimerMode> mode);         // "timer_mode"
void put_drafting_mode_field(json::Value& object, DraftingMode mode);                            // "mode"
void put_backlight_field(json::Value& object, const std::optional<DrumHsv>& backlight);          // "backlight"
void put_drafting_state_field(json::Value& object, const std::optional<DraftingLiveState>& s);   // "drafting_live"
void put_account_match_field(json::Value& object, AccountMatch match);                           // "account_match"
void put_bond_state_field(json::Value& object, std::optional<BondStatus> bond);                  // "pairing"
void put_address_type_field(json::Value& object, std::optional<BleAddressType> type);            // "address_type"

}  // namespace scrivanta::api

namespace scrivanta::protocol {

// The JSON form of the drafting configuration ("refusal" written as null when absent), beside the
// record for argument-dependent lookup.
const json::Type& json_type(json::TypeTag<DeviceConfig>);

}  // namespace scrivanta::protocol
