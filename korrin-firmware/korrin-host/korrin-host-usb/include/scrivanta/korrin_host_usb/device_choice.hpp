#pragma once

// Which of the attached Korrin keyboards an open takes: the ones that match the requested serial
// (or all of them), the first in enumeration order winning.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "scrivanta/korrin_host_core/host_error.hpp"

namespace korrin::host {

// One attached device as enumeration saw it. `serial` is the serial number string as the device
// reports it, unchanged; a requested serial matches it when both are equal once cleaned to the
// serial alphabet the open reports (so "KB0042" and "KB 0042" both find a device saying "KB 0042").
struct UsbCandidate {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::optional<std::string> serial;
};

// The serial an open reports for the device and matches a requested serial against: the raw
// one cleaned to the safe alphabet and bound (none without a serial, or when nothing is left).
std::optional<std::string> reported_serial(const UsbCandidate& device);

struct DeviceChoice {
  std::size_t index = 0;             // into the enumerated list
  std::vector<std::string> ignored;  // the other matches: their serial, or "PID 0x0041"
};

// The chosen device, or "Korrin {} not found on USB" / "Korrin USB device not found (...)".
// Devices that are not Korrin identities are skipped.
std::expected<DeviceChoice, HostError> choose_korrin_device(std::span<const UsbCandidate> devices,
                                                            const std::optional<std::string>& serial);

// How the `ignored` log field shows the unused devices: ["KB-2", "PID 0x0041"].
std::string ignored_field(std::span<const std::string> ignored);

// "Korrin is in RECOVERY MODE (PID 0x0141): ..." for a device that exposes its recovery console.
std::string recovery_mode_message(std::uint16_t product_id);

}  // namespace korrin::host
