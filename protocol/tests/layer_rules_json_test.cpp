// The layer-rules document in JSON.
#include <gtest/gtest.h>

#include <string>

#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/protocol/keymap/layer_rules.hpp"

namespace scrivanta::protocol {
namespace {

template <class T>
std::string read_value(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return "bad fixture: " + v.error().text();
  auto r = json::from_value<T>(*v);
  return r ? "ok" : r.error().message();
}

using Reader = std::string (*)(std::string_view);
struct Row {
  Reader read;
  std::string input;
  std::string want;
};
#define ROW(T, input, want) \
  Row { &read_value<T>, input, want }

TEST(LayerRulesJson, ReadingTable) {
  const Row rows[] = {
      ROW(LayerRulesDocument, R"({"rules":[],"groups":[]})", "ok"),
      ROW(LayerRulesDocument, R"({"rules":[]})", "missing field `groups`"),
      ROW(LayerRulesDocument, R"({"groups":[]})", "missing field `rules`"),
      ROW(LayerRulesDocument, R"({"rules":null,"groups":[]})", "invalid type: unit value, expected a sequence"),
      ROW(LayerRulesDocument, R"([[]])", "invalid length 1, expected struct LayerRulesDocument with 2 elements"),
      ROW(LayerRulesDocument, R"([[],[],[]])", "invalid length 3, expected fewer elements in array"),
      ROW(LayerRulesDocument, R"(true)", "invalid type: boolean `true`, expected struct LayerRulesDocument"),
      ROW(LayerRule, R"({"selector":{"kind":"exact","value":"a"},"target_layer":255})", "ok"),
      ROW(LayerRule, R"({"selector":{"kind":"exact","value":"a"},"target_layer":256})", "invalid number"),
      ROW(LayerRule, R"({"selector":{"kind":"exact","value":"a"},"target_layer":null})",
          "invalid type: unit value, expected u8"),
      ROW(LayerRule, R"({"selector":{"kind":"exact","value":"a"}})", "missing field `target_layer`"),
      ROW(LayerRule, R"({"target_layer":1})", "missing field `selector`"),
      ROW(LayerRule, R"([["exact","a"]])", "invalid length 1, expected struct LayerRule with 2 elements"),
      ROW(LayerRule, R"("x")", R"(invalid type: string "x", expected struct LayerRule)"),
      ROW(AppGroup, R"({"name":"w"})", "missing field `members`"),
      ROW(AppGroup, R"({"members":[]})", "missing field `name`"),
      ROW(AppGroup, R"({"name":"w","members":[]})", "ok"),
      ROW(AppGroup, R"({"name":3,"members":[]})", "invalid type: number, expected a string"),
      ROW(AppGroup, R"({"name":"w","members":[null]})", "invalid type: unit value, expected a string"),
      ROW(AppGroup, R"(["w"])", "invalid length 1, expected struct AppGroup with 2 elements"),
      ROW(AppGroup, R"(["w",[],[]])", "invalid length 3, expected fewer elements in array"),
      ROW(AppGroup, R"(7)", "invalid type: number, expected struct AppGroup"),
      // Selectors: {"kind", "value"} in either order, or [tag, text].
      ROW(AppSelector, R"({"kind":"exact","value":"a"})", "ok"),
      ROW(AppSelector, R"({"value":"a","kind":"group"})", "ok"),
      ROW(AppSelector, R"({"kind":{"group":null},"value":"a"})", "ok"),
      ROW(AppSelector, R"({"kind":"exact","value":"a","comment":"mine"})", "ok"),
      ROW(AppSelector, R"({"kind":"Exact","value":"a"})", "unknown variant `Exact`, expected `exact` or `group`"),
      ROW(AppSelector, R"({"kind":"exact","value":5})", "invalid type: number, expected a string"),
      ROW(AppSelector, R"({"kind":"exact","value":null})", "invalid type: unit value, expected a string"),
      ROW(AppSelector, R"({"kind":"exact"})", "missing field `value`"),
      ROW(AppSelector, R"({"value":"a"})", "missing field `kind`"),
      ROW(AppSelector, R"({})", "missing field `kind`"),
      ROW(AppSelector, R"(["group","Default"])", "ok"),
      ROW(AppSelector, R"(["group"])", "invalid length 1, expected adjacently tagged enum AppSelector"),
      ROW(AppSelector, R"([])", "invalid length 0, expected adjacently tagged enum AppSelector"),
      ROW(AppSelector, R"(["group","a","b"])", "invalid length 3, expected fewer elements in array"),
      ROW(AppSelector, R"([1,"a"])", "invalid type: number, expected variant identifier"),
      ROW(AppSelector, R"(["app","a"])", "unknown variant `app`, expected `exact` or `group`"),
      ROW(AppSelector, R"(["exact",1])", "invalid type: number, expected a string"),
      ROW(AppSelector, R"("exact")", R"(invalid type: string "exact", expected adjacently tagged enum AppSelector)"),
  };
  for (const auto& r : rows) EXPECT_EQ(r.read(r.input), r.want) << r.input;

  // A repeated key can only be written in text.
  EXPECT_EQ(json::from_text<AppSelector>(R"({"kind":"exact","kind":"group","value":"a"})").error().message(),
            "duplicate field `kind`");
  EXPECT_EQ(json::from_text<LayerRule>(R"({"selector":["exact","a"],"target_layer":256})").error().text(),
            "invalid value: integer `256`, expected u8 at line 1 column 44");
}

TEST(LayerRulesJson, PairArrayAndObjectReadTheSame) {
  auto pair = json::from_value<AppSelector>(*json::parse(R"(["group","Default"])"));
  auto object = json::from_value<AppSelector>(*json::parse(R"({"kind":"group","value":"Default"})"));
  ASSERT_TRUE(pair && object);
  EXPECT_EQ(*pair, *object);
  EXPECT_EQ(*pair, AppSelector::group("Default"));
}

TEST(LayerRulesJson, WritingAndRoundTrip) {
  LayerRulesDocument doc;
  doc.rules.push_back({AppSelector::exact("org.gnome.TextEditor"), 2});
  EXPECT_EQ(doc.to_text(json::TextWriter::Style::compact),
            R"({"rules":[{"selector":{"kind":"exact","value":"org.gnome.TextEditor"},"target_layer":2}],"groups":[]})");
  doc.groups.push_back({"Empty", {}});
  doc.rules.push_back({AppSelector::group("Empty"), 255});
  EXPECT_EQ(
      json::to_text(doc.to_value()),
      R"({"groups":[{"members":[],"name":"Empty"}],"rules":[{"selector":{"kind":"exact","value":"org.gnome.TextEditor"},)"
      R"("target_layer":2},{"selector":{"kind":"group","value":"Empty"},"target_layer":255}]})");
  EXPECT_EQ(LayerRulesDocument{}.to_text(json::TextWriter::Style::pretty), "{\n  \"rules\": [],\n  \"groups\": []\n}");

  const LayerRulesDocument defaults = LayerRulesDocument::with_default_groups();
  for (const auto& d : {doc, defaults}) {
    auto from_text = LayerRulesDocument::from_text(d.to_text(json::TextWriter::Style::pretty));
    auto from_value = LayerRulesDocument::from_value(d.to_value());
    ASSERT_TRUE(from_text && from_value);
    EXPECT_EQ(*from_text, d);
    EXPECT_EQ(*from_value, d);
  }
}

}  // namespace
}  // namespace scrivanta::protocol
