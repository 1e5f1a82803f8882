// Keystrokes, modifiers, key positions and keycap profiles in JSON.
#include <gtest/gtest.h>

#include <string>

#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/protocol/keymap/key_name.hpp"
#include "scrivanta/protocol/keymap/keycap_profile.hpp"
#include "scrivanta/protocol/keymap/keystroke.hpp"

namespace scrivanta::protocol {
namespace {

std::string from_value(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return "bad fixture";
  auto r = Keystroke::from_value(*v);
  return r ? "ok" : r.error().message();
}
std::string from_content(std::string_view text) {
  auto c = json::buffer_text(text);
  if (!c) return "bad fixture";
  auto r = Keystroke::from_content(*c);
  return r ? "ok" : r.error().message();
}
std::string from_text(std::string_view text) {
  auto r = json::from_text<Keystroke>(text);
  return r ? "ok" : r.error().message();
}

TEST(KeystrokeJson, ReadingTable) {
  struct Row {
    std::string input, value, content, text;
  };
  auto same = [](std::string input, std::string all) { return Row{input, all, all, all}; };
  const Row rows[] = {
      same(R"({"modifiers":["ctrl"],"key":"a"})", "ok"),
      same(R"({"key":"a","modifiers":[],"comment":"x"})", "ok"),
      same(R"({"key":"a"})", "missing field `modifiers`"),
      same(R"({"modifiers":[]})", "missing field `key`"),
      same(R"({})", "missing field `modifiers`"),
      {R"({"key":"a","key":"b","modifiers":[]})", "ok", "duplicate field `key`", "duplicate field `key`"},
      {R"({"modifiers":[],"modifiers":[],"key":"a"})", "ok", "duplicate field `modifiers`",
       "duplicate field `modifiers`"},
      same(R"([["ctrl"]])", "invalid length 1, expected struct Keystroke with 2 elements"),
      same(R"([])", "invalid length 0, expected struct Keystroke with 2 elements"),
      same(R"([["ctrl","ctrl"],"a"])", "ok"),
      {R"([[],"a","b"])", "invalid length 3, expected fewer elements in array",
       "invalid length 3, expected 2 elements in sequence", "trailing characters"},
      {R"("ctrl+a")", R"(invalid type: string "ctrl+a", expected struct Keystroke)",
       R"(invalid type: string "ctrl+a", expected struct Keystroke)",
       R"(invalid type: string "ctrl+a", expected struct Keystroke)"},
      {"5", "invalid type: number, expected struct Keystroke", "invalid type: integer `5`, expected struct Keystroke",
       "invalid type: integer `5`, expected struct Keystroke"},
      same(R"({"modifiers":["hyper"],"key":"a"})",
           "unknown variant `hyper`, expected one of `cmd`, `ctrl`, `alt`, `shift`, `meta`"),
      same(R"({"modifiers":["CTRL"],"key":"a"})",
           "unknown variant `CTRL`, expected one of `cmd`, `ctrl`, `alt`, `shift`, `meta`"),
      same(R"({"modifiers":[{"alt":null}],"key":"a"})", "ok"),
      {R"({"modifiers":[{"alt":{}}],"key":"a"})", "invalid type: map, expected unit", "ok",
       "invalid type: map, expected unit"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(from_value(r.input), r.value) << "value: " << r.input;
    EXPECT_EQ(from_content(r.input), r.content) << "content: " << r.input;
    EXPECT_EQ(from_text(r.input), r.text) << "text: " << r.input;
  }
  // How a number shows depends on the source.
  EXPECT_EQ(from_value(R"({"modifiers":["ctrl"],"key":1})"), "invalid type: number, expected a string");
  EXPECT_EQ(from_content(R"({"modifiers":["ctrl"],"key":1})"), "invalid type: integer `1`, expected a string");

  auto repeated = Keystroke::from_value(*json::parse(R"([["ctrl","shift","ctrl"],"Page Up"])"));
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->modifiers, (std::vector<Modifier>{Modifier::Ctrl, Modifier::Shift, Modifier::Ctrl}));
  EXPECT_EQ(repeated->key, "Page Up");
}

TEST(KeystrokeJson, WritingKeepsTheStoredOrder) {
  const Keystroke k{{Modifier::Shift, Modifier::Cmd, Modifier::Shift}, "é"};
  EXPECT_EQ(json::to_text(k.to_value()), R"({"key":"é","modifiers":["shift","cmd","shift"]})");
  EXPECT_EQ(json::to_text(k), R"({"modifiers":["shift","cmd","shift"],"key":"é"})");
  auto back = Keystroke::from_value(k.to_value());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, k);
}

TEST(KeyJson, PositionsAndProfilesByName) {
  std::string listed;
  for (KeyName p : all_positions()) {
    const std::string name(key_name_text(p));
    EXPECT_EQ(json::to_text(json::to_value(p)), "\"" + name + "\"");
    EXPECT_EQ(json::from_value<KeyName>(json::Value(name)), p);
    EXPECT_EQ(json::from_text<KeyName>("{\"" + name + "\": null}"), p);
    listed += (listed.empty() ? "`" : ", `") + name + "`";
  }
  EXPECT_EQ(json::from_value<KeyName>(json::Value("Top-Escape")).error().message(),
            "unknown variant `Top-Escape`, expected one of " + listed);
  EXPECT_TRUE(listed.starts_with("`top-escape`, `top-back`,"));
  EXPECT_TRUE(listed.ends_with("`timer-reset`, `tallyglass-toggle`"));
  EXPECT_EQ(json::from_value<KeyName>(json::Value(18)).error().message(),
            "invalid type: number, expected string or map");
  EXPECT_EQ(json::from_value<KeyName>(*json::parse(R"({"q":null,"w":null})")).error().message(),
            "invalid value: map, expected map with a single key");

  const std::pair<const char*, KeycapProfile> profiles[] = {{"mac", KeycapProfile::Mac},
                                                            {"pc", KeycapProfile::Pc},
                                                            {"custom", KeycapProfile::Custom},
                                                            {"blank", KeycapProfile::Custom}};
  for (const auto& [name, p] : profiles) EXPECT_EQ(json::from_value<KeycapProfile>(json::Value(name)), p);
  EXPECT_EQ(json::to_text(json::to_value(KeycapProfile::Custom)), R"("custom")");
  EXPECT_EQ(json::to_text(KeycapProfile::Mac), R"("mac")");
  for (const char* bad : {"Mac", "BLANK", "", " pc"}) {
    EXPECT_EQ(json::from_value<KeycapProfile>(json::Value(bad)).error().message(),
              std::string("unknown variant `") + bad + "`, expected one of `mac`, `pc`, `blank`, `custom`");
  }
  EXPECT_EQ(json::from_value<Modifier>(json::Value("win")).error().message(),
            "unknown variant `win`, expected one of `cmd`, `ctrl`, `alt`, `shift`, `meta`");
}

}  // namespace
}  // namespace scrivanta::protocol
