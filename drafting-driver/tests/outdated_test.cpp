#include "scrivanta/drafting_driver/outdated.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

namespace scrivanta::drafting_driver::outdated {
namespace {

TEST(OutdatedUsb, ClassifiesTheTwoLegacyIdentitiesOnly) {
  struct Case {
    const char* name;
    std::uint16_t vendor;
    std::uint16_t product_id;
    std::optional<std::string_view> manufacturer;
    std::optional<std::string_view> product;
    std::optional<LegacyModel> model;
  };
  const std::vector<Case> cases = {
      {"Sarnetor, product padded, no manufacturer", 0x0525, 0xA4A5, std::nullopt, " Scrivanta ", LegacyModel::Sarnetor},
      {"Sarnetor with its manufacturer", 0x0525, 0xA4A5, "Kestrovia", "Scrivanta", LegacyModel::Sarnetor},
      {"manufacturer padded with tabs and a no-break space", 0x0525, 0xA4A5, "\tKestrovia\xC2\xA0", "Scrivanta",
       LegacyModel::Sarnetor},
      {"manufacturer in lower case", 0x0525, 0xA4A5, "kestrovia", "Scrivanta", std::nullopt},
      {"other manufacturer", 0x0525, 0xA4A5, "Someone", "Scrivanta", std::nullopt},
      {"product in other case", 0x0525, 0xA4A5, std::nullopt, "scrivanta", std::nullopt},
      {"Ostrel with its manufacturer", 0x303A, 0x4002, "Kestrovia", "Ostrel", LegacyModel::Ostrel},
      {"Ostrel without manufacturer", 0x303A, 0x4002, std::nullopt, "Ostrel", LegacyModel::Ostrel},
      {"Ostrel product one character longer", 0x303A, 0x4002, "Kestrovia", "Ostrel2", std::nullopt},
      {"Ostrel name on the other product id", 0x303A, 0x4003, std::nullopt, "Ostrel", std::nullopt},
      {"names swapped between the identities", 0x303A, 0x4002, std::nullopt, "Scrivanta", std::nullopt},
      {"Sarnetor name on the Ostrel vendor", 0x303A, 0xA4A5, std::nullopt, "Scrivanta", std::nullopt},
      {"manufacturer without product", 0x0525, 0xA4A5, "Kestrovia", std::nullopt, std::nullopt},
      {"no strings at all", 0x0525, 0xA4A5, std::nullopt, std::nullopt, std::nullopt},
      {"empty product", 0x0525, 0xA4A5, std::nullopt, "", std::nullopt},
      {"current drafting model", 0x39B6, 0x0013, "Kestrovia", "Scrivanta", std::nullopt},
      {"current drafting model named Ostrel", 0x39B6, 0x0031, "Kestrovia", "Ostrel", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_outdated_usb(c.vendor, c.product_id, c.manufacturer, c.product), c.model) << c.name;
  }
  EXPECT_EQ(static_cast<int>(LegacyModel::Ostrel), 0);
  EXPECT_EQ(static_cast<int>(LegacyModel::Sarnetor), 1);
}

}  // namespace
}  // namespace scrivanta::drafting_driver::outdated
