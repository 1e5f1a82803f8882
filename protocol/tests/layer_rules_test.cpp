#include <gtest/gtest.h>

#include <cctype>

#include "scrivanta/protocol/keymap/app_groups.hpp"
#include "scrivanta/protocol/keymap/layer_rules.hpp"

namespace scrivanta::protocol {
namespace {

LayerRule exact(std::string id, std::uint8_t layer) { return {AppSelector::exact(std::move(id)), layer}; }
LayerRule group(std::string name, std::uint8_t layer) { return {AppSelector::group(std::move(name)), layer}; }

TEST(LayerRules, ResolveTargetLayer) {
  LayerRulesDocument doc;
  doc.groups = {{"Editors", {"code", "vim"}}, {"Editors", {"emacs"}}, {"Default", {"code"}}, {"Empty", {}}};
  doc.rules = {
      group("Default", 9), group("Editors", 2), exact("vim", 5),  group("Default", 8),
      group("Missing", 7), group("Empty", 6),   exact("code", 4), exact("vim", 3),
  };
  struct Case {
    std::optional<std::string> app;
    std::optional<std::uint8_t> layer;
  };
  const Case cases[] = {
      {"vim", 5},          // exact wins over an earlier group rule; the first exact rule wins
      {"code", 4},         // exact wins even though the group lists it
      {"emacs", 9},        // only the first "Editors" entry counts; falls back to Default
      {"Code", 9},         // ids compare byte for byte
      {std::nullopt, 9},   // no id: Default
      {std::string(), 9},  // empty id: Default
      {"other", 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app.value_or("<none>"));
    EXPECT_EQ(resolve_target_layer(c.app, doc), c.layer);
  }
  LayerRulesDocument no_default = doc;
  no_default.rules = {group("Editors", 2), exact("x", 1)};
  EXPECT_EQ(resolve_target_layer(std::string("code"), no_default), 2);
  EXPECT_EQ(resolve_target_layer(std::string("other"), no_default), std::nullopt);
  EXPECT_EQ(resolve_target_layer(std::nullopt, no_default), std::nullopt);
  // A "Default" entry in groups does not make the Default rule match in the group step.
  LayerRulesDocument only_default{{group("Default", 1)}, {{"Default", {"code"}}}};
  EXPECT_EQ(resolve_target_layer(std::string("code"), only_default), 1);
  EXPECT_EQ(resolve_target_layer(std::string("code"), LayerRulesDocument{}), std::nullopt);
}

TEST(LayerRules, UndefinedGroups) {
  LayerRulesDocument doc;
  doc.groups = {{"Editors", {}}};
  doc.rules = {group("Nope", 1), group("Editors", 1), group("Default", 0),
               exact("Nope", 1), group("Nope", 2),    group("editors", 3)};
  EXPECT_EQ(undefined_groups(doc), (std::vector<std::string>{"Nope", "Nope", "editors"}));
  EXPECT_TRUE(undefined_groups(LayerRulesDocument::with_default_groups()).empty());
}

TEST(LayerRules, Canonicalize) {
  LayerRulesDocument doc;
  doc.rules = {exact("Firefox", 1), group("Firefox", 2)};
  doc.groups = {{"Browsers", {"Firefox", "firefox", "chrome", "FIREFOX"}}};
  canonicalize_rules(doc, [](std::string_view id) {
    std::string out(id);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out == "firefox" ? std::string("org.mozilla.firefox") : out;
  });
  EXPECT_EQ(doc.rules[0], exact("org.mozilla.firefox", 1));
  EXPECT_EQ(doc.rules[1], group("Firefox", 2));  // group names stay as they are
  EXPECT_EQ(doc.groups[0].members, (std::vector<std::string>{"org.mozilla.firefox", "chrome"}));
}

TEST(AppGroups, Defaults) {
  const auto groups = default_app_groups();
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(groups[0].name, "Writing Apps");
  EXPECT_EQ(groups[0].members.size(), 8u);
  EXPECT_EQ(groups[0].members.front(), "com.microsoft.Word");
  EXPECT_EQ(groups[0].members.back(), "pro.writer.mac");
  EXPECT_EQ(groups[1].name, "Code Editors");
  EXPECT_EQ(groups[1].members.size(), 9u);
  EXPECT_EQ(groups[1].members.back(), "com.jetbrains.rust");
  EXPECT_EQ(groups[2].name, "Web Browsers");
  EXPECT_EQ(groups[2].members, (std::vector<std::string>{"com.apple.Safari", "com.google.Chrome", "org.mozilla.firefox",
                                                         "company.thebrowser.Browser", "com.microsoft.edgemac"}));
  EXPECT_EQ(groups[3].name, "Default");
  EXPECT_TRUE(groups[3].members.empty());

  // Each call is a fresh list: changing one leaves the next call untouched.
  auto mine = default_app_groups();
  mine[0].members.clear();
  mine.pop_back();
  EXPECT_EQ(default_app_groups(), groups);

  const auto doc = LayerRulesDocument::with_default_groups();
  EXPECT_TRUE(doc.rules.empty());
  EXPECT_EQ(doc.groups, groups);
}

}  // namespace
}  // namespace scrivanta::protocol
