#pragma once
// The records the keyboard family's drum operations take and answer. The device manager hands
// them between the API and the driver without looking inside.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "scrivanta/device_driver/device_events.hpp"
#include "scrivanta/protocol/enums.hpp"

namespace scrivanta::device_driver {

// A drum colour: hue, saturation and value.
struct DrumHsv {
  std::uint16_t h = 0;
  std::uint8_t s = 0;
  std::uint8_t v = 0;
  friend bool operator==(const DrumHsv&, const DrumHsv&) = default;
};

// What a drum display should show: adopt a value as the current one, move to a value, or home.
struct DrumAdopt {
  std::uint32_t value = 0;
  friend bool operator==(const DrumAdopt&, const DrumAdopt&) = default;
};
struct DrumSetValue {
  std::uint32_t value = 0;
  friend bool operator==(const DrumSetValue&, const DrumSetValue&) = default;
};
struct DrumHome {
  friend bool operator==(const DrumHome&, const DrumHome&) = default;
};
using DrumDisplayCommand = std::variant<DrumAdopt, DrumSetValue, DrumHome>;

// How a display ended: "ok", "not-adopted" or "stalled", and the value the drum shows.
enum class DrumDisplayStatus : std::uint8_t { ok = 0, not_adopted = 1, stalled = 2 };
struct DrumDisplayOutcome {
  DrumDisplayStatus status = DrumDisplayStatus::ok;
  std::uint32_t displaying = 0;
  friend bool operator==(const DrumDisplayOutcome&, const DrumDisplayOutcome&) = default;
};

struct DrumJogOutcome {
  std::uint32_t achieved_ticks = 0;
  bool stalled = false;
  friend bool operator==(const DrumJogOutcome&, const DrumJogOutcome&) = default;
};

// The drum's magnetic position sensor as the motor reads it.
struct MagneticEncoderReading {
  std::uint8_t sector = 0;
  std::uint16_t x_raw = 0;
  std::uint16_t y_raw = 0;
  std::uint16_t z_raw = 0;
  friend bool operator==(const MagneticEncoderReading&, const MagneticEncoderReading&) = default;
};

// A key switch closing or opening, at its place in the keyboard's matrix.
struct KeyMatrixEvent {
  std::uint8_t row = 0;
  std::uint8_t col = 0;
  bool pressed = false;
  friend bool operator==(const KeyMatrixEvent&, const KeyMatrixEvent&) = default;
};

// What a keyboard's vendor signal asks the host to do: a writer action by its id, the host-kept
// action chain of a matrix cell (also in its older four-slot form), or an aux button the keyboard
// reports as an action, with the byte that followed it.
struct WriterAction {
  std::string action;
  friend bool operator==(const WriterAction&, const WriterAction&) = default;
};
struct PlexoChain {
  std::uint8_t row = 0;
  std::uint8_t col = 0;
  friend bool operator==(const PlexoChain&, const PlexoChain&) = default;
};
struct LegacyPlexoChain {
  std::uint8_t index = 0;
  std::uint8_t row = 0;
  std::uint8_t col = 0;
  friend bool operator==(const LegacyPlexoChain&, const LegacyPlexoChain&) = default;
};
struct AuxAction {
  AuxButtonEvent event;
  std::uint8_t extra = 0;
  friend bool operator==(const AuxAction&, const AuxAction&) = default;
};
using VendorSignalEvent = std::variant<WriterAction, PlexoChain, LegacyPlexoChain, AuxAction>;

// The drum timer as the keyboard reports it.
struct KeyboardTimerState {
  protocol::TimerMode mode = protocol::TimerMode::pomodoro_work;
  bool running = false;
  std::uint32_t total_seconds = 0;
  bool counts_down = false;
  std::uint16_t target_minutes = 0;
  std::uint16_t work_minutes = 0;
  std::uint16_t break_minutes = 0;
  std::uint16_t countdown_minutes = 0;
  friend bool operator==(const KeyboardTimerState&, const KeyboardTimerState&) = default;
};

// Flash wear and uptime counters.
struct StorageStats {
  std::uint32_t device_storage_erases = 0;
  std::uint32_t bootloader_state_erases = 0;
  std::uint32_t uptime_seconds = 0;
  friend bool operator==(const StorageStats&, const StorageStats&) = default;
};

// Seconds of idleness before the keyboard dims and before it sleeps.
struct PowerConfig {
  std::uint16_t dim_secs = 0;
  std::uint16_t sleep_secs = 0;
  friend bool operator==(const PowerConfig&, const PowerConfig&) = default;
};

// The drum colours of the timer modes and the word count, with the device they came from.
struct DrumColors {
  std::optional<std::string> device_id;
  DrumHsv pomodoro_work, pomodoro_break, countdown, countup, tallyglass;
  friend bool operator==(const DrumColors&, const DrumColors&) = default;
};

// The USB power-delivery contract.
struct UsbPdStatus {
  bool contract_exists = false;
  bool connected = false;
  std::uint32_t vbus_mv = 0;
  std::uint32_t pdo_voltage_mv = 0;
  std::uint32_t pdo_max_current_ma = 0;
  std::uint32_t operating_current_ma = 0;
  friend bool operator==(const UsbPdStatus&, const UsbPdStatus&) = default;
};

// The state of a keyboard's Bluetooth radio, per host slot.
struct RadioSlotReport {
  bool connected = false;
  std::optional<std::int8_t> rssi_dbm;
  friend bool operator==(const RadioSlotReport&, const RadioSlotReport&) = default;
};
enum class AddressType : std::uint8_t { Public, RandomStatic, Other };
struct RadioStatusReport {
  std::array<RadioSlotReport, 3> slots{};
  std::optional<std::uint8_t> advertising;
  std::int8_t tx_power_dbm = 0;
  std::string address;  // "AA:BB:CC:DD:EE:FF"
  AddressType address_type = AddressType::Public;
  friend bool operator==(const RadioStatusReport&, const RadioStatusReport&) = default;
};

// One host slot's Bluetooth bond as the keyboard reports it.
struct BleBondSlot {
  bool bonded = false;
  bool connected = false;
  bool likely_forgotten = false;
  std::optional<std::string> peer_addr;  // "C3:5A:00:1F:9E:42"; absent when not bonded
  friend bool operator==(const BleBondSlot&, const BleBondSlot&) = default;
};

}  // namespace scrivanta::device_driver
