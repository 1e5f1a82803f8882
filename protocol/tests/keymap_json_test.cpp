// The keymap document in JSON: its records read from a value and from text, written as a value
// (keys in byte order) and as text (declared order), the factory keymap's round trip, and the
// deep copy.
#include <gtest/gtest.h>

#include <string>

#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/protocol/keymap/keymap.hpp"

namespace scrivanta::protocol {
namespace {

// Takes the road through a tree: the text is parsed into a json::Value and the record is read from
// that. What the tree does not keep, such as a repeated member, can no longer be refused here. The
// answer is "ok" or the bare message, which carries no line or column, so it can be compared with
// the one read_text gives.
template <class T>
std::string read_value(std::string_view text) {
  auto v = json::parse(text);
  // The prefix keeps a fixture that is not JSON at all from passing for a refusal by the record's
  // reader.
  if (!v) return "bad fixture: " + v.error().text();
  auto r = json::from_value<T>(*v);
  return r ? "ok" : r.error().message();
}
// Reads the record straight from the text with no tree between, so this reader still sees repeated
// members and numbers as they were written.
template <class T>
std::string read_text(std::string_view text) {
  auto r = json::from_text<T>(text);
  return r ? "ok" : r.error().message();
}

using Reader = std::string (*)(std::string_view);
// One input with the result expected on either road. The readers are held as plain function
// pointers, so rows for different record types fit in one array.
struct Row {
  const char* record;
  Reader value;
  Reader text;
  std::string input;
  std::string from_value;
  std::string from_text;
};
// Makes the row's label from the type's name and picks both readers for that type, so the three
// cannot disagree. Commas inside string literals do not split macro arguments, which lets the JSON
// stand in a row as it is.
#define ROW(T, input, v, t) \
  Row { #T, &read_value < T>, &read_text < T>, input, v, t }
// For input that both roads answer with the same words. Rows written with ROW instead are the
// places where the two differ.
#define SAME(T, input, both) ROW(T, input, both, both)

// The four members a keymap must have, without the braces, so that a row can add further members
// behind them before closing the object.
const std::string kMinimal = R"("schema_version":1,"device_id":"d","keycap_profile":"pc","layers":[])";

// The roads differ in a few ways. A repeated member reads from a value but is refused from text. A
// number of the wrong kind or size is named in the text reader's message, as in integer `256` for
// a u8, while the value reader says only "invalid number". An array with too many elements is
// counted by the value reader, and ends in "trailing characters" from text. Leaving a member out
// is not the same as null: a keymap without version or macros reads, but null for either is
// refused.
TEST(KeymapJson, ReadingTable) {
  // The length in a short array's message is the index of the first required element that is
  // absent, not the count of those given. [1] for a Keymap reports 2: version at index 1 may be
  // left out, device_id at index 2 may not. [1,4,"d"] reports 3, for keycap_profile. With five
  // elements the array reads, since macros and factory_revision have defaults. A chain's primary
  // may be absent from an object but not from an array, so [[]] reports 1.
  const Row rows[] = {
      // The document.
      SAME(Keymap, "{" + kMinimal + "}", "ok"),
      SAME(Keymap, R"({"device_id":"d","keycap_profile":"pc","layers":[]})", "missing field `schema_version`"),
      SAME(Keymap, R"({"schema_version":1,"keycap_profile":"pc","layers":[]})", "missing field `device_id`"),
      SAME(Keymap, R"({"schema_version":1,"device_id":"d","layers":[]})", "missing field `keycap_profile`"),
      SAME(Keymap, R"({"schema_version":1,"device_id":"d","keycap_profile":"pc"})", "missing field `layers`"),
      SAME(Keymap, "[1]", "invalid length 2, expected struct Keymap with 7 elements"),
      SAME(Keymap, R"([1,4,"d"])", "invalid length 3, expected struct Keymap with 7 elements"),
      SAME(Keymap, R"([1,4,"d","pc",[]])", "ok"),
      ROW(Keymap, R"([1,4,"d","pc",[],[],0,9])", "invalid length 8, expected fewer elements in array",
          "trailing characters"),
      SAME(Keymap, R"("x")", R"(invalid type: string "x", expected struct Keymap)"),
      ROW(Keymap, "7", "invalid type: number, expected struct Keymap",
          "invalid type: integer `7`, expected struct Keymap"),
      ROW(Keymap, R"({"schema_version":1,"schema_version":1,"device_id":"d","keycap_profile":"pc","layers":[]})", "ok",
          "duplicate field `schema_version`"),
      SAME(Keymap, "{" + kMinimal + R"(,"version":null})", "invalid type: unit value, expected u32"),
      ROW(Keymap, "{" + kMinimal + R"(,"version":-1})", "invalid number", "invalid value: integer `-1`, expected u32"),
      SAME(Keymap, "{" + kMinimal + R"(,"macros":null})", "invalid type: unit value, expected a sequence"),
      SAME(Keymap, "{" + kMinimal + R"(,"unknown":{"deep":[1,2]}})", "ok"),
      // The keycap profile: "blank" is read as custom; names are exact.
      SAME(Keymap, R"({"schema_version":1,"device_id":"d","keycap_profile":"blank","layers":[]})", "ok"),
      SAME(Keymap, R"({"schema_version":1,"device_id":"d","keycap_profile":{"blank":null},"layers":[]})", "ok"),
      SAME(Keymap, R"({"schema_version":1,"device_id":"d","keycap_profile":"Mac","layers":[]})",
           "unknown variant `Mac`, expected one of `mac`, `pc`, `blank`, `custom`"),
      SAME(Keymap, R"({"schema_version":1,"device_id":"d","keycap_profile":{"pc":{}},"layers":[]})",
           "invalid type: map, expected unit"),
      ROW(Keymap, R"({"schema_version":1,"device_id":"d","keycap_profile":3,"layers":[]})",
          "invalid type: number, expected string or map", "expected value"),
      // Layers.
      SAME(Layer, R"({"index":0,"name":"Base"})", "missing field `bindings`"),
      SAME(Layer, R"({"name":"Base","bindings":[]})", "missing field `index`"),
      SAME(Layer, R"({"index":0,"bindings":[]})", "missing field `name`"),
      SAME(Layer, R"([0,"Base"])", "invalid length 2, expected struct Layer with 3 elements"),
      ROW(Layer, R"({"index":256,"name":"x","bindings":[]})", "invalid number",
          "invalid value: integer `256`, expected u8"),
      SAME(Layer, R"({"index":255,"name":"x","bindings":[],"hidden":true})", "ok"),
      SAME(Layer, R"(null)", "invalid type: unit value, expected struct Layer"),
      // Bindings and positions.
      SAME(KeyBinding, R"({"position":"space"})", "missing field `chain`"),
      SAME(KeyBinding, R"({"chain":[[],null,[]]})", "missing field `position`"),
      SAME(KeyBinding, R"(["space"])", "invalid length 1, expected struct KeyBinding with 2 elements"),
      SAME(KeyBinding, R"(["space",[[],null,[]]])", "ok"),
      SAME(KeyBinding, R"({"position":{"space":null},"chain":[[],null,[]]})", "ok"),
      SAME(KeyBinding, R"({"position":{"space":{}},"chain":[[],null,[]]})", "invalid type: map, expected unit"),
      ROW(KeyBinding, R"({"position":18,"chain":[[],null,[]]})", "invalid type: number, expected string or map",
          "expected value"),
      // Chains: primary may be missing or null in an object; an array holds all three.
      SAME(ActionChain, R"({"pre":[],"post":[]})", "ok"),
      SAME(ActionChain, R"({"pre":[],"primary":null,"post":[]})", "ok"),
      SAME(ActionChain, R"({"pre":[],"primary":null})", "missing field `post`"),
      SAME(ActionChain, R"({"post":[]})", "missing field `pre`"),
      SAME(ActionChain, R"([[],null,[]])", "ok"),
      SAME(ActionChain, R"([[],null])", "invalid length 2, expected struct ActionChain with 3 elements"),
      SAME(ActionChain, R"([[]])", "invalid length 1, expected struct ActionChain with 3 elements"),
      SAME(ActionChain, R"({"pre":null,"post":[]})", "invalid type: unit value, expected a sequence"),
      SAME(ActionChain, R"({"pre":[],"primary":{"kind":"Disabled"},"post":[]})",
           "unknown variant `Disabled`, expected one of `keycode`, `macro`, `layer-mod`, `writer-action`, "
           "`launcher-app`, `launcher-url`, `timer-action`, `tallyglass-action`, `media-key`, `disabled`"),
      SAME(ActionChain, R"({"pre":[],"primary":"disabled","post":[]})",
           R"(invalid type: string "disabled", expected internally tagged enum Action)"),
      // Chain steps.
      SAME(ChainStep, R"([{"kind":"disabled"},250])", "ok"),
      SAME(ChainStep, R"({"delay_ms":250,"action":{"kind":"disabled"}})", "ok"),
      SAME(ChainStep, R"({"action":{"kind":"disabled"}})", "missing field `delay_ms`"),
      SAME(ChainStep, R"({"delay_ms":1})", "missing field `action`"),
      SAME(ChainStep, R"([{"kind":"disabled"}])", "invalid length 1, expected struct ChainStep with 2 elements"),
      SAME(ChainStep, R"({"action":null,"delay_ms":1})",
           "invalid type: unit value, expected internally tagged enum Action"),
      ROW(ChainStep, R"({"action":{"kind":"disabled"},"delay_ms":1.5})", "invalid number",
          "invalid type: floating point `1.5`, expected u32"),
      // Macros.
      SAME(MacroDefinition, R"({"id":"m","steps":[]})", "ok"),
      SAME(MacroDefinition, R"({"id":"m","steps":[],"chain":null})", "ok"),
      SAME(MacroDefinition, R"({"id":"m"})", "missing field `steps`"),
      SAME(MacroDefinition, R"({"steps":[]})", "missing field `id`"),
      SAME(MacroDefinition, R"(["m",[]])", "ok"),
      SAME(MacroDefinition, R"(["m"])", "invalid length 1, expected struct MacroDefinition with 3 elements"),
      SAME(MacroStep, R"({"keycode":"a","delay_ms":5})", "ok"),
      SAME(MacroStep, R"({"keycode":"a","modifiers":[]})", "missing field `delay_ms`"),
      SAME(MacroStep, R"({"delay_ms":5})", "missing field `keycode`"),
      SAME(MacroStep, R"(["a"])", "invalid length 2, expected struct MacroStep with 3 elements"),
      SAME(MacroStep, R"(["a",["shift"],5])", "ok"),
      SAME(MacroStep, R"({"keycode":"a","modifiers":null,"delay_ms":5})",
           "invalid type: unit value, expected a sequence"),
  };
  // The checks are EXPECTs, so a failing row does not hide those after it, and the message gives
  // the record, the road and the input.
  for (const auto& r : rows) {
    EXPECT_EQ(r.value(r.input), r.from_value) << r.record << " from a value: " << r.input;
    EXPECT_EQ(r.text(r.input), r.from_text) << r.record << " from text: " << r.input;
  }
}

TEST(KeymapJson, AbsentMembersTakeTheirValues) {
  // Only the required members are given, so version, macros and factory_revision must come from
  // the reader: 0, empty and 0.
  auto k = Keymap::from_text("{" + kMinimal + "}");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->version, 0u);
  EXPECT_TRUE(k->macros.empty());
  EXPECT_EQ(k->factory_revision, 0u);

  // Elements are matched by their place in declared order: 4 lands in version and "dev" in
  // device_id. The two that are cut off at the end take the same defaults as absent members of an
  // object.
  auto short_array = Keymap::from_value(*json::parse(R"([1,4,"dev","pc",[]])"));
  ASSERT_TRUE(short_array);
  EXPECT_EQ(short_array->version, 4u);
  EXPECT_EQ(short_array->device_id, "dev");
  EXPECT_TRUE(short_array->layers.empty());
  EXPECT_EQ(short_array->factory_revision, 0u);

  // Reading does not refuse an empty device_id. The name blank is accepted on input only: it
  // becomes Custom and is written as custom, so this document does not come back as the text it
  // was read from.
  auto blank =
      Keymap::from_value(*json::parse(R"({"schema_version":1,"device_id":"","keycap_profile":"blank","layers":[]})"));
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->keycap_profile, KeycapProfile::Custom);
  EXPECT_EQ(blank->device_id, "");
  EXPECT_EQ(
      json::to_text(blank->to_value()),
      R"({"device_id":"","factory_revision":0,"keycap_profile":"custom","layers":[],"macros":[],"schema_version":1,"version":0})");

