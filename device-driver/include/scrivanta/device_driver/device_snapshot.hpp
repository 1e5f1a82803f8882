#pragma once
// What a device reports about itself (DeviceInfo) and the state of one registered device that
// the API shows (DeviceSnapshot).

#include "scrivanta/device_driver/device_family.hpp"
#include "scrivanta/protocol/drafting_records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace scrivanta::device_driver {

enum class Transport : std::uint8_t { Usb = 0, Ble = 1, Parcelon = 2 };
enum class Reachability : std::uint8_t { Connected = 0, Unreachable = 1 };
enum class DeviceMode : std::uint8_t { Writing = 0, MassStorage = 1, Unknown = 2 };
// The bond state a session reports; NotApplicable shows as a null `pairing`.
enum class PairingState : std::uint8_t { NotPaired = 0, Pairing = 1, Paired = 2, StaleBond = 3, NotApplicable = 4 };
enum class AccountMatch : std::uint8_t { Unknown = 0, Match = 1, Mismatch = 2 };

struct BatteryReading {
  std::optional<std::uint16_t> percent;
  std::optional<std::uint16_t> voltage_mv;
  std::optional<bool> charging;
  friend bool operator==(const BatteryReading&, const BatteryReading&) = default;
};

// The result of a session's `snapshot`: every field optional.
struct DeviceInfo {
  std::optional<std::string> serial;
  std::optional<std::string> firmware_version;
  std::optional<std::string> motor_firmware_version;
  std::optional<std::string> ble_mac;
  std::optional<std::string> nrf_device_id;
  BatteryReading battery;
  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

struct TransportEntry {
  Transport kind = Transport::Usb;
  std::optional<std::uint8_t> ble_slot;
  friend bool operator==(const TransportEntry&, const TransportEntry&) = default;
};

// A drafting device's live state, the record the driver and the local API share.
using DraftingLive = protocol::DraftingLive;

struct DeviceSnapshot {
  std::string device_id;
  DeviceFamily family = DeviceFamily::korrin;
  Transport transport = Transport::Usb;
  std::optional<std::uint8_t> ble_slot;
  std::optional<std::string> serial;
  std::optional<std::uint8_t> hardware_generation;
  std::string display_name;
  std::optional<std::string> firmware_version;
  std::optional<BatteryReading> battery;  // null when the device gave no reading at all
  std::vector<std::string> capabilities;
  std::vector<std::string> firmware_capabilities;
  std::vector<std::string> capability_names;
  std::optional<std::string> motor_firmware_version;
  std::optional<std::string> ble_mac;
  std::optional<std::string> nrf_device_id;
  std::vector<TransportEntry> transports;
  std::uint64_t snapshot_ms = 0;
  Reachability reachability = Reachability::Connected;
  bool timer_running = false;
  std::optional<protocol::TimerMode> timer_mode;
  std::uint32_t timer_base_seconds = 0;
  std::optional<std::uint64_t> timer_captured_ms;
  bool motor_busy = false;
  DeviceMode mode = DeviceMode::Writing;
  std::optional<std::string> mount_path;
  std::optional<std::uint8_t> backlight;
  std::optional<std::uint64_t> backlight_captured_ms;
  std::optional<DraftingLive> drafting_live;
  std::optional<std::uint32_t> drafts_generation;
  std::optional<std::uint32_t> config_generation;
  PairingState pairing = PairingState::NotApplicable;
  AccountMatch account_match = AccountMatch::Unknown;
  friend bool operator==(const DeviceSnapshot&, const DeviceSnapshot&) = default;
};

}  // namespace scrivanta::device_driver
