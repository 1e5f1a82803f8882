/*
 * Checks that device settings can be read as an object or as an array and are written back with a
 * fixed set of members. The two backlight_ members are required, while the two kbd_ ones may be
 * absent and then come out as null, so an answer has all four keys whatever form the input had.
 * The request records for get and set are read with the same rules, with the settings nested
 * inside the set request.
 */
#include "scrivanta/api/device_settings.hpp"

#include <gtest/gtest.h>

#include "case_table.hpp"

namespace {

using namespace scrivanta::api;
using cases::Case;

TEST(DeviceSettings, ReadsBothFormsAndAnswersWithAllFourMembers) {
  // Read, then written back as the answer of device.settings.get / .set.
  auto answer = [](std::string_view input) {
    return cases::outcome(device_settings_from_value(cases::parse(input)),
                          [](const DeviceSettings& s) { return json::to_text(DeviceSettingsResult{s}.to_value()); });
  };
  // Arrays of two to four elements are accepted and missing places at the end become null: [true,
  // 40] gives the same answer as the object form. One element is too few, yet the message names
  // the full count of 4, not the minimum of 2. Brightness must be a whole, non-negative number,
  // and 1 does not pass for true.
  const Case table[] = {
      {R"({"backlight_enabled": true, "backlight_brightness": 40})",
       R"(ok {"settings":{"backlight_brightness":40,"backlight_enabled":true,"kbd_backlight_brightness":null,"kbd_backlight_enabled":null}})"},
      {R"({"backlight_enabled": true, "backlight_brightness": 40, "kbd_backlight_enabled": null, "other": 1})",
       R"(ok {"settings":{"backlight_brightness":40,"backlight_enabled":true,"kbd_backlight_brightness":null,"kbd_backlight_enabled":null}})"},
      {R"([true, 40])",
       R"(ok {"settings":{"backlight_brightness":40,"backlight_enabled":true,"kbd_backlight_brightness":null,"kbd_backlight_enabled":null}})"},
      {R"([false, 0, true, 9])",
       R"(ok {"settings":{"backlight_brightness":0,"backlight_enabled":false,"kbd_backlight_brightness":9,"kbd_backlight_enabled":true}})"},
      {R"([false, 0, null])",
       R"(ok {"settings":{"backlight_brightness":0,"backlight_enabled":false,"kbd_backlight_brightness":null,"kbd_backlight_enabled":null}})"},
      {R"({"backlight_enabled": true})", "err missing field `backlight_brightness`"},
      {R"({})", "err missing field `backlight_enabled`"},
      {R"([true])", "err invalid length 1, expected struct DeviceSettings with 4 elements"},
      {R"([true, 1, true, 1, 5])", "err invalid length 5, expected fewer elements in array"},
      {R"({"backlight_enabled": true, "backlight_brightness": -1})", "err invalid number"},
      {R"({"backlight_enabled": true, "backlight_brightness": 2.5})", "err invalid number"},
      {R"({"backlight_enabled": 1, "backlight_brightness": 2})", "err invalid type: number, expected a boolean"},
      {R"("on")", "err invalid type: string \"on\", expected struct DeviceSettings"},
  };
  for (const auto& c : table) EXPECT_EQ(answer(c.input), c.expected) << c.input;
  // The first member is given twice, which is an error even though both values agree.
  EXPECT_EQ(cases::text_message<DeviceSettings>(
                R"({"backlight_enabled": true, "backlight_enabled": true, "backlight_brightness": 1})"),
            "err duplicate field `backlight_enabled`");
}

TEST(DeviceSettings, RequestsNameTheirRecords) {
  auto get = json::from_value<DeviceSettingsGetRequest>(cases::parse(R"(["S1"])"));
  ASSERT_TRUE(get);
  EXPECT_EQ(get->device_id, "S1");
  EXPECT_EQ(json::from_value<DeviceSettingsGetRequest>(cases::parse("[]")).error().text(),
            "invalid length 0, expected struct DeviceSettingsGetRequest with 1 element");
  // The forms may be mixed: the outer request is an object, its settings an array, and the unknown
  // member "more" is skipped.
  auto set = json::from_value<DeviceSettingsSetRequest>(
      cases::parse(R"({"device_id": "S1", "settings": [true, 3], "more": 1})"));
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_EQ(set->settings.backlight_brightness, 3u);
  // Unlike the kbd_ members, settings has no default, so an array with only the device id fails.
  EXPECT_EQ(json::from_value<DeviceSettingsSetRequest>(cases::parse(R"(["S1"])")).error().text(),
            "invalid length 1, expected struct DeviceSettingsSetRequest with 2 elements");
}

}  // namespace
