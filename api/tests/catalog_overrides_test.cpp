#include "scrivanta/api/catalog_overrides.hpp"

#include <gtest/gtest.h>

#include "case_table.hpp"

namespace {

using namespace scrivanta::api;
using cases::Case;

std::string overrides(std::string_view input) {
  return cases::outcome(overrides_from_value(cases::parse(input)),
                        [](const CatalogOverrides& o) { return json::to_text(json::to_value(o)); });
}

TEST(CatalogOverrides, ReadsTheMapAsItStands) {
  const Case table[] = {
      {R"({})", "ok {}"},
      {R"({"com.b": {"save": "ctrl+s"}, "com.a": {}})", R"(ok {"com.a":{},"com.b":{"save":"ctrl+s"}})"},
      {R"({"com.a": {"z": "", "a": "NoSuchKey+"}})", R"(ok {"com.a":{"a":"NoSuchKey+","z":""}})"},
      {R"([])", "err invalid type: sequence, expected a map"},
      {R"("x")", "err invalid type: string \"x\", expected a map"},
      {R"({"com.a": ["ctrl+s"]})", "err invalid type: sequence, expected a map"},
      {R"({"com.a": {"save": 5}})", "err invalid type: number, expected a string"},
      {R"({"com.a": {"save": null}})", "err invalid type: unit value, expected a string"},
      {R"({"com.a": {"save": {}}})", "err invalid type: map, expected a string"},
  };
  for (const auto& c : table) EXPECT_EQ(overrides(c.input), c.expected) << c.input;
}

TEST(OverrideFile, ReadsTheDocumentAndReportsTheAccountsErrors) {
  auto file = json::from_value<OverrideFile>(cases::parse(
      R"({"schema_version": 2, "overrides": {"com.a": {"save": "cmd+s"}}, "hidden_apps": ["x"], "other": 1})"));
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(file->schema_version, 2u);
  EXPECT_EQ(file->overrides.at("com.a").at("save"), "cmd+s");
  EXPECT_EQ(file->hidden_apps, std::vector<std::string>{"x"});
  auto empty = json::from_value<OverrideFile>(cases::parse("{}"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->overrides.empty());
  EXPECT_EQ(json::from_value<OverrideFile>(cases::parse("7")).error().text(),
            "invalid type: number, expected struct OverrideFile");
  EXPECT_EQ(adopt_catalog_overrides_value(cases::parse(R"({"overrides": {"com.a": 1}})")).error(),
            "app catalog overrides from the account: invalid type: number, expected a map");
  EXPECT_EQ(cases::text_message<OverrideFile>(R"({"overrides": {}, "overrides": {}})"),
            "err duplicate field `overrides`");
}

}  // namespace
