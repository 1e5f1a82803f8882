// The keymap a keyboard starts from, copies of keymap documents, and the equality of device
// bindings, actions and keystrokes the read and write paths decide with.

#include <gtest/gtest.h>

#include <functional>

#include "scrivanta/korrin_driver/keymap_defaults.hpp"
#include "scrivanta/korrin_wire/shared_types.hpp"
#include "scrivanta/protocol/keymap/action.hpp"
#include "scrivanta/protocol/keymap/factory_keymap.hpp"
#include "scrivanta/protocol/keymap/keymap.hpp"
#include "scrivanta/protocol/keymap/keystroke.hpp"

namespace scrivanta::korrin_driver {
namespace {

namespace kw = korrin::wire;
namespace pr = scrivanta::protocol;

// Pins the starting keymap in detail, then checks equality and copying for the types built on it.
// Equality turns out to be strict about order, letter case and even unused macro steps. The copy
// checks rely on that strictness: they change a copy in several places and compare the source with
// an untouched value.
TEST(KeymapHelpers, StartingDocument) {
  // The empty id must be stored as given, with the rest of the document the same.
  for (const std::string id : {"korrin:usb:39b6:0041:KB-0042", ""}) {
    const pr::Keymap keymap = default_layer_names(id);
    EXPECT_EQ(keymap.device_id, id);
    EXPECT_EQ(keymap.schema_version, 1u);
    EXPECT_EQ(keymap.version, 0u);
    EXPECT_EQ(keymap.factory_revision, 1u);
    EXPECT_EQ(keymap.keycap_profile, pr::KeycapProfile::Pc);
    EXPECT_TRUE(keymap.macros.empty());
    ASSERT_EQ(keymap.layers.size(), 4u);
    const char* names[] = {"Base", "Function", "App Layer 2", "App Layer 3"};
    for (std::size_t i = 0; i < 4; ++i) {
      const pr::Layer& layer = keymap.layers[i];
      // Layer indexes equal their places in the vector here, so code that starts from this
      // document may use either.
      EXPECT_EQ(layer.index, i);
      EXPECT_EQ(layer.name, names[i]);
      // ASSERT, because the loop below indexes 98 bindings.
      ASSERT_EQ(layer.bindings.size(), 98u);
      for (std::size_t p = 0; p < 98; ++p) {
        // Bindings are stored in position order, so bindings[p] is the key at position p.
        EXPECT_EQ(pr::position_number(layer.bindings[p].position), p);
        // Only the base layer carries actions; the other three start with empty chains, with no
        // primary action at all.
        if (i == 0) {
          EXPECT_EQ(layer.bindings[p].chain,
                    (pr::ActionChain{{}, pr::default_action_for(layer.bindings[p].position), {}}));
        } else {
          EXPECT_EQ(layer.bindings[p].chain, pr::ActionChain{}) << names[i] << " " << p;
        }
      }
    }
  }
}

TEST(KeymapHelpers, EqualityAndCopies) {
  using B = kw::Binding;
  // The third step is filled whatever the length, and the remaining steps stay zero. With len 1
  // the third key lies past the used steps, which lets a case show that binding_eq still compares
  // it.
  auto macro = [](std::uint8_t len, std::uint8_t third_key) {
    B::Macro m{};
    m.len = len;
    m.steps[0] = kw::MacroStep{1, 4, 10};
    m.steps[2] = kw::MacroStep{0, third_key, 0};
    return B{m};
  };
  const pr::Keystroke ctrl_b{{pr::Modifier::Ctrl}, "b"};
  const pr::Action::WriterAction bare{"writer.save", std::nullopt};
  const pr::Action::WriterAction with_fallback{"writer.save", ctrl_b};
  struct Case {
    std::string name;
    // Held as a callable so that each comparison runs in the loop at the end, next to its name.
    // The lambdas that capture by reference use values of this test body, which outlive the table.
    std::function<bool()> equal;
    bool expected;
  };
  const Case cases[] = {
      {"None equals None", [] { return kw::binding_eq(B{B::None{}}, B{B::None{}}); }, true},
      {"Disabled equals Disabled", [] { return kw::binding_eq(B{B::Disabled{}}, B{B::Disabled{}}); }, true},
      {"None is not Disabled", [] { return kw::binding_eq(B{B::None{}}, B{B::Disabled{}}); }, false},
      {"macros differing past their length", [&] { return kw::binding_eq(macro(1, 5), macro(1, 6)); }, false},
      {"macros alike", [&] { return kw::binding_eq(macro(1, 5), macro(1, 5)); }, true},
      {"macros of other lengths", [&] { return kw::binding_eq(macro(1, 5), macro(2, 5)); }, false},
      {"writer codes' fallback",
       [] {
         // Same code and same fallback key; the modifier bits alone make the difference.
         return kw::binding_eq(B{B::WriterAction{1, 0, 4}}, B{B::WriterAction{1, 1, 4}});
       },
       false},
      {"keycode and consumer of one number",
       [] {
         // Both hold the number 0xE9, so the kind of binding has to be compared as well as its
         // values.
         return kw::binding_eq(B{B::Keycode{0, 0xE9}}, B{B::Consumer{0xE9}});
       },
       false},
      {"layer modes",
       [] {
         return kw::binding_eq(B{B::LayerMod{1, kw::LayerMode::Toggle}}, B{B::LayerMod{1, kw::LayerMode::OneShot}});
       },
       false},
      {"writer actions without fallback", [&] { return pr::action_eq(bare, bare); }, true},
      {"writer action with and without fallback", [&] { return pr::action_eq(bare, with_fallback); }, false},
      {"modifiers in another order",
       [] {
         // Both lists give the same modifier bits on the device, yet the actions differ, because
         // the names are compared in order.
         return pr::action_eq(pr::Action::Keycode{"a", {"ctrl", "shift"}}, pr::Action::Keycode{"a", {"shift", "ctrl"}});
       },
       false},
      {"key text case",
       [] {
         return pr::action_eq(pr::Action::Keycode{"a", {}}, pr::Action::Keycode{"A", {}});
       },
       false},
      {"launcher urls' opt-in",
       [] {
         return pr::action_eq(pr::Action::LauncherUrl{"x:y", true}, pr::Action::LauncherUrl{"x:y", false});
       },
       false},
      {"disabled actions", [] { return pr::action_eq(pr::Action::Disabled{}, pr::Action::Disabled{}); }, true},
      {"macro ids", [] { return pr::action_eq(pr::Action::Macro{"m"}, pr::Action::Macro{"M"}); }, false},
      {"kinds differ",
       [] {
         return pr::action_eq(pr::Action::Macro{"a"}, pr::Action::Keycode{"a", {}});
       },
       false},
      {"keystrokes alike",
       [&] {
         return pr::keystroke_eq(ctrl_b, pr::Keystroke{{pr::Modifier::Ctrl}, "b"});
       },
       true},
      {"keystroke modifier order",
       [] {
         return pr::keystroke_eq(pr::Keystroke{{pr::Modifier::Ctrl, pr::Modifier::Alt}, "b"},
                                 pr::Keystroke{{pr::Modifier::Alt, pr::Modifier::Ctrl}, "b"});
       },
       false},
      {"a copied action equals its source",
       [&] { return pr::action_eq(pr::copy_action(with_fallback), with_fallback); }, true},
      {"a changed copy of an action leaves the source",
       [&] {
         pr::Action source = with_fallback;
         pr::Action copy = pr::copy_action(source);
         // Changes the key inside the nested optional fallback. If the copy shared that part with
         // its source, the source would change with it.
         copy.get_if<pr::Action::WriterAction>()->fallback->key = "c";
         // The second half makes sure that the edit reached the copy; without it, an edit that had
         // no effect would pass.
         return pr::action_eq(source, pr::Action{with_fallback}) && !pr::action_eq(copy, source);
       },
       true},
      {"a copied keymap equals its source",
       [] {
         pr::Keymap source = default_layer_names("kb");
         // The starting keymap has no macros, so one is added to bring that list into the
         // comparison.
         source.macros.push_back(pr::MacroDefinition{"m", {pr::MacroStep{"a", {"ctrl"}, 5}}, std::nullopt});
         return source.clone_for_driver() == source;
       },
       true},
      {"a changed copy of a keymap leaves the source",
       [] {
         const pr::Keymap pristine = default_layer_names("kb");
         // A separate value to compare with later, since the source itself is what might have been
         // altered through the copy.
         pr::Keymap source = pristine;
         pr::Keymap copy = source.clone_for_driver();
         copy.device_id = "other";
         copy.layers[1].bindings[3].chain.primary = pr::Action::Disabled{};
         // Needs a writer action as the default of position 0; get_if would return null for
         // another kind.
         copy.layers[0].bindings[0].chain.primary->get_if<pr::Action::WriterAction>()->id = "x";
         // Shortening the layer list tests the outer vector, after the edits to a document field,
         // a chain and a string deep inside an action.
         copy.layers.pop_back();
         return source == pristine && !(copy == source);
       },
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.equal(), c.expected) << c.name;
}

}  // namespace
}  // namespace scrivanta::korrin_driver
