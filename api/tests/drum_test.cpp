/*
 * Checks how JSON becomes drum display commands, colours and requests, and which exact text comes
 * back when it is refused. Most inputs go through cases::parse to a JSON value and then to the
 * type's reader. The tables flatten the result to a string starting with "ok" or "err", so
 * accepted and refused inputs sit side by side as plain rows. The tests share no state, so rows
 * and tests can be moved or added on their own.
 */
#include "scrivanta/api/drum.hpp"

#include <gtest/gtest.h>

#include "case_table.hpp"

namespace {

using namespace scrivanta::api;
using cases::Case;

// Home carries no number, so it is the fall-through: whatever is neither Adopt nor SetValue shows
// as "Home". A further alternative in the variant needs its own branch here, or its rows would
// read as Home.
std::string describe(const DrumDisplayCommand& c) {
  if (auto* a = std::get_if<DrumDisplayCommand::Adopt>(&c.value)) return "Adopt " + std::to_string(a->value);
  if (auto* s = std::get_if<DrumDisplayCommand::SetValue>(&c.value)) return "SetValue " + std::to_string(s->value);
  return "Home";
}

std::string read_command(std::string_view input) {
  return cases::outcome(DrumDisplayCommand::from_value(cases::parse(input)), describe);
}

TEST(DrumDisplayCommand, ReadsEveryFormAndRefusesWithExactTexts) {
  // In the array form the lengths in the messages leave out the tag: ["home", 3] is reported as
  // length 1 and ["set-value"] as length 0. Home ignores a stray `value` in an object but refuses
  // an extra array element. The number must fit an unsigned 32-bit integer, so 4294967295 is read
  // while 4294967296, -1 and 12.5 are refused, the fraction with a different message.
  const Case table[] = {
      {R"({"kind": "home"})", "ok Home"},
      {R"({"kind": "home", "value": 3})", "ok Home"},
      {R"(["home"])", "ok Home"},
      {R"(["home", 3])", "err invalid length 1, expected 0 elements in sequence"},
      {R"({"kind": "set-value", "value": 12})", "ok SetValue 12"},
      {R"(["set-value", 12])", "ok SetValue 12"},
      {R"({"value": 12, "kind": "adopt"})", "ok Adopt 12"},
      {R"(["adopt", 4294967295])", "ok Adopt 4294967295"},
      {R"({"kind": "set-value"})", "err missing field `value`"},
      {R"(["set-value"])", "err invalid length 0, expected struct variant DrumDisplayCommand::SetValue with 1 element"},
      {R"(["adopt"])", "err invalid length 0, expected struct variant DrumDisplayCommand::Adopt with 1 element"},
      {R"(["set-value", 12, 13])", "err invalid length 2, expected 1 element in sequence"},
      {R"({"kind": "cancel"})", "err unknown variant `cancel`, expected one of `adopt`, `set-value`, `home`"},
      {R"({"kind": 2})", "err invalid type: number, expected variant identifier"},
      {R"({})", "err missing field `kind`"},
      {R"([])", "err missing field `kind`"},
      {R"("home")", "err invalid type: string \"home\", expected internally tagged enum DrumDisplayCommand"},
      {R"({"kind": "set-value", "value": 12.5})", "err invalid type: floating point `12.5`, expected u32"},
      {R"({"kind": "adopt", "value": 4294967296})", "err invalid value: integer `4294967296`, expected u32"},
      {R"({"kind": "adopt", "value": -1})", "err invalid value: integer `-1`, expected u32"},
  };
  for (const auto& c : table) EXPECT_EQ(read_command(c.input), c.expected) << c.input;
}

TEST(DrumDisplayCommand, RepeatedKeysInTextAreRefused) {
  // These go in as raw text because a repeat is a property of the text. The repeat is refused even
  // when both entries agree, as with the two equal `kind` entries below.
  EXPECT_EQ(cases::text_message<DrumDisplayCommand>(R"({"kind": "set-value", "value": 1, "value": 2})"),
            "err duplicate field `value`");
  EXPECT_EQ(cases::text_message<DrumDisplayCommand>(R"({"kind": "home", "kind": "home"})"),
            "err duplicate field `kind`");
  EXPECT_EQ(cases::text_message<DrumHsv>(R"({"h": 1, "h": 2, "s": 1, "v": 1})"), "err duplicate field `h`");
}

TEST(DrumDisplayCommand, TagAloneReadsItsVariant) {
  // The tag reader takes a bare string, which the full command reader refuses. Names match by
  // exact case, so "Home" is unknown although "home" is valid.
  EXPECT_EQ(drum_display_variant_from_value(cases::parse(R"("set-value")")).value(), DrumDisplayVariant::set_value);
  EXPECT_EQ(drum_display_variant_from_value(cases::parse("2")).error().text(),
            "invalid type: number, expected variant identifier");
  EXPECT_EQ(drum_display_variant_from_value(cases::parse(R"("Home")")).error().text(),
            "unknown variant `Home`, expected one of `adopt`, `set-value`, `home`");
}

TEST(DrumHsv, ReadsObjectAndArrayAndWritesAllThree) {
  // The hue may exceed 360, since 400 is read, but 65536 is refused; saturation 256 is refused
  // too. Unknown keys such as `x` are dropped. With several fields absent the first in h, s, v
  // order is named: {"h": 1} lacks two and reports `s`.
  const Case table[] = {
      {R"({"h": 200, "s": 255, "v": 128})", R"(ok {"h":200,"s":255,"v":128})"},
      {R"([200, 255, 128])", R"(ok {"h":200,"s":255,"v":128})"},
      {R"({"h": 400, "s": 0, "v": 0, "x": true})", R"(ok {"h":400,"s":0,"v":0})"},
      {R"({"h": 200, "s": 256, "v": 1})", "err invalid number"},
      {R"({"h": 65536, "s": 1, "v": 1})", "err invalid number"},
      {R"({"s": 1, "v": 1})", "err missing field `h`"},
      {R"({"h": 1})", "err missing field `s`"},
      {R"([200, 255])", "err invalid length 2, expected struct DrumHsv with 3 elements"},
      {R"("red")", "err invalid type: string \"red\", expected struct DrumHsv"},
  };
  for (const auto& c : table) EXPECT_EQ(cases::read_value<DrumHsv>(c.input), c.expected) << c.input;
}

TEST(DrumHsv, RoundTripsUnchanged) {
  // Uses 359 and 255 so that a hue cut down to one byte, or a saturation mixed up with the value,
  // would break the equality.
  const DrumHsv colour{359, 17, 255};
  EXPECT_EQ(DrumHsv::from_value(colour.to_value()).value(), colour);
}

TEST(DrumRequests, NameTheirRecordsAndReadTheirParts) {
  const Case table[] = {
      {R"("home")", "err invalid type: string \"home\", expected struct DrumDisplayRequest"},
      {R"({"device_id": "D1", "command": "home"})",
       "err invalid type: string \"home\", expected internally tagged enum DrumDisplayCommand"},
      {R"({"device_id": "D1", "command": {"kind": "home"}})", "ok"},
      {R"(["D1"])", "err invalid length 1, expected struct DrumDisplayRequest with 2 elements"},
  };
  for (const auto& c : table) {
    auto r = json::from_value<DrumDisplayRequest>(cases::parse(c.input));
    // A request that reads is reduced to a bare "ok", as these rows are about which record a
    // refusal names: the request itself, or the command nested in it.
    EXPECT_EQ(r ? std::string("ok") : "err " + r.error().text(), c.expected) << c.input;
  }
  auto set = json::from_value<DrumColorsSetRequest>(
      cases::parse(R"({"device_id": "D1", "state": "count-down", "color": [1, 2, 3]})"));
  // Stops the test here on a refusal, because the lines below dereference the result.
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_EQ(set->state, scrivanta::protocol::DrumColorSlot::count_down);
  EXPECT_EQ(set->color, (DrumHsv{1, 2, 3}));
  // The array is also too short, yet the message is about its first element: elements are read in
  // order, so the wrong type at position 0 is met before the missing second one. ["D1"] above gets
  // past that element and so reports its length.
  EXPECT_EQ(json::from_value<DrumColorsSetRequest>(cases::parse("[1]")).error().text(),
            "invalid type: number, expected a string");
}

}  // namespace
