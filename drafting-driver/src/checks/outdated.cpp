#include "scrivanta/drafting_driver/outdated.hpp"

#include "scrivanta/protocol/utf8.hpp"

namespace scrivanta::drafting_driver::outdated {

namespace {

struct LegacyIdentity {
  std::uint16_t vendor_id;
  std::uint16_t product_id;
  std::string_view product;
  LegacyModel model;
};

constexpr LegacyIdentity kLegacyIdentities[] = {
    {0x0525, 0xA4A5, "Scrivanta", LegacyModel::Sarnetor},
    {0x303A, 0x4002, "Ostrel", LegacyModel::Ostrel},
};

constexpr std::string_view kLegacyManufacturer = "Kestrovia";

}  // namespace

std::optional<LegacyModel> classify_outdated_usb(std::uint16_t vendor_id, std::uint16_t product_id,
                                                 std::optional<std::string_view> manufacturer,
                                                 std::optional<std::string_view> product) {
  if (manufacturer && protocol::trim_unicode_white_space(*manufacturer) != kLegacyManufacturer) return std::nullopt;
  // A product string alone is enough to judge; a manufacturer string alone is not.
  if (!product) return std::nullopt;
  const auto trimmed = protocol::trim_unicode_white_space(*product);
  for (const auto& legacy : kLegacyIdentities) {
    if (vendor_id == legacy.vendor_id && product_id == legacy.product_id && trimmed == legacy.product) {
      return legacy.model;
    }
  }
  return std::nullopt;
}

}  // namespace scrivanta::drafting_driver::outdated
