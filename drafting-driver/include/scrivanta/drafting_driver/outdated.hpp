#pragma once
// Drafting devices of two earlier models that still run outdated firmware show up on USB with
// that firmware's identity. The driver does not open them; the service lists them so the user can
// be told to update. This tells them apart by the USB identity alone.

#include <cstdint>
#include <optional>
#include <string_view>

namespace scrivanta::drafting_driver::outdated {

// The code is what the outdated-device list turns into its unit names.
enum class LegacyModel : std::uint8_t { Ostrel = 0, Sarnetor = 1 };

// Sarnetor for 0x0525:0xA4A5 with the product string "Scrivanta", Ostrel for 0x303A:0x4002 with
// "Ostrel"; a manufacturer string, when given, must be "Kestrovia" and then a product string is
// needed. Strings are compared exactly after trimming white space from both ends. Pure.
std::optional<LegacyModel> classify_outdated_usb(std::uint16_t vendor_id, std::uint16_t product_id,
                                                 std::optional<std::string_view> manufacturer,
                                                 std::optional<std::string_view> product);

}  // namespace scrivanta::drafting_driver::outdated
