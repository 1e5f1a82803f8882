/*
 * Picks the interface and the bulk endpoint pair to talk over, and checks one endpoint before use;
 * both work on copied descriptor data and touch no device.
 */
#include "scrivanta/korrin_host_usb/vendor_interface.hpp"

namespace korrin::host {

std::optional<VendorBulkInterface> find_vendor_bulk_interface(std::span<const InterfaceInfo> interfaces) {
  for (std::size_t i = 0; i < interfaces.size(); ++i) {
    const InterfaceInfo& interface = interfaces[i];
    if (interface.interface_class != kVendorInterfaceClass) continue;
    // Fresh for each entry, so a pair never mixes two interfaces. A later bulk endpoint of the
    // same direction replaces an earlier one: 0x81 then 0x83 gives 0x83.
    std::optional<std::uint8_t> in;
    std::optional<std::uint8_t> out;
    for (const EndpointInfo& endpoint : interface.endpoints) {
      if (!endpoint.is_bulk()) continue;
      (endpoint.is_in() ? in : out) = endpoint.address;
    }
    if (in && out) return VendorBulkInterface{i, interface.number, *in, *out};
  }
  return std::nullopt;
}

std::optional<const char*> endpoint_open_problem(const InterfaceInfo& interface, std::uint8_t address,
                                                 EndpointDirection direction) {
  for (const EndpointInfo& endpoint : interface.endpoints) {
    if (endpoint.address != address) continue;
    // Direction is checked before type, so an endpoint wrong in both reports the direction.
    if (endpoint.is_in() != (direction == EndpointDirection::In)) return "incorrect endpoint direction";
    if (!endpoint.is_bulk()) return "incorrect endpoint type";
    return std::nullopt;
  }
  return "specified endpoint does not exist on this interface";
}

}  // namespace korrin::host
