#pragma once

// The keyboard's command interface inside a USB configuration: the first vendor-class interface
// that has both a bulk IN and a bulk OUT endpoint.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace korrin::host {

inline constexpr std::uint8_t kVendorInterfaceClass = 0xFF;

struct EndpointInfo {
  std::uint8_t address = 0;     // bEndpointAddress; bit 7 set = IN
  std::uint8_t attributes = 0;  // bmAttributes; bits 0-1 = transfer type (2 = bulk)
  std::uint16_t max_packet_size = 0;

  bool is_bulk() const { return (attributes & 0x03) == 0x02; }
  bool is_in() const { return (address & 0x80) != 0; }
};

// One interface descriptor (one alternate setting) of a configuration, in descriptor order.
struct InterfaceInfo {
  std::uint8_t number = 0;
  std::uint8_t alternate = 0;
  std::uint8_t interface_class = 0;
  std::vector<EndpointInfo> endpoints;
};

struct VendorBulkInterface {
  std::size_t index = 0;  // position of the interface descriptor in the walk
  std::uint8_t number = 0;
  std::uint8_t in_address = 0;
  std::uint8_t out_address = 0;
  friend bool operator==(const VendorBulkInterface&, const VendorBulkInterface&) = default;
};

// Within each vendor-class interface a later bulk endpoint of one direction replaces an earlier
// one; the first interface that ends with both directions is chosen.
std::optional<VendorBulkInterface> find_vendor_bulk_interface(std::span<const InterfaceInfo> interfaces);

// Why an endpoint cannot be opened on an interface: "specified endpoint does not exist on this
// interface", "incorrect endpoint direction", "incorrect endpoint type"; none when it can.
enum class EndpointDirection : std::uint8_t { Out, In };
std::optional<const char*> endpoint_open_problem(const InterfaceInfo& interface, std::uint8_t address,
                                                 EndpointDirection direction);

}  // namespace korrin::host
