#include <gtest/gtest.h>

#include "scrivanta/protocol/keymap/keystroke.hpp"

namespace scrivanta::protocol {
namespace {

using M = Modifier;

TEST(KeystrokeParse, Cases) {
  struct Case {
    std::string input;
    std::expected<Keystroke, KeystrokeParseError> result;
  };
  auto ks = [](std::vector<Modifier> m, std::string key) { return Keystroke{std::move(m), std::move(key)}; };
  auto err = [](KeystrokeParseError e) { return std::unexpected(std::move(e)); };
  const Case cases[] = {
      {"ctrl+shift+a", ks({M::Ctrl, M::Shift}, "A")},
      {"Shift + Ctrl + a", ks({M::Ctrl, M::Shift}, "A")},
      {"shift+ctrl+ctrl+A", ks({M::Ctrl, M::Shift}, "A")},
      {"a", ks({}, "A")},
      {"  z  ", ks({}, "Z")},
      {"Enter", ks({}, "Enter")},
      {"page up", ks({}, "page up")},
      {"\xc3\xa9", ks({}, "\xc3\xa9")},
      {"ctrl", ks({}, "ctrl")},
      {"option+super+b", ks({M::Alt, M::Meta}, "B")},
      {"CMD+Windows+Tab", ks({M::Cmd, M::Meta}, "Tab")},
      {"meta+alt+ctrl+cmd+shift+1", ks({M::Cmd, M::Ctrl, M::Alt, M::Shift, M::Meta}, "1")},
      {"Command+Control+Opt+Win+x", ks({M::Cmd, M::Ctrl, M::Alt, M::Meta}, "X")},
      {"ctrl+f12", ks({M::Ctrl}, "f12")},
      {"ctrl+ \t b", ks({M::Ctrl}, "B")},
      {"+", ks({}, "+")},
      {"++", ks({}, "+")},
      {" + ", ks({}, "+")},
      {"ctrl++", ks({M::Ctrl}, "+")},
      {"ctrl + +", ks({M::Ctrl}, "+")},
      {"ctrl+shift++", ks({M::Ctrl, M::Shift}, "+")},
      {"+a", ks({}, "A")},
      {" +a", ks({}, "A")},
      {"\u3000ctrl+a\u00a0", ks({M::Ctrl}, "A")},
      {"+++", err(KeystrokeParseError::unknown_modifier(""))},
      {"ctrl++shift+a", err(KeystrokeParseError::unknown_modifier(""))},
      {"ctrl+ +a", err(KeystrokeParseError::unknown_modifier(""))},
      {"altgr+a", err(KeystrokeParseError::unknown_modifier("altgr"))},
      {"Ctrl+ AltGr +a", err(KeystrokeParseError::unknown_modifier("AltGr"))},
      {"hyper+ctrl+a", err(KeystrokeParseError::unknown_modifier("hyper"))},
      {"ctrl+", err(KeystrokeParseError::no_key("ctrl+"))},
      {"a+", err(KeystrokeParseError::no_key("a+"))},
      {"  ctrl+  ", err(KeystrokeParseError::no_key("  ctrl+  "))},
      {"ctrl+\t", err(KeystrokeParseError::no_key("ctrl+\t"))},
      {"", err(KeystrokeParseError::empty())},
      {"   ", err(KeystrokeParseError::empty())},
      {"\t\n\u2003", err(KeystrokeParseError::empty())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input: [" + c.input + "]");
    EXPECT_EQ(Keystroke::parse(c.input), c.result);
  }
}

TEST(KeystrokeParse, ErrorTexts) {
  EXPECT_EQ(Keystroke::parse("").error().message(), "keystroke string is empty");
  EXPECT_EQ(Keystroke::parse("altgr+a").error().message(),
            "unknown modifier `altgr` (allowed: Cmd, Ctrl, Alt/Option, Shift, Meta/Super/Win)");
  EXPECT_EQ(Keystroke::parse("ctrl+").error().message(), "missing key \xe2\x80\x94 got only modifiers in `ctrl+`");
  EXPECT_EQ(Keystroke::parse(" ctrl+ ").error().message(), "missing key \xe2\x80\x94 got only modifiers in ` ctrl+ `");
  EXPECT_EQ(Keystroke::parse("").error().diagnostic(), "Empty");
  EXPECT_EQ(Keystroke::parse("x+y+z").error().diagnostic(), "UnknownModifier(\"x\")");
  EXPECT_EQ(Keystroke::parse("ctrl+").error().diagnostic(), "NoKey(\"ctrl+\")");
}

TEST(Keystroke, DisplayTextAndDiagnostic) {
  const Keystroke ctrl_shift_a{{M::Ctrl, M::Shift}, "A"};
  EXPECT_EQ(ctrl_shift_a.display_text(), "Ctrl+Shift+A");
  EXPECT_EQ(ctrl_shift_a.diagnostic(), "Keystroke { modifiers: [Ctrl, Shift], key: \"A\" }");
  EXPECT_EQ((Keystroke{{}, "Enter"}).display_text(), "Enter");
  // Stored order is shown as stored, repeats included.
  EXPECT_EQ((Keystroke{{M::Meta, M::Cmd, M::Meta}, "+"}).display_text(), "Meta+Cmd+Meta++");
  EXPECT_EQ((Keystroke{{}, "say \"x\""}).diagnostic(), "Keystroke { modifiers: [], key: \"say \\\"x\\\"\" }");
}

TEST(Modifier, NamesAndWords) {
  const std::pair<Modifier, std::string_view> names[] = {
      {M::Cmd, "cmd"}, {M::Ctrl, "ctrl"}, {M::Alt, "alt"}, {M::Shift, "shift"}, {M::Meta, "meta"}};
  for (const auto& [m, name] : names) {
    EXPECT_EQ(modifier_name(m), name);
    EXPECT_EQ(modifier_from_name(name), m);
  }
  EXPECT_EQ(modifier_from_name("Ctrl"), std::nullopt);  // JSON names are exact
  EXPECT_EQ(modifier_from_name("control"), std::nullopt);
  EXPECT_EQ(modifier_from_word("CoNtRoL"), M::Ctrl);
  EXPECT_EQ(modifier_from_word("super"), M::Meta);
  EXPECT_EQ(modifier_from_word(" ctrl"), std::nullopt);
}

}  // namespace
}  // namespace scrivanta::protocol