  // The array form has the action first and the delay second, while the object names its members
  // and may hold them in either order. Both must give the same step.
  auto step_array = json::from_text<ChainStep>(R"([{"kind":"disabled"},250])");
  auto step_object = json::from_text<ChainStep>(R"({"delay_ms":250,"action":{"kind":"disabled"}})");
  ASSERT_TRUE(step_array && step_object);
  EXPECT_EQ(*step_array, *step_object);
  EXPECT_EQ(step_array->delay_ms, 250u);

  auto macro_step = json::from_text<MacroStep>(R"({"keycode":"a","delay_ms":5})");
  ASSERT_TRUE(macro_step);
  EXPECT_TRUE(macro_step->modifiers.empty());
  // Modifiers left out on input are written as an empty array, not left out again.
  EXPECT_EQ(json::to_text(*macro_step), R"({"keycode":"a","modifiers":[],"delay_ms":5})");
}

TEST(KeymapJson, WritingOmitsOnlyAnAbsentMacroChain) {
  // Shared by the cases below that need a step; its action has no members beyond its kind.
  const ChainStep disabled{Action::Disabled{}, 250};
  // An absent chain and an empty one are different values and must stay so in writing: the first
  // leaves the member out, the second writes []. Writing null for the absent one would still read
  // back, but would change the text.
  EXPECT_EQ(json::to_text(MacroDefinition{"m", {}, std::nullopt}), R"({"id":"m","steps":[]})");
  EXPECT_EQ(json::to_text(MacroDefinition{"m", {}, std::vector<ChainStep>{}}), R"({"id":"m","steps":[],"chain":[]})");
  EXPECT_EQ(json::to_text(json::to_value(MacroDefinition{"m", {}, std::vector<ChainStep>{disabled}})),
            R"({"chain":[{"action":{"kind":"disabled"},"delay_ms":250}],"id":"m","steps":[]})");
  // Unlike a macro's chain, an absent primary is written, as null. The array form needs its place
  // held, and the object form keeps the same three members whatever the chain contains.
  EXPECT_EQ(json::to_text(ActionChain{}), R"({"pre":[],"primary":null,"post":[]})");
  EXPECT_EQ(json::to_text(json::to_value(ActionChain{})), R"({"post":[],"pre":[],"primary":null})");
  EXPECT_EQ(json::to_text(KeyBinding{KeyName::JoystickClick, {}}),
            R"({"position":"joystick-click","chain":{"pre":[],"primary":null,"post":[]}})");

  // The string starts with a character of its own to show that the writer appends to what is there
  // and does not clear it first. A caller can therefore build a larger text around the steps.
  std::string steps = "x";
  write_chain_steps_json(steps, std::vector<ChainStep>{disabled, {Action::Macro{"m"}, 0}});
  EXPECT_EQ(
      steps,
      R"(x[{"action":{"kind":"disabled"},"delay_ms":250},{"action":{"kind":"macro","macro_id":"m"},"delay_ms":0}])");
  // No steps still give a complete JSON array, not an empty string.
  std::string none;
  write_chain_steps_json(none, {});
  EXPECT_EQ(none, "[]");

  // Members the records do not declare are gone after a read and a write.
  auto k = Keymap::from_text(R"({"schema_version":1,"device_id":"d","keycap_profile":"mac","note":1,"layers":[
      {"index":1,"name":"L","x":[],"bindings":[{"position":"a","chain":{"pre":[],"post":[],"y":null}}]}]})");
  ASSERT_TRUE(k) << k.error().text();
  std::string out;
  k->write_json(out);
  // Members the input left out do appear: version, macros, factory_revision and the chain's
  // primary are written with the values the reader gave them.
  EXPECT_EQ(
      out,
      R"({"schema_version":1,"version":0,"device_id":"d","keycap_profile":"mac","layers":[{"index":1,"name":"L",)"
      R"("bindings":[{"position":"a","chain":{"pre":[],"primary":null,"post":[]}}]}],"macros":[],"factory_revision":0})");
}

