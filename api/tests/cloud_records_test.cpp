#include "scrivanta/api/cloud_records.hpp"

#include <gtest/gtest.h>

#include "case_table.hpp"

namespace {

using namespace scrivanta::api;
using cases::Case;

std::string summaries(std::string_view text) {
  return cases::outcome(device_summaries_from_text(text), [](const std::vector<DeviceSummary>& list) {
    std::string out;
    for (const auto& d : list)
      out += "[" + d.id + "|" + d.family + "|" + d.serial + "|" + d.display_name + "|" + d.last_seen + "]";
    return out;
  });
}

TEST(DeviceSummary, ReadsTheDeviceListFromText) {
  const Case table[] = {
      {R"([{"id": "d1"}])", "ok [d1||||]"},
      {R"([{"id": "d1", "family": "korrin", "serial": "S", "display_name": "Desk", "last_seen": "t", "x": 1}])",
       "ok [d1|korrin|S|Desk|t]"},
      {R"([["d2"]])", "ok [d2||||]"},
      {R"([["d2", "wendal"]])", "ok [d2|wendal|||]"},
      {R"([])", "ok "},
      {R"([{"family": "korrin", "serial": "S", "display_name": "D", "last_seen": "t"}])",
       "err missing field `id` at line 1 column 75"},
      {R"([{"id": "d1", "family": null}])", "err invalid type: unit value, expected a string at line 1 column 28"},
      {R"([[]])", "err invalid length 0, expected struct DeviceSummary with 5 elements at line 1 column 3"},
      {R"([5])", "err invalid type: integer `5`, expected struct DeviceSummary at line 1 column 2"},
      {R"([{"id": "a", "id": "b"}])", "err duplicate field `id` at line 1 column 17"},
  };
  for (const auto& c : table) EXPECT_EQ(summaries(c.input), c.expected) << c.input;
  EXPECT_EQ(cases::text_message<std::vector<DeviceSummary>>(R"({"id": "d1"})"),
            "err invalid type: map, expected a sequence");
}

TEST(DeviceSummary, TheAnswerBodyHoldsTheListUnderDevices) {
  auto list = account_devices_from_body(R"({"next": null, "devices": [{"id": "d1"}, {"id": "d2"}]})");
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].id, "d2");
  auto empty = account_devices_from_body("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(account_devices_from_body(R"({"devices": [], "devices": []})").error().message(),
            "duplicate field `devices`");
}

std::string headers(std::string_view input) {
  return cases::outcome(headers_from_value(cases::parse(input)), [](const std::vector<ParcelonHttpHeader>& list) {
    std::string out;
    for (const auto& h : list) out += h.name + "=" + h.value + ";";
    return out;
  });
}

TEST(ParcelonHttpHeader, ReadsTheHeaderListFromAValue) {
  const Case table[] = {
      {R"([["Accept", "text/plain"]])", "ok Accept=text/plain;"},
      {R"([{"name": "Accept", "value": "text/plain", "x": 1}, ["X-A", ""]])", "ok Accept=text/plain;X-A=;"},
      {R"([])", "ok "},
      {R"([{"name": "Accept"}])", "err missing field `value`"},
      {R"([{}])", "err missing field `name`"},
      {R"([{"name": "Accept", "value": 5}])", "err invalid type: number, expected a string"},
      {R"([["Accept"]])", "err invalid length 1, expected struct ParcelonHttpHeader with 2 elements"},
      {R"([["a", "b", "c"]])", "err invalid length 3, expected fewer elements in array"},
      {R"([true])", "err invalid type: boolean `true`, expected struct ParcelonHttpHeader"},
      {R"({"name": "a"})", "err invalid type: map, expected a sequence"},
  };
  for (const auto& c : table) EXPECT_EQ(headers(c.input), c.expected) << c.input;
}

}  // namespace
