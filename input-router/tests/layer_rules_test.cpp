// Layer-rule resolution for a focused application: exact rules before groups, groups before
// "Default", the first group of a name only, byte-wise comparison; and the undefined-group list.

#include <gtest/gtest.h>

#include "scrivanta/input_router/layer_rules.hpp"

namespace {

namespace layer_rules = scrivanta::input_router::layer_rules;
using scrivanta::platform::focused_app::FocusedApp;
using scrivanta::protocol::AppGroup;
using scrivanta::protocol::AppSelector;
using scrivanta::protocol::LayerRule;
using scrivanta::protocol::LayerRulesDocument;

// Checks which layer a rules document yields for a focused application, and which group rules name
// a group that the document does not define. Small helpers build the rules and the application,
// and each case pairs a document with the layer expected, or with none. Both functions under test
// are called directly, with no shared state.
LayerRule exact(std::string id, std::uint8_t layer) { return {AppSelector::exact(std::move(id)), layer}; }
LayerRule group(std::string name, std::uint8_t layer) { return {AppSelector::group(std::move(name)), layer}; }
// Only the id varies between cases; it may be missing or empty, and neither form matches an exact
// rule.
FocusedApp app(std::optional<std::string> id) { return FocusedApp{"some app", std::move(id), 1}; }

TEST(LayerRuleResolution, RanksExactThenGroupThenDefault) {
  struct Case {
    const char* what;
    LayerRulesDocument doc;
    FocusedApp focused;
    std::optional<std::uint8_t> layer;
  };
  const std::vector<AppGroup> writers{{"Writers", {"app.x"}}};
  // In the case of two groups called Writers, the rule looks only at the first, which lists app.y.
  // The app.x in the second is not seen, and without a Default rule the result is no layer, which
  // differs from layer 0.
  const Case cases[] = {
      {"an exact rule beats a group rule placed before it",
       {{group("Writers", 2), exact("app.x", 1)}, writers},
       app("app.x"),
       1},
      {"a group beats Default wherever Default stands",
       {{group("Default", 0), group("Writers", 3)}, writers},
       app("app.x"),
       3},
      {"any other application gets Default", {{group("Default", 0), group("Writers", 3)}, writers}, app("app.y"), 0},
      {"no bundle id: the Default rule", {{exact("app.x", 1), group("Default", 4)}, writers}, FocusedApp::unknown(), 4},
      {"an empty bundle id: the Default rule", {{exact("", 1), group("Default", 4)}, writers}, app(""), 4},
      {"no bundle id and no Default rule: nothing",
       {{exact("app.x", 1)}, writers},
       FocusedApp::unknown(),
       std::nullopt},
      {"an undefined group never matches", {{group("Nobody", 5), group("Default", 6)}, writers}, app("app.x"), 6},
      {"only the first group of a name counts",
       {{group("Writers", 7)}, {{"Writers", {"app.y"}}, {"Writers", {"app.x"}}}},
       app("app.x"),
       std::nullopt},
      {"comparison is case-sensitive", {{exact("app.x", 1)}, writers}, app("APP.X"), std::nullopt},
      {"a group named Default among the groups adds nothing", {{group("Default", 2)}, {{"Default", {}}}}, app("a"), 2},
  };
  for (const Case& c : cases) EXPECT_EQ(layer_rules::resolve_target_layer(c.focused, c.doc), c.layer) << c.what;
}

TEST(LayerRuleResolution, UndefinedGroupsOncePerRule) {
  // The two Ghosts rules, for layers 1 and 3, give two entries, in rule order. The exact rule of
  // the same text is no group rule and is skipped, Default needs no definition, and writers is
  // reported because it differs from Writers in case.
  LayerRulesDocument doc{{group("Ghosts", 1), exact("Ghosts", 1), group("Default", 0), group("Writers", 2),
                          group("Ghosts", 3), group("", 4), group("writers", 5)},
                         {{"Writers", {"app.x"}}}};
  EXPECT_EQ(layer_rules::undefined_groups(doc), (std::vector<std::string>{"Ghosts", "Ghosts", "", "writers"}));
  EXPECT_TRUE(layer_rules::undefined_groups(LayerRulesDocument{{group("Default", 0)}, {}}).empty());
}

}  // namespace