TEST(KeymapJson, FactoryKeymapRoundTripsAndReadsAsDeclared) {
  // The keymap goes out and back on four roads: compact text, indented text, a value, and a value
  // parsed from the indented text. Equality with the original is asked of each, so a member that a
  // writer drops or a reader skips fails here if its factory value is not the default, as with
  // factory_revision, which is 1.
  const Keymap factory = Keymap::factory_default("dev-1");
  std::string compact;
  factory.write_json(compact);
  const std::string pretty = factory.to_pretty_text();
  for (const auto& text : {compact, pretty}) {
    auto back = Keymap::from_text(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, factory);
  }
  auto from_value = Keymap::from_value(factory.to_value());
  ASSERT_TRUE(from_value);
  EXPECT_EQ(*from_value, factory);
  auto from_value_text = Keymap::from_value(*json::parse(pretty));
  ASSERT_TRUE(from_value_text);
  EXPECT_EQ(*from_value_text, factory);

  // Declared order, schema_version first and factory_revision last; every binding written with
  // its three chain members, the other layers' primaries null.
  EXPECT_TRUE(compact.starts_with(
      R"({"schema_version":1,"version":0,"device_id":"dev-1","keycap_profile":"pc","layers":[{"index":0,"name":"Base",)"
      R"("bindings":[{"position":"top-escape","chain":{"pre":[],"primary":{"kind":"writer-action","id":"writer.escape"},"post":[]}},)"
      R"({"position":"top-back","chain":{"pre":[],"primary":{"kind":"writer-action","id":"writer.navigateBack"},"post":[]}},)"))
      << compact.substr(0, 400);
  // The end of the text closes the last binding of the last layer, then gives macros, which are
  // empty but still written, and the revision.
  EXPECT_TRUE(compact.ends_with(
      R"({"position":"tallyglass-toggle","chain":{"pre":[],"primary":null,"post":[]}}]}],"macros":[],"factory_revision":1})"));
  // Each binding is spelled out whole, so a position is checked together with its action. The two
  // names often differ: num1 sends the key 1, and right-meta sends right-control. A keycode's key
  // is kept as text and need not be in the HID table: joystick-up is written here, though
  // lookup_key does not know it.
  for (
      const char* piece : {
          R"({"position":"top-dnd","chain":{"pre":[],"primary":{"kind":"writer-action","id":"scrivanta.focus.toggle"},"post":[]}})",
          R"({"position":"top-zap","chain":{"pre":[],"primary":{"kind":"keycode","key":"f14","modifiers":[]},"post":[]}})",
          R"({"position":"num1","chain":{"pre":[],"primary":{"kind":"keycode","key":"1","modifiers":[]},"post":[]}})",
          R"({"position":"num-backspace","chain":{"pre":[],"primary":{"kind":"keycode","key":"backspace","modifiers":[]},"post":[]}})",
          R"({"position":"right-meta","chain":{"pre":[],"primary":{"kind":"keycode","key":"right-control","modifiers":[]},"post":[]}})",
          R"({"position":"joystick-up","chain":{"pre":[],"primary":{"kind":"keycode","key":"joystick-up","modifiers":[]},"post":[]}})",
          R"({"position":"timer-start-stop","chain":{"pre":[],"primary":{"kind":"timer-action","id":"start"},"post":[]}})",
          R"({"position":"timer-reset","chain":{"pre":[],"primary":{"kind":"timer-action","id":"reset"},"post":[]}})",
          R"({"position":"tallyglass-toggle","chain":{"pre":[],"primary":{"kind":"tallyglass-action","id":"toggle-display"},"post":[]}})",
          R"({"index":1,"name":"Function","bindings":[{"position":"top-escape","chain":{"pre":[],"primary":null,"post":[]}},)",
          R"({"index":2,"name":"App Layer 2",)",
          R"({"index":3,"name":"App Layer 3",)",
      }) {
    EXPECT_NE(compact.find(piece), std::string::npos) << piece;
  }
  // A line break inside a string would be written as an escape, so a raw one could only come from
  // layout.
  EXPECT_EQ(compact.find('\n'), std::string::npos);
  // Two spaces for each level and one after the colon, with an empty array kept on its line as [].
  EXPECT_TRUE(
      pretty.starts_with("{\n  \"schema_version\": 1,\n  \"version\": 0,\n  \"device_id\": \"dev-1\",\n"
                         "  \"keycap_profile\": \"pc\",\n  \"layers\": [\n    {\n      \"index\": 0,\n"
                         "      \"name\": \"Base\",\n      \"bindings\": [\n        {\n"
                         "          \"position\": \"top-escape\",\n          \"chain\": {\n"
                         "            \"pre\": [],\n            \"primary\": {\n"
                         "              \"kind\": \"writer-action\",\n              \"id\": \"writer.escape\"\n"
                         "            },\n            \"post\": []\n          }\n        },\n"))
      << pretty.substr(0, 500);
  // The text stops at the closing brace, with no line break after it.
  EXPECT_TRUE(pretty.ends_with("  ],\n  \"macros\": [],\n  \"factory_revision\": 1\n}"));

  // As a value, every object's keys in byte order: device_id first, version last.
  const std::string value = json::to_text(factory.to_value());
  // Byte order holds at the inner levels too. In a chain, post comes before pre because o is below
  // r, and pre before primary because e is below i; in an action, id comes before kind. Declared
  // order would put pre and kind first.
  EXPECT_TRUE(value.starts_with(
      R"({"device_id":"dev-1","factory_revision":1,"keycap_profile":"pc","layers":[{"bindings":[{"chain":{"post":[],"pre":[],)"
      R"("primary":{"id":"writer.escape","kind":"writer-action"}},"position":"top-escape"},)"))
      << value.substr(0, 300);
  EXPECT_TRUE(value.ends_with(R"(],"index":3,"name":"App Layer 3"}],"macros":[],"schema_version":1,"version":0})"));
}

