#pragma once
// The records the keyboard family's drum operations take and answer. The device manager hands
// them between the API and the driver without looking inside.

#include <cstdint>
#include <string>
#include <variant>

#include "scrivanta/device_driver/device_events.hpp"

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

}  // namespace scrivanta::device_driver
