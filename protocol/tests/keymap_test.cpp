/*
 * Checks the keymap model from the outside: which keymaps validation accepts and which error it
 * returns, how macros are expanded into chains, what the factory keymap holds, how older keymaps
 * are brought up to date, and how values are copied, compared and printed. Small builders turn
 * short arguments into actions, steps and one-layer keymaps, and most tests feed these into a
 * table of rows that a loop compares with exact expected values. Where a loop sets a SCOPED_TRACE,
 * a failure names its row. The tests share no mutable state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "scrivanta/protocol/keymap/factory_keymap.hpp"
#include "scrivanta/protocol/keymap/keymap.hpp"

namespace scrivanta::protocol {
namespace {

using Kind = KeymapValidationError::Kind;

// The Keycode value converts implicitly to Action, which is why the builders can return the
// alternative directly and the tests can compare an Action with a bare alternative.
Action keycode(std::string key, std::vector<std::string> mods = {}) {
  return Action::Keycode{std::move(key), std::move(mods)};
}
Action macro(std::string id) { return Action::Macro{std::move(id)}; }
// The mode is fixed to momentary because the tests using this builder look only at the layer
// number or the kind. A test that needs another mode builds LayerMod itself, as the one_shot row
// in the diagnostic test does.
Action layer_mod(std::uint8_t layer) { return Action::LayerMod{layer, LayerMode::momentary}; }
// The fallback is left empty. Equality takes the fallback into account, so a row that needs one
// has to build WriterAction directly.
Action writer(std::string id) { return Action::WriterAction{std::move(id), std::nullopt}; }
Action app(std::string target) { return Action::LauncherApp{std::move(target)}; }
// The flag defaults to false, so a URL row that passes only the text describes an unconfirmed
// binding.
Action url(std::string u, bool confirmed = false) { return Action::LauncherUrl{std::move(u), confirmed}; }
ChainStep step(Action a, std::uint32_t delay = 0) { return {std::move(a), delay}; }

// Gives a keymap with a single layer of index 0 and no bindings. It passes validation as it
// stands, so an error seen after a test adds something comes from that addition.
Keymap one_layer() {
  Keymap k;
  k.device_id = "dev";
  k.layers.push_back(Layer{0, "Base", {}});
  return k;
}

// Places the action as the primary of one binding on layer 0. The inner braces are the chain in
// the order pre, primary, post, with both step lists empty, so nothing but the action can be
// rejected.
Keymap with_primary(Action a) {
  Keymap k = one_layer();
  k.layers[0].bindings.push_back({KeyName::A, {{}, std::move(a), {}}});
  return k;
}

using Error = std::optional<KeymapValidationError>;

// Turns the result of Keymap::validate() into an optional error so that both outcomes fit one
// table column: nullopt means the keymap was accepted, a value is the error it was rejected with.
Error validate(const Keymap& k) {
  auto r = k.validate();
  if (r) return std::nullopt;
  return r.error();
}

KeymapValidationError too_many(std::string f, std::uint64_t n, std::uint64_t max) {
  return KeymapValidationError::too_many(f, n, max);
}
KeymapValidationError too_long(std::string f, std::uint64_t n, std::uint64_t max) {
  return KeymapValidationError::too_long(f, n, max);
}

// One row of the limit table. The keymap that build returns must be valid in every other respect
// at both max and max + 1, otherwise a different error would hide the limit under test.
struct LimitCase {
  std::string name;
  std::function<Keymap(std::size_t)> build;  // a keymap whose limited quantity is n
  // The largest accepted value, not the first rejected one.
  std::size_t max;
  // Receives the offending quantity, because the expected error reports the actual count, length
  // or delay next to the maximum.
  std::function<KeymapValidationError(std::size_t)> error;
};

// Each row is built twice, at the maximum and one past it, so a limit that is off by one in either
// direction fails. Several rows have no layers at all, which also shows that validation accepts a
// keymap without layers.
TEST(KeymapValidate, EachLimitAtItsMaximumAndOnePast) {
  // Rows that need text of a given length capture this lambda by reference. That holds because the
  // stored functions are called only inside this test, while it is still in scope.
  auto s = [](std::size_t n) { return std::string(n, 'x'); };
  const LimitCase cases[] = {
      {"layers",
       [](std::size_t n) {
         Keymap k;
         // Each layer gets its own index, since a repeated one would be reported as
         // DuplicateLayerIndex. At 65 layers the indexes run from 0 to 64, which still fits the
         // eight-bit field.
         for (std::size_t i = 0; i < n; ++i) k.layers.push_back(Layer{static_cast<std::uint8_t>(i), "L", {}});
         return k;
       },
       64, [](std::size_t n) { return too_many("layers", n, 64); }},
      {"layer name",
       [&](std::size_t n) {
         Keymap k = one_layer();
         k.layers[0].name = s(n);
         return k;
       },
       256, [](std::size_t n) { return too_long("layer name", n, 256); }},
      {"bindings",
       [](std::size_t n) {
         Keymap k = one_layer();
         // All the bindings share one position. Validation does not object to that, so 512 copies
         // pass and 513 fail on the count alone.
         k.layers[0].bindings.assign(n, KeyBinding{KeyName::A, {}});
         return k;
       },
       512, [](std::size_t n) { return too_many("bindings", n, 512); }},
      {"macros",
       [](std::size_t n) {
         Keymap k;
         // The chain is nullopt, so these macros are in the older form that holds plain steps,
         // here none.
         for (std::size_t i = 0; i < n; ++i) k.macros.push_back({std::to_string(i), {}, std::nullopt});
         return k;
       },
       256, [](std::size_t n) { return too_many("macros", n, 256); }},
      {"macro id",
       [&](std::size_t n) {
         Keymap k;
         k.macros.push_back({s(n), {}, std::nullopt});
         return k;
       },
       128, [](std::size_t n) { return too_long("macro id", n, 128); }},
      {"macro steps",
       [](std::size_t n) {
         Keymap k;
         k.macros.push_back({"m", std::vector<MacroStep>(n, MacroStep{"a", {}, 0}), std::nullopt});
         return k;
       },
       256, [](std::size_t n) { return too_many("macro steps", n, 256); }},
      {"macro step keycode",
       [&](std::size_t n) {
         Keymap k;
         k.macros.push_back({"m", {{s(n), {}, 0}}, std::nullopt});
         return k;
       },
       64, [](std::size_t n) { return too_long("macro step keycode", n, 64); }},
      {"macro step modifiers",
       [](std::size_t n) {
         Keymap k;
         // The expected error calls the field just "modifiers", the same text as for the modifiers
         // of a keycode action, so the text alone does not tell the two places apart.
         k.macros.push_back({"m", {{"a", std::vector<std::string>(n, "ctrl"), 0}}, std::nullopt});
         return k;
       },
       16, [](std::size_t n) { return too_many("modifiers", n, 16); }},
      {"macro step modifier",
       [&](std::size_t n) {
         Keymap k;
         // The overlong modifier comes second, after a valid one, so a check that looked only at
         // the first entry would fail this row.
         k.macros.push_back({"m", {{"a", {"ctrl", s(n)}, 0}}, std::nullopt});
         return k;
       },
       32, [](std::size_t n) { return too_long("modifier", n, 32); }},
      {"macro step delay",
       [](std::size_t n) {
         Keymap k;
         // The cast loses nothing: the largest value passed is 300001, far below the 32-bit
         // maximum.
         k.macros.push_back({"m", {{"a", {}, static_cast<std::uint32_t>(n)}}, std::nullopt});
         return k;
       },
       300000,
       [](std::size_t n) {
         // Delay errors carry no field name. The text stays empty and only the delay and its
         // maximum are filled in, so the same error is expected for macro chains and for pre and
         // post steps.
         return KeymapValidationError{Kind::DelayTooLong, {}, n, 300000};
       }},
      {"macro chain steps",
       [](std::size_t n) {
         Keymap k;
         k.macros.push_back({"m", {}, std::vector<ChainStep>(n, step(keycode("a")))});
         return k;
       },
       256, [](std::size_t n) { return too_many("macro chain steps", n, 256); }},
      {"macro chain delay",
       [](std::size_t n) {
         Keymap k;
         k.macros.push_back({"m", {}, std::vector<ChainStep>{step(keycode("a"), static_cast<std::uint32_t>(n))}});
         return k;
       },
       300000,
       [](std::size_t n) {
         return KeymapValidationError{Kind::DelayTooLong, {}, n, 300000};
       }},
      {"chain with primary",
       [](std::size_t n) {
         Keymap k = one_layer();
         // The limit covers pre, primary and post together. For n = 64 that is 30 + 1 + 33, and
         // for n = 65 it is 31 + 1 + 33. Neither list goes over 64 alone, so separate checks per
         // list would miss the second case. The subtraction is unsigned and needs n to be at least
         // 34.
         k.layers[0].bindings.push_back({KeyName::A,
                                         {std::vector<ChainStep>(n - 1 - 33, step(keycode("a"))), keycode("b"),
                                          std::vector<ChainStep>(33, step(keycode("c")))}});
         return k;
       },
       64, [](std::size_t n) { return too_many("chain", n, 64); }},
      {"chain without primary",
       [](std::size_t n) {
         Keymap k = one_layer();
         // An absent primary counts as nothing: 30 + 34 makes 64 and passes, 30 + 35 makes 65 and
         // fails.
         k.layers[0].bindings.push_back({KeyName::A,
                                         {std::vector<ChainStep>(30, step(keycode("a"))), std::nullopt,
                                          std::vector<ChainStep>(n - 30, step(keycode("c")))}});
         return k;
       },
       64, [](std::size_t n) { return too_many("chain", n, 64); }},
      {"pre step delay",
       [](std::size_t n) {
         Keymap k = one_layer();
         k.layers[0].bindings.push_back(
             {KeyName::A, {{step(keycode("a"), static_cast<std::uint32_t>(n))}, std::nullopt, {}}});
         return k;
       },
       300000,
       [](std::size_t n) {
         return KeymapValidationError{Kind::DelayTooLong, {}, n, 300000};
       }},
      {"post step delay",
       [](std::size_t n) {
         Keymap k = one_layer();
         // The delay limit holds for post steps as well as pre steps, and with no primary present.
         k.layers[0].bindings.push_back(
             {KeyName::A, {{}, std::nullopt, {step(keycode("a"), static_cast<std::uint32_t>(n))}}});
         return k;
       },
       300000,
       [](std::size_t n) {
         return KeymapValidationError{Kind::DelayTooLong, {}, n, 300000};
       }},
      {"keycode", [&](std::size_t n) { return with_primary(keycode(s(n))); }, 64,
       [](std::size_t n) { return too_long("keycode", n, 64); }},
      {"keycode modifiers",
       [](std::size_t n) { return with_primary(keycode("a", std::vector<std::string>(n, "shift"))); }, 16,
       [](std::size_t n) { return too_many("modifiers", n, 16); }},
      {"keycode modifier", [&](std::size_t n) { return with_primary(keycode("a", {s(n)})); }, 32,
       [](std::size_t n) { return too_long("modifier", n, 32); }},
      {"writer-action id", [&](std::size_t n) { return with_primary(writer(s(n))); }, 64,
       [](std::size_t n) { return too_long("writer-action id", n, 64); }},
      {"launch target", [&](std::size_t n) { return with_primary(app(s(n))); }, 4096,
       [](std::size_t n) { return too_long("launch target", n, 4096); }},
      {"launch URL", [&](std::size_t n) { return with_primary(url(s(n))); }, 8192,
       [](std::size_t n) { return too_long("launch URL", n, 8192); }},
      {"macro action id",
       [&](std::size_t n) {
         Keymap k = with_primary(macro(s(n)));
         // The macro is defined under the same id so that the reference resolves at 128
         // characters; without this line the row would end in UnknownMacro. At 129 both the
         // reference and the definition are too long, and the expected error is the same for
         // either.
         k.macros.push_back({s(n), {}, std::nullopt});
         return k;
       },
       128, [](std::size_t n) { return too_long("macro id", n, 128); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validate(c.build(c.max)), std::nullopt);
    // Compares the whole error, so the kind, the field text, the reported number and the maximum
    // all have to match.
    EXPECT_EQ(validate(c.build(c.max + 1)), c.error(c.max + 1));
  }
}

// Covers the rules that are not plain limits. References to layers and macros must resolve, also
// from post steps and macro chains. A launch target must not be empty or start with a hyphen,
// though a hyphen further in is accepted, as in org.gnome-Terminal.
TEST(KeymapValidate, ReferencesAndPolicy) {
  struct Case {
    std::string name;
    Keymap keymap;
    Error error;
  };
  Keymap dup;
  // The third layer breaks two rules, a repeated index 1 and a 300-character name where 256 is the
  // maximum. The row expects the duplicate, which fixes the order of the two checks.
  dup.layers = {Layer{0, "a", {}}, Layer{1, "b", {}}, Layer{1, std::string(300, 'x'), {}}};
  Keymap gap;
  // The indexes are 0 and 2, so there are two layers but no layer 1. Comparing the target with the
  // layer count would accept 1, since 1 < 2; the lookup has to go by index. The error then carries
  // the target 1 and the count 2.
  gap.layers = {Layer{0, "a", {}}, Layer{2, "b", {}}};
  gap.layers[0].bindings.push_back({KeyName::A, {{}, layer_mod(1), {}}});
  Keymap gap_ok = gap;
  // The opposite case: 2 is not below the count of 2, yet a layer with that index exists, so the
  // reference is valid.
  gap_ok.layers[0].bindings[0].chain.primary = layer_mod(2);
  Keymap macro_calls_macro;
  // "inner" is defined, but a step inside a macro's chain may not call a macro, and the error
  // reports it as unknown. This matches resolve_chain, which expands only one level.
  macro_calls_macro.macros = {{"inner", {}, std::nullopt}, {"outer", {}, std::vector<ChainStep>{step(macro("inner"))}}};
  Keymap macro_ok = with_primary(macro("m1"));
  macro_ok.macros = {{"m1", {}, std::nullopt}};
  Keymap macro_in_post = one_layer();
  macro_in_post.layers[0].bindings.push_back({KeyName::A, {{}, std::nullopt, {step(macro("nope"))}}});
  Keymap layer_in_macro_chain;
  layer_in_macro_chain.layers = {Layer{3, "x", {}}};
  // Layer references inside a macro's chain are checked against the keymap's layers too. Only
  // index 3 exists, so the target 4 is rejected with a layer count of 1.
  layer_in_macro_chain.macros = {{"m", {}, std::vector<ChainStep>{step(layer_mod(4))}}};
  Keymap unknown_stuff_passes = one_layer();
  // Validation lets through key and modifier names it does not know, two bindings for one position
  // and, on the macros below, two definitions with one id.
  unknown_stuff_passes.layers[0].bindings = {{KeyName::A, {{}, keycode("no-such-key", {"hyper"}), {}}},
                                             {KeyName::A, {{}, keycode("b"), {}}}};
  unknown_stuff_passes.macros = {{"m", {}, std::nullopt}, {"m", {}, std::nullopt}};

  // The URL rows also fix precedence. The scheme is recognised in any letter case and behind a
  // leading tab, so "\tdata:" gives the scheme error and not the control character error. A tab
  // inside the scheme name is not skipped, so "java\tscript:" ends as BadLaunchUrl. Confirmation
  // unlocks file but does not unlock javascript, and ftp or a text without a colon passes
  // unconfirmed.
  const Case cases[] = {
      {"factory keymap", Keymap::factory_default("dev"), std::nullopt},
      {"duplicate index before name", dup, KeymapValidationError{Kind::DuplicateLayerIndex, {}, 1, 0}},
      {"layer number not a range", gap, KeymapValidationError{Kind::UnknownLayer, {}, 1, 2}},
      {"layer number present", gap_ok, std::nullopt},
      {"macros cannot call macros", macro_calls_macro, KeymapValidationError{Kind::UnknownMacro, "inner"}},
      {"macro found", macro_ok, std::nullopt},
      {"macro unknown", with_primary(macro("m2")), KeymapValidationError{Kind::UnknownMacro, "m2"}},
      {"macro unknown in post", macro_in_post, KeymapValidationError{Kind::UnknownMacro, "nope"}},
      {"layer in macro chain", layer_in_macro_chain, KeymapValidationError{Kind::UnknownLayer, {}, 4, 1}},
      {"unknown names pass", unknown_stuff_passes, std::nullopt},
      {"empty target", with_primary(app("")), KeymapValidationError{Kind::BadLaunchTarget, ""}},
      {"flag target", with_primary(app("--help")), KeymapValidationError{Kind::BadLaunchTarget, "--help"}},
      {"hyphen inside target", with_primary(app("org.gnome-Terminal")), std::nullopt},
      {"javascript confirmed", with_primary(url("javascript:alert(1)", true)),
       KeymapValidationError{Kind::SchemeNeverLaunchable, "javascript:alert(1)"}},
      {"tab then data", with_primary(url("\tdata:text/html,x")),
       KeymapValidationError{Kind::SchemeNeverLaunchable, "\tdata:text/html,x"}},
      {"FILE unconfirmed", with_primary(url("FILE:///etc")),
       KeymapValidationError{Kind::SchemeNeedsConfirmation, "FILE:///etc"}},
      {"FILE confirmed", with_primary(url("FILE:///etc", true)), std::nullopt},
      {"smb unconfirmed", with_primary(url("smb://x")),
       KeymapValidationError{Kind::SchemeNeedsConfirmation, "smb://x"}},
      {"ftp unconfirmed passes", with_primary(url("ftp://x")), std::nullopt},
      {"no colon passes", with_primary(url("example.org")), std::nullopt},
      {"https", with_primary(url("https://example.org")), std::nullopt},
      {"hidden javascript", with_primary(url("java\tscript:alert(1)", true)),
       KeymapValidationError{Kind::BadLaunchUrl, "java\tscript:alert(1)"}},
      {"control char in https", with_primary(url("https://a\x01")),
       KeymapValidationError{Kind::BadLaunchUrl, "https://a\x01"}},
      {"flag url", with_primary(url("--new-window")), KeymapValidationError{Kind::BadLaunchUrl, "--new-window"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validate(c.keymap), c.error);
  }
}

TEST(KeymapValidate, ErrorTexts) {
  // The braces fill kind, text and two numbers in that order, and the kind decides which of them
  // appear in the message. UnknownLayer prints the target and then the layer count, while
  // DuplicateLayerIndex prints only the first number.
  const std::pair<KeymapValidationError, std::string> cases[] = {
      {{Kind::DelayTooLong, {}, 300001, 300000}, "inter-step delay 300001ms exceeds the 300000ms maximum"},
      {{Kind::BadLaunchTarget, "--help"}, "launch-app target `--help` is empty or flag-shaped"},
      {{Kind::SchemeNeverLaunchable, "data:x"},
       "URL `data:x` uses a scheme that is never launchable (even when confirmed)"},
      {{Kind::SchemeNeedsConfirmation, "file:x"},
       "URL `file:x` uses a dangerous scheme that requires explicit per-binding confirmation"},
      {too_many("bindings", 600, 512), "too many bindings: 600 exceeds the maximum of 512"},
      {too_long("keycode", 70, 64), "keycode length 70 exceeds the maximum of 64"},
      {{Kind::UnknownLayer, {}, 1, 2}, "layer-mod targets layer 1 but the keymap defines only 2 layer(s)"},
      {{Kind::DuplicateLayerIndex, {}, 1, 0}, "two layers share index 1"},
      {{Kind::UnknownMacro, "m"}, "binding references macro `m` which is not defined"},
      {{Kind::BadLaunchUrl, "-x"}, "launch URL `-x` holds a control character or is flag-shaped"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.message(), text);
}

// A macro step in pre or post is replaced in place by the macro's steps. A macro used as primary
// is different: its steps go to the end of pre and the primary becomes empty.
TEST(KeymapChain, ResolveChain) {
  // The second "ab" shows that the first definition with an id wins. "legacy" has only plain
  // steps, which must be converted on the way. The delay in "big" is 5 below the 32-bit maximum,
  // so adding 100 has to stop at 4294967295 and not wrap round.
  const std::vector<MacroDefinition> macros = {
      {"ab", {}, std::vector<ChainStep>{step(keycode("A"), 10), step(keycode("B"), 20)}},
      {"empty", {}, std::vector<ChainStep>{}},
      {"legacy", {{"x", {"ctrl"}, 7}}, std::nullopt},
      {"big", {}, std::vector<ChainStep>{step(keycode("Z"), 4294967290u)}},
      {"ab", {}, std::vector<ChainStep>{step(keycode("second"))}},
  };
  const ActionChain primary_macro{{step(keycode("P"), 5)}, macro("ab"), {}};
  const ActionChain primary_macro_copy = primary_macro;
  // The result keeps P in front, then A and B with their own delays of 10 and 20. A primary has no
  // delay of its own to add.
  EXPECT_EQ(resolve_chain(primary_macro, macros),
            (ActionChain{{step(keycode("P"), 5), step(keycode("A"), 10), step(keycode("B"), 20)}, std::nullopt, {}}));
  EXPECT_EQ(primary_macro, primary_macro_copy);  // the input is not changed

  // The delay of the replaced step is added to the first step of the macro only: 100 + 10 gives
  // 110 for A, while B keeps 20. In post, 1 + 7 gives 8, and the ctrl modifier of the plain step
  // is carried over.
  EXPECT_EQ(resolve_chain(ActionChain{{step(macro("ab"), 100)}, keycode("K"), {step(macro("legacy"), 1)}}, macros),
            (ActionChain{
                {step(keycode("A"), 110), step(keycode("B"), 20)}, keycode("K"), {step(keycode("x", {"ctrl"}), 8)}}));
  // A macro without steps makes its step disappear; an unknown id stays; delays saturate.
  EXPECT_EQ(
      resolve_chain(
          ActionChain{{step(macro("empty"), 3), step(macro("nope"), 4)}, macro("nope"), {step(macro("big"), 100)}},
          macros),
      (ActionChain{{step(macro("nope"), 4)}, macro("nope"), {step(keycode("Z"), 4294967295u)}}));
  // Steps out of a macro are not expanded again.
  const std::vector<MacroDefinition> nested = {{"outer", {}, std::vector<ChainStep>{step(macro("inner"))}},
                                               {"inner", {}, std::vector<ChainStep>{step(keycode("I"))}}};
  // "inner" is defined and still stays a macro step in the result. Because expansion is a single
  // pass, a macro that names itself cannot make it run without end.
  EXPECT_EQ(resolve_chain(ActionChain{{}, macro("outer"), {}}, nested),
            (ActionChain{{step(macro("inner"))}, std::nullopt, {}}));
}

// A macro holds plain steps, a chain, or both. When the chain is present it decides in both
// directions, even if it is empty.
TEST(KeymapChain, MacroConversions) {
  const MacroDefinition legacy{"m", {{"a", {"ctrl"}, 5}, {"b", {}, 0}}, std::nullopt};
  EXPECT_EQ(legacy.to_chain(), (std::vector<ChainStep>{step(keycode("a", {"ctrl"}), 5), step(keycode("b"), 0)}));
  EXPECT_EQ(legacy.to_legacy_steps(), legacy.steps);
  // The chain here is present but empty, which differs from nullopt. The step list is therefore
  // ignored, and both conversions give an empty list.
  const MacroDefinition empty_chain{"m", {{"ignored", {}, 1}}, std::vector<ChainStep>{}};
  EXPECT_TRUE(empty_chain.to_chain().empty());
  EXPECT_EQ(empty_chain.to_legacy_steps(), std::vector<MacroStep>{});
  const MacroDefinition keycodes{"m", {}, std::vector<ChainStep>{step(keycode("q", {"shift"}), 9)}};
  EXPECT_EQ(keycodes.to_legacy_steps(), (std::vector<MacroStep>{{"q", {"shift"}, 9}}));
  const MacroDefinition with_writer{"m", {}, std::vector<ChainStep>{step(keycode("q")), step(writer("w"))}};
  // A writer action has no plain step form. One such step makes the whole conversion return
  // nullopt, and the convertible "q" before it is not returned alone.
  EXPECT_EQ(with_writer.to_legacy_steps(), std::nullopt);
}

TEST(FactoryKeymap, Shape) {
  const Keymap k = Keymap::factory_default("dev-1");
  EXPECT_EQ(k.schema_version, 1u);
  EXPECT_EQ(k.version, 0u);
  EXPECT_EQ(k.device_id, "dev-1");
  EXPECT_EQ(k.keycap_profile, KeycapProfile::Pc);
  EXPECT_TRUE(k.macros.empty());
  // The factory keymap already has the revision that refresh_stale_defaults() sets, so a refresh
  // leaves it alone.
  EXPECT_EQ(k.factory_revision, 1u);
  // ASSERT stops the test here if the count is wrong, because the loop below indexes the layers
  // directly. The binding count inside the loop is guarded in the same way.
  ASSERT_EQ(k.layers.size(), 4u);
  const std::pair<std::uint8_t, std::string> layers[] = {
      {0, "Base"}, {1, "Function"}, {2, "App Layer 2"}, {3, "App Layer 3"}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(k.layers[i].index, layers[i].first);
    EXPECT_EQ(k.layers[i].name, layers[i].second);
    ASSERT_EQ(k.layers[i].bindings.size(), 98u);
    for (std::size_t p = 0; p < 98; ++p) {
      const auto& b = k.layers[i].bindings[p];
      // The binding for position number p sits in slot p. Other tests rely on the same layout when
      // they index bindings with position_number().
      EXPECT_EQ(position_number(b.position), p);
      EXPECT_TRUE(b.chain.pre.empty());
      EXPECT_TRUE(b.chain.post.empty());
      // Only the first layer has actions. The other three list all 98 positions with empty chains.
      EXPECT_EQ(b.chain.primary.has_value(), i == 0);
      if (i == 0) {
        EXPECT_EQ(*b.chain.primary, default_action_for(b.position));
      }
    }
  }
  EXPECT_TRUE(k.validate().has_value());
}

TEST(FactoryKeymap, DefaultActions) {
  // A sample of positions, chosen by hand. TopZap, TopPow, TopBam and RightMeta are the four whose
  // defaults the refresh test moves older keymaps to, so a change to one of these rows concerns
  // that test as well. Note that RightMeta sends right-control.
  const std::pair<KeyName, Action> cases[] = {
      {KeyName::TopEscape, writer("writer.escape")},
      {KeyName::TopBack, writer("writer.navigateBack")},
      {KeyName::TopDocumentBottom, writer("writer.documentBottom")},
      {KeyName::TopParagraphDown, writer("writer.paragraphDown")},
      {KeyName::TopRedo, writer("writer.redo")},
      {KeyName::TopDnd, writer("scrivanta.focus.toggle")},
      {KeyName::TopZap, keycode("f14")},
      {KeyName::TopPow, keycode("f15")},
      {KeyName::TopBam, keycode("f16")},
      {KeyName::NumGrave, keycode("grave")},
      {KeyName::Num1, keycode("1")},
      {KeyName::Num0, keycode("0")},
      {KeyName::NumMinus, keycode("minus")},
      {KeyName::NumEquals, keycode("equals")},
      {KeyName::NumBackspace, keycode("backspace")},
      {KeyName::Tab, keycode("tab")},
      {KeyName::LeftBracket, keycode("left-bracket")},
      {KeyName::LeftMeta, keycode("left-meta")},
      {KeyName::RightMeta, keycode("right-control")},
      {KeyName::Function, keycode("function")},
      {KeyName::Special, keycode("special")},
      {KeyName::PageUp, keycode("page-up")},
      {KeyName::JoystickUp, keycode("joystick-up")},
      {KeyName::JoystickRight, keycode("joystick-right")},
      {KeyName::TimerStartStop, Action::TimerAction{TimerAction::start}},
      {KeyName::TimerReset, Action::TimerAction{TimerAction::reset}},
      {KeyName::TallyglassToggle, Action::TallyglassAction{TallyglassAction::toggle_display}},
  };
  for (const auto& [position, action] : cases) {
    SCOPED_TRACE(std::string(key_name_text(position)));
    EXPECT_EQ(default_action_for(position), action);
  }
}

// A refresh runs only when the stored revision is behind, and it replaces a binding only if it is
// exactly the old default. A post step, a fallback, an added modifier, another position or another
// layer each mark the binding as changed by the user, and it is kept.
TEST(FactoryKeymap, RefreshStaleDefaults) {
  // Builds one layer whose only filled binding is at pos. The layer sits in slot 0 whatever its
  // index is, so the "layer 1" row shows that the base layer is found by its index and not by its
  // place in the list.
  auto base_with = [](std::uint32_t revision, std::uint8_t index, KeyName pos, ActionChain chain) {
    Keymap k;
    k.factory_revision = revision;
    k.layers.push_back(Layer::new_empty(index, "L"));
    k.layers[0].bindings[position_number(pos)].chain = std::move(chain);
    return k;
  };
  struct Case {
    std::string name;
    Keymap keymap;
    // The expected return value. It says whether the refresh ran, not whether a binding changed:
    // the shift row expects true with its action untouched.
    bool ran;
    std::optional<Action> primary_after;
  };
  Action zap_with_fallback = Action::WriterAction{"scrivanta.zap", Keystroke{{Modifier::Ctrl}, "Z"}};
  const Case cases[] = {
      {"zap", base_with(0, 0, KeyName::TopZap, {{}, writer("scrivanta.zap"), {}}), true, keycode("f14")},
      {"pow", base_with(0, 0, KeyName::TopPow, {{}, writer("scrivanta.pow"), {}}), true, keycode("f15")},
      {"bam", base_with(0, 0, KeyName::TopBam, {{}, writer("scrivanta.bam"), {}}), true, keycode("f16")},
      {"right meta", base_with(0, 0, KeyName::RightMeta, {{}, keycode("right-meta"), {}}), true,
       keycode("right-control")},
      {"right meta with shift", base_with(0, 0, KeyName::RightMeta, {{}, keycode("right-meta", {"shift"}), {}}), true,
       keycode("right-meta", {"shift"})},
      {"post step kept", base_with(0, 0, KeyName::TopZap, {{}, writer("scrivanta.zap"), {step(keycode("x"))}}), true,
       writer("scrivanta.zap")},
      {"fallback kept", base_with(0, 0, KeyName::TopZap, {{}, zap_with_fallback, {}}), true, zap_with_fallback},
      {"other position", base_with(0, 0, KeyName::TopPow, {{}, writer("scrivanta.zap"), {}}), true,
       writer("scrivanta.zap")},
      {"already refreshed", base_with(1, 0, KeyName::TopZap, {{}, writer("scrivanta.zap"), {}}), false,
       writer("scrivanta.zap")},
      {"layer 1", base_with(0, 1, KeyName::TopZap, {{}, writer("scrivanta.zap"), {}}), true, writer("scrivanta.zap")},
  };
  // Each row is copied, since the refresh modifies the keymap and the table is const.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    const auto version = c.keymap.version;
    // The row does not record its position, so the binding is found as the only one with a
    // primary. This has to happen before the refresh, and the index is kept for the check
    // afterwards.
    const auto pos = std::find_if(c.keymap.layers[0].bindings.begin(), c.keymap.layers[0].bindings.end(),
                                  [](const KeyBinding& b) { return b.chain.primary.has_value(); });
    ASSERT_NE(pos, c.keymap.layers[0].bindings.end());
    const std::size_t at = static_cast<std::size_t>(pos - c.keymap.layers[0].bindings.begin());
    EXPECT_EQ(c.keymap.refresh_stale_defaults(), c.ran);
    // The revision ends at 1 in every row, including those where no binding was replaced, so a
    // second refresh would not run.
    EXPECT_EQ(c.keymap.factory_revision, 1u);
    // A refresh does not count as an edit: the keymap's version stays as it was.
    EXPECT_EQ(c.keymap.version, version);
    EXPECT_EQ(c.keymap.layers[0].bindings[at].chain.primary, c.primary_after);
  }
}

// Four bindings hold the placeholder. Only top-dnd on the layer with index 0 is restored, and the
// return value counts the three that remain, not the one that was changed.
TEST(FactoryKeymap, RestoreFocusTogglePlaceholders) {
  const Action placeholder = writer("plexo.chain");
  Keymap k;
  k.layers.push_back(Layer::new_empty(0, "Base"));
  k.layers.push_back(Layer::new_empty(5, "Extra"));
  k.layers.push_back(Layer::new_empty(1, "Function"));
  // Taken after the last layer is added, because push_back can move the layers and would leave
  // this reference dangling.
  auto& base = k.layers[0].bindings;
  base[position_number(KeyName::TopDnd)].chain = {{step(keycode("x"))}, placeholder, {}};
  base[position_number(KeyName::TopUndo)].chain = {{}, placeholder, {}};
  // A placeholder with a fallback is still counted, so the count goes by the id.
  k.layers[1].bindings[0].chain.primary = Action::WriterAction{"plexo.chain", Keystroke{{}, "F"}};
  k.layers[2].bindings[position_number(KeyName::TopDnd)].chain.primary = placeholder;
  EXPECT_EQ(k.restore_focus_toggle_placeholders(), 3u);  // top-undo, the layer 5 key, the Function layer's top-dnd
  // The whole chain is replaced, not just the primary, so the step that stood in pre is gone.
  EXPECT_EQ(base[position_number(KeyName::TopDnd)].chain, (ActionChain{{}, writer("scrivanta.focus.toggle"), {}}));
  EXPECT_EQ(base[position_number(KeyName::TopDnd)].position, KeyName::TopDnd);
  EXPECT_EQ(base[position_number(KeyName::TopUndo)].chain.primary, placeholder);
}

// Changes a clone at every depth, from the device id down to the fallback key inside a step, and
// expects the original to stay equal to a snapshot taken before. State shared at one of these
// levels would show up as a difference.
TEST(Keymap, DeepCopySharesNothing) {
  Keymap original = Keymap::factory_default("dev");
  original.macros.push_back({"m", {{"a", {"ctrl"}, 1}}, std::vector<ChainStep>{step(keycode("a"), 2)}});
  // The factory keymap has no macros, pre steps or fallbacks, so they are added first to give the
  // copy something nested to duplicate.
  original.layers[1].bindings[0].chain.pre.push_back(
      step(Action::WriterAction{"w", Keystroke{{Modifier::Alt}, "K"}}, 9));
  const Keymap snapshot = original;

  Keymap copy = original.clone();
  EXPECT_EQ(copy, original);
  copy.device_id += "-copy";
  copy.layers[0].name = "Changed";
  copy.layers[1].bindings[0].chain.pre[0].delay_ms = 1000;
  copy.layers[1].bindings[0].chain.pre[0].action.get_if<Action::WriterAction>()->fallback->key = "Q";
  // Relies on the first factory binding having a WriterAction as its primary; with another kind
  // there would be no id to change here.
  copy.layers[0].bindings[0].chain.primary->get_if<Action::WriterAction>()->id = "changed";
  copy.macros[0].id = "other";
  copy.macros[0].steps[0].modifiers.push_back("shift");
  (*copy.macros[0].chain)[0].delay_ms = 77;
  copy.layers.pop_back();
  EXPECT_EQ(original, snapshot);
  EXPECT_NE(copy, original);

  // And the other way round.
  Keymap second = original.clone();
  // Now the original changes and the clone must not. Clearing an optional also covers removal,
  // where the edits above mostly overwrite values.
  original.layers[0].bindings[5].chain.primary.reset();
  EXPECT_EQ(second, snapshot);

  Action a = Action::Keycode{"a", {"ctrl"}};
  Action b = a.clone();
  b.get_if<Action::Keycode>()->modifiers[0] = "alt";
  EXPECT_EQ(a, (Action::Keycode{"a", {"ctrl"}}));
}

TEST(Action, KindsAndEquality) {
  // A default-built Action is Disabled, although Disabled is the last kind in the table below and
  // not the one with value 0.
  EXPECT_EQ(Action().kind(), ActionKind::Disabled);
  // The rows must stand in the order of the ActionKind values, because the loop compares each
  // kind's number with its row index. A new kind has to be inserted at its matching place.
  const std::pair<Action, std::string_view> kinds[] = {
      {keycode("a"), "keycode"},
      {macro("m"), "macro"},
      {layer_mod(1), "layer-mod"},
      {writer("w"), "writer-action"},
      {app("x"), "launcher-app"},
      {url("u"), "launcher-url"},
      {Action::TimerAction{TimerAction::pause}, "timer-action"},
      {Action::TallyglassAction{TallyglassAction::reset}, "tallyglass-action"},
      {Action::MediaKey{MediaKey::mute}, "media-key"},
      {Action::Disabled{}, "disabled"},
  };
  for (std::size_t i = 0; i < std::size(kinds); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(kinds[i].first.kind()), i);
    EXPECT_EQ(kinds[i].first.kind_text(), kinds[i].second);
    // The text must lead back to the same kind. The lookup is exact, so the two checks after the
    // loop reject a capitalised name and a number.
    EXPECT_EQ(action_kind_from_text(kinds[i].second), kinds[i].first.kind());
  }
  EXPECT_EQ(action_kind_from_text("Keycode"), std::nullopt);
  EXPECT_EQ(action_kind_from_text("0"), std::nullopt);
  EXPECT_NE(writer("w"), (Action::WriterAction{"w", Keystroke{{}, "A"}}));
  EXPECT_EQ((Action::WriterAction{"w", Keystroke{{Modifier::Ctrl}, "A"}}),
            (Action::WriterAction{"w", Keystroke{{Modifier::Ctrl}, "A"}}));
  // Modifiers are compared as a sequence: Ctrl, Alt and Alt, Ctrl are different keystrokes even
  // though they name the same keys.
  EXPECT_NE((Action::WriterAction{"w", Keystroke{{Modifier::Ctrl, Modifier::Alt}, "A"}}),
            (Action::WriterAction{"w", Keystroke{{Modifier::Alt, Modifier::Ctrl}, "A"}}));
  EXPECT_NE(keycode("a", {"ctrl"}), keycode("a"));
  EXPECT_EQ(launcher_url_member_from_name("url"), LauncherUrlMember::Url);
  EXPECT_EQ(launcher_url_member_from_name("confirmed_unsafe_scheme"), LauncherUrlMember::ConfirmedUnsafeScheme);
  // Member names match by exact case, and a name that is not recognised gives Skipped instead of
  // an error.
  EXPECT_EQ(launcher_url_member_from_name("URL"), LauncherUrlMember::Skipped);
  EXPECT_EQ(launcher_url_member_from_name("kind"), LauncherUrlMember::Skipped);
}

// The texts are compared character for character. Quotes and newlines in strings are escaped, enum
// values appear in camel case, such as OneShot for one_shot, and optionals print as None or
// Some(...).
TEST(Diagnostic, ActionsAndRecords) {
  const std::pair<Action, std::string> actions[] = {
      {keycode("a", {"ctrl"}), "Keycode { key: \"a\", modifiers: [\"ctrl\"] }"},
      {macro("m\"1\n"), "Macro { macro_id: \"m\\\"1\\n\" }"},
      {Action::LayerMod{3, LayerMode::one_shot}, "LayerMod { layer: 3, mode: OneShot }"},
      {writer("w"), "WriterAction { id: \"w\", fallback: None }"},
      {Action::WriterAction{"w", Keystroke{{Modifier::Ctrl}, "K"}},
       "WriterAction { id: \"w\", fallback: Some(Keystroke { modifiers: [Ctrl], key: \"K\" }) }"},
      {app("firefox"), "LauncherApp { target: \"firefox\" }"},
      {url("https://x", true), "LauncherUrl { url: \"https://x\", confirmed_unsafe_scheme: true }"},
      {Action::TimerAction{TimerAction::cycle_mode}, "TimerAction { id: CycleMode }"},
      {Action::TallyglassAction{TallyglassAction::set_target}, "TallyglassAction { id: SetTarget }"},
      {Action::MediaKey{MediaKey::brightness_down}, "MediaKey { usage: BrightnessDown }"},
      {Action::MediaKey{MediaKey::play_pause}, "MediaKey { usage: PlayPause }"},
      {Action::Disabled{}, "Disabled"},
  };
  for (const auto& [a, text] : actions) EXPECT_EQ(a.diagnostic(), text);

  // This pair keeps the two empty forms apart in the output: a missing chain prints None, a
  // present but empty one prints Some([]).
  EXPECT_EQ((MacroDefinition{"m", {}, std::nullopt}).diagnostic(),
            "MacroDefinition { id: \"m\", steps: [], chain: None }");
  EXPECT_EQ((MacroDefinition{"m", {{"a", {"ctrl"}, 5}}, std::vector<ChainStep>{}}).diagnostic(),
            "MacroDefinition { id: \"m\", steps: [MacroStep { keycode: \"a\", modifiers: [\"ctrl\"], delay_ms: 5 }], "
            "chain: Some([]) }");
  // The position is printed as its number, so Num1 appears as 18 and not by name.
  const KeyBinding binding{KeyName::Num1, {{step(Action::Disabled{}, 250)}, std::nullopt, {}}};
  EXPECT_EQ(binding.diagnostic(),
            "KeyBinding { position: 18, chain: ActionChain { pre: [ChainStep { action: Disabled, delay_ms: 250 }], "
            "primary: None, post: [] } }");
  // Besides the format, this fixes the defaults of a fresh Keymap: schema version 1, version 0 and
  // factory revision 0. The last one means that a refresh would run on it.
  Keymap k;
  k.device_id = "d";
  k.keycap_profile = KeycapProfile::Custom;
  k.layers.push_back(Layer{2, "L", {}});
  EXPECT_EQ(k.diagnostic(),
            "Keymap { schema_version: 1, version: 0, device_id: \"d\", keycap_profile: Custom, layers: "
            "[Layer { index: 2, name: \"L\", bindings: [] }], macros: [], factory_revision: 0 }");
}

TEST(KeycapProfile, Names) {
  EXPECT_EQ(keycap_profile_name(KeycapProfile::Mac), "mac");
  EXPECT_EQ(keycap_profile_name(KeycapProfile::Pc), "pc");
  EXPECT_EQ(keycap_profile_name(KeycapProfile::Custom), "custom");
  // "blank" is accepted on input as another name for Custom but is not written back, since Custom
  // gives "custom". Names are matched by exact case, so "Mac" is refused.
  EXPECT_EQ(keycap_profile_from_name("blank"), KeycapProfile::Custom);
  EXPECT_EQ(keycap_profile_from_name("custom"), KeycapProfile::Custom);
  EXPECT_EQ(keycap_profile_from_name("Mac"), std::nullopt);
  EXPECT_EQ(keycap_profile_diagnostic(KeycapProfile::Pc), "Pc");
}

}  // namespace
}  // namespace scrivanta::protocol