TEST(KeymapJson, DeepCopySharesNothing) {
  // Strings of 40 characters are too long for the space that common standard libraries keep inside
  // the string object, so their text lies in a buffer of its own, which a copy could wrongly
  // share. A short string would have its own address in any case and prove nothing.
  Keymap original = Keymap::factory_default(std::string(40, 'd'));
  // The factory leaves this chain's pre and the macros empty, and data() of an empty vector may be
  // null on both sides. Filling them first gives the address checks below real buffers to compare.
  original.layers[1].bindings[0].chain.pre.push_back({Action::Keycode{std::string(40, 'k'), {"ctrl"}}, 10});
  original.macros.push_back(
      {std::string(40, 'm'), {{"a", {"shift"}, 5}}, std::vector<ChainStep>{{Action::Disabled{}, 1}}});
  const Keymap before = original;

  Keymap copy = original.clone();
  EXPECT_EQ(copy, original);
  // Equal contents cannot tell a copied buffer from a shared one, so the addresses are compared as
  // well, from the outer strings and vectors down to the steps inside a binding and a macro.
  EXPECT_NE(copy.device_id.data(), original.device_id.data());
  EXPECT_NE(copy.layers.data(), original.layers.data());
  EXPECT_NE(copy.layers[1].bindings.data(), original.layers[1].bindings.data());
  EXPECT_NE(copy.layers[1].bindings[0].chain.pre.data(), original.layers[1].bindings[0].chain.pre.data());
  EXPECT_NE(copy.macros[0].id.data(), original.macros[0].id.data());
  EXPECT_NE(copy.macros[0].chain->data(), original.macros[0].chain->data());

  // The edits reach into the copy at different depths: a string replaced, a number set, a step's
  // action changed, nested vectors grown and emptied. After them the original must still equal the
  // snapshot taken before the clone.
  copy.device_id = "other";
  copy.layers[0].name = "Renamed";
  copy.layers[1].bindings[0].chain.pre[0].delay_ms = 999;
  // Writes one character in place, which does not move the string to a new buffer, so a shared one
  // would show the X in the original. The pointer from get_if is good because the step added above
  // holds a Keycode.
  copy.layers[1].bindings[0].chain.pre[0].action.get_if<Action::Keycode>()->key[0] = 'X';
  copy.layers[0].bindings[0].chain.primary = Action::Disabled{};
  copy.macros[0].steps[0].modifiers.push_back("alt");
  // Empties the chain but leaves it present; the original's must keep its one step.
  copy.macros[0].chain->clear();
  copy.macros.push_back({"n", {}, std::nullopt});
  EXPECT_EQ(original, before);

  // And the other way round.
  Keymap second = original.clone();
  // The edits so far went into the copy. Here the source changes after cloning, and the clone must
  // keep the factory's name.
  original.layers[2].name = "Changed";
  EXPECT_EQ(second.layers[2].name, "App Layer 2");
}

}  // namespace
}  // namespace scrivanta::protocol
