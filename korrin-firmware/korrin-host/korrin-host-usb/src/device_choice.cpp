/*
 * Filters an enumerated device list down to the Korrin keyboards that match a request, takes the
 * first, and words the texts that go with the result. It works on plain descriptor values and
 * opens nothing. The choice is an index into the caller's list, so that list must keep its order
 * until the index is used. Serials are compared cleaned, but messages and the ignored list carry
 * them raw.
 */
#include "scrivanta/korrin_host_usb/device_choice.hpp"

#include <fmt/format.h>

#include "scrivanta/korrin_host_core/serial_id.hpp"
#include "scrivanta/korrin_host_core/typed_errors.hpp"
#include "scrivanta/korrin_host_usb/usb_identity.hpp"

namespace korrin::host {

std::optional<std::string> reported_serial(const UsbCandidate& device) {
  if (!device.serial) return std::nullopt;
  return sanitize_serial(*device.serial);
}

std::expected<DeviceChoice, HostError> choose_korrin_device(std::span<const UsbCandidate> devices,
                                                            const std::optional<std::string>& serial) {
  // The open reports the cleaned serial, so a caller asks again by that form (or by the raw one
  // it read elsewhere): both sides are compared cleaned. A request that cleans to nothing matches
  // no device.
  std::optional<std::string> wanted;
  if (serial) wanted = sanitize_serial(*serial);
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const UsbCandidate& device = devices[i];
    // Recovery mode does not exclude a device: 0x0141 minus 0x0041 is 0x0100, the one bit the
    // identity mask ignores.
    if (!is_korrin_identity(device.vendor_id, device.product_id)) continue;
    // Without the check on wanted, a request such as ".." would clean to nullopt and compare equal
    // to a keyboard that has no serial.
    if (serial && (!wanted || reported_serial(device) != wanted)) continue;
    kept.push_back(i);
  }
  if (kept.empty()) {
    if (serial) return std::unexpected(HostError(Message{fmt::format("Korrin {} not found on USB", *serial)}));
    return std::unexpected(
        HostError(Message{fmt::format("Korrin USB device not found (looking for VID={:#06x}, PID={:#06x} or {:#06x})",
                                      kKorrinVendorId, kKorrinProductId, kKorrinRecoveryProductId)}));
  }
  DeviceChoice choice{kept.front(), {}};
  for (std::size_t k = 1; k < kept.size(); ++k) {
    const UsbCandidate& device = devices[kept[k]];
    // The width of 6 counts the 0x prefix, so product id 0x41 prints as 0x0041.
    choice.ignored.push_back(device.serial ? *device.serial : fmt::format("PID {:#06x}", device.product_id));
  }
  return choice;
}

std::string ignored_field(std::span<const std::string> ignored) {
  std::string out = "[";
  for (std::size_t i = 0; i < ignored.size(); ++i) {
    if (i != 0) out += ", ";
    out += debug_quoted(ignored[i]);
  }
  out += "]";
  return out;
}

std::string recovery_mode_message(std::uint16_t product_id) {
  return fmt::format(
             "Korrin is in RECOVERY MODE (PID {:#06x}): it exposes a CDC-ACM recovery console, not the normal "
             "command interface. Re-flash via the recovery serial console",
             product_id) +
         " (see the Korrin firmware recovery notes)" + " or power-cycle back to normal firmware, then retry.";
}

}  // namespace korrin::host
