#pragma once

// The fixed answers of every keyboard session, over USB or Bluetooth LE: no hardware generation,
// no host-side pairing bond, no drafting-class surface. The keyboard driver derives its sessions
// from this; the answers are final so no keyboard session can report otherwise.

#include <cstdint>
#include <memory>
#include <optional>

#include "scrivanta/device_driver/session.hpp"

namespace scrivanta::korrin_driver {

// The pairing states a session reports (the device snapshot shows the number).
enum class BondStatus : std::uint8_t { NotPaired = 0, Paired = 2, StaleBond = 3, NotApplicable = 4 };

// Every keyboard session, over USB or Bluetooth LE: no hardware generation, no host-side bond, no
// drafting-class surface.
inline constexpr std::optional<std::uint8_t> keyboard_hardware_generation() { return std::nullopt; }
inline constexpr BondStatus keyboard_bond_status() { return BondStatus::NotApplicable; }

// The session interface's number for a bond status.
constexpr scrivanta::device_driver::PairingState to_pairing_state(BondStatus status) {
  return static_cast<scrivanta::device_driver::PairingState>(static_cast<std::uint8_t>(status));
}

class KeyboardSessionBase : public virtual scrivanta::device_driver::DeviceSession {
 public:
  std::optional<std::uint8_t> hardware_generation() const final { return keyboard_hardware_generation(); }
  scrivanta::device_driver::PairingState bond_status() const final { return to_pairing_state(keyboard_bond_status()); }
  std::shared_ptr<scrivanta::device_driver::DraftingClassSurface> as_drafting_class() final { return nullptr; }
};

}  // namespace scrivanta::korrin_driver
