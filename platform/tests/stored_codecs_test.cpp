// The stored records on every reading path they are read on, with the messages a reader gives.
// Each table row is one input; its columns are what the in-memory value reader (keymap.json),
// the buffered-content reader (inside actions) and the text reader (history lines, preferences,
// device bonds, ble-devices.json) make of it: "ok", or the message. A column left empty (skip)
// is a path that record is never read on.

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "scrivanta/platform/stores/ble_devices.hpp"
#include "scrivanta/platform/stores/stored_codecs.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/protocol/keymap/action.hpp"
#include "scrivanta/protocol/keymap/keymap.hpp"

namespace {

using namespace scrivanta::platform;
using namespace scrivanta::protocol;
using ble_devices::RememberedBleDevice;

// Marks a path that must succeed. It says nothing about the values read; tests that care about
// those look at the record itself.
constexpr const char* kOk = "ok";
// An empty optional, not an empty string: `run` tests whether a column holds something, and an
// empty string would count as an expected message.
const std::optional<std::string> skip = std::nullopt;

// Rows are filled by position and the last three members have the same type, so swapping two of
// them would still compile and would compare each message with the wrong reader.
struct Row {
  std::string name;
  std::string input;
  std::optional<std::string> value;     // in-memory value
  std::optional<std::string> buffered;  // buffered content
  std::optional<std::string> text;      // JSON text
};

// Reduces a read result to the string a Row holds, so the same comparison serves accepted and
// refused input.
template <class T>
std::string outcome(const std::expected<T, json::Error>& r) {
  return r ? std::string(kOk) : r.error().text();
}

// Works in two steps, and a failure of the first gets its own prefix. Without it, input that is
// not JSON at all could pass for a refusal by the record's reader. Parsing first also explains why
// this path sees no repeated members and gives messages without a position.
template <class T>
std::string read_value(const std::string& input) {
  auto v = json::parse(input);
  if (!v) return "input does not parse: " + v.error().text();
  return outcome(json::from_value<T>(*v));
}

// The same two steps as `read_value`, but the intermediate form is buffered content. It keeps more
// of the number's kind than a parsed value does: a modifier given as `2` is called integer `2`
// here and just a number there.
template <class T>
std::string read_buffered(const std::string& input) {
  auto c = json::buffer_text(input);
  if (!c) return "input does not parse: " + c.error().text();
  return outcome(json::from_content<T>(*c));
}

// Reads in a single pass, with no separate parse step. Broken JSON and a wrong record both arrive
// as the reader's own error, with line and column, so no prefix is needed.
template <class T>
std::string read_text(const std::string& input) {
  return outcome(json::from_text<T>(input));
}

// The record type is given by the caller, as in `run<Layer>`, because nothing in the rows would
// let it be deduced.
template <class T>
void run(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    // The trace lasts for one turn of the loop and adds the row's name and input to a failure in
    // it. The label after each EXPECT then tells which of the three readers disagreed.
    SCOPED_TRACE(row.name + ": " + row.input);
    if (row.value) {
      EXPECT_EQ(read_value<T>(row.input), *row.value) << "in-memory value";
    }
    if (row.buffered) {
      EXPECT_EQ(read_buffered<T>(row.input), *row.buffered) << "buffered content";
    }
    if (row.text) {
      EXPECT_EQ(read_text<T>(row.input), *row.text) << "JSON text";
    }
  }
}

// Reads on every given path and hands each result to `check`.
template <class T>
void each_path(const std::string& input, const std::function<void(const T&)>& check, bool buffered = false) {
  // `check` is called once for each path, so it must hold for every path and must not count on
  // being run just once. By default these are the parsed value and the text; the buffered path
  // joins when the last argument is true.
  auto v = json::parse(input);
  // A failed ASSERT returns from this helper, not from the test that called it. The later paths
  // are then not tried, but the statements after the call still run.
  ASSERT_TRUE(v) << input;
  auto a = json::from_value<T>(*v);
  ASSERT_TRUE(a) << a.error().text();
  check(*a);
  auto b = json::from_text<T>(input);
  ASSERT_TRUE(b) << b.error().text();
  check(*b);
  if (buffered) {
    auto c = json::from_content<T>(*json::buffer_text(input));
    ASSERT_TRUE(c) << c.error().text();
    check(*c);
  }
}

template <class T>
std::string compact(const T& v) {
  return json::to_text(v);
}
template <class T>
std::string pretty(const T& v) {
  return json::to_text(v, json::TextWriter::Style::pretty);
}

const std::string kLayers = R"([{"index":0,"name":"Base","bindings":[]}])";

// `members` goes in right after the closing bracket of `layers`, so it must be empty or begin with
// a comma. The columns in the table depend on the fixed part, which is 72 characters long: with
// `,"version":-1` the comma is column 73, the name takes 74 to 82, the colon 83, and the number
// ends at 85, the column the message gives. Changing the device id here moves those columns.
std::string keymap_with(const std::string& members) {
  return R"({"schema_version":1,"device_id":"kb-1","keycap_profile":"pc","layers":[])" + members + "}";
}

// ---- Keymap and its records

TEST(KeymapCodec, Table) {
  // As an array the record needs its first five elements, up to `layers`; `macros` and
  // `factory_revision` may be left off the end. `version` also has a default, but it stands before
  // required elements, so its place must be filled. A surplus element is counted on the value path
  // but met as trailing characters on the text path, at column 26 where the eighth element stands.
  // A missing member is named in the record's order, not the input's. The value path calls
  // fractions and out-of-range numbers simply an invalid number.
  run<Keymap>({
      {"minimal object", keymap_with(""), kOk, skip, kOk},
      {"array of five", R"([1,0,"kb-1","pc",[]])", kOk, skip, kOk},
      {"array of seven", R"([1,0,"kb-1","pc",[],[],1])", kOk, skip, kOk},
      {"array of four", R"([1,0,"kb-1","pc"])", "invalid length 4, expected struct Keymap with 7 elements", skip,
       "invalid length 4, expected struct Keymap with 7 elements at line 1 column 17"},
      {"array of eight", R"([1,0,"kb-1","pc",[],[],1,2])", "invalid length 8, expected fewer elements in array", skip,
       "trailing characters at line 1 column 26"},
      {"no schema_version", R"({"device_id":"kb-1","keycap_profile":"pc","layers":[]})",
       "missing field `schema_version`", skip, "missing field `schema_version` at line 1 column 54"},
      {"no device_id nor layers: first in table order", R"({"schema_version":1,"keycap_profile":"pc"})",
       "missing field `device_id`", skip, "missing field `device_id` at line 1 column 42"},
      {"keycap profile blank", R"({"schema_version":1,"device_id":"d","keycap_profile":"blank","layers":[]})", kOk,
       skip, kOk},
      {"keycap profile as one-member object",
       R"({"schema_version":1,"device_id":"d","keycap_profile":{"pc":null},"layers":[]})", kOk, skip, kOk},
      {"keycap profile in capitals", R"({"schema_version":1,"device_id":"d","keycap_profile":"PC","layers":[]})",
       "unknown variant `PC`, expected one of `mac`, `pc`, `blank`, `custom`", skip,
       "unknown variant `PC`, expected one of `mac`, `pc`, `blank`, `custom` at line 1 column 57"},
      {"keycap profile object of two",
       R"({"schema_version":1,"device_id":"d","keycap_profile":{"pc":null,"mac":null},"layers":[]})",
       "invalid value: map, expected map with a single key", skip, "expected value at line 1 column 63"},
      {"keycap profile a number", R"({"schema_version":1,"device_id":"d","keycap_profile":2,"layers":[]})",
       "invalid type: number, expected string or map", skip, "expected value at line 1 column 54"},
      {"schema_version a fraction", R"({"schema_version":1.0,"device_id":"d","keycap_profile":"pc","layers":[]})",
       "invalid number", skip, "invalid type: floating point `1.0`, expected u32 at line 1 column 21"},
      {"version negative", keymap_with(R"(,"version":-1)"), "invalid number", skip,
       "invalid value: integer `-1`, expected u32 at line 1 column 85"},
      {"version as a string", keymap_with(R"(,"version":"3")"), "invalid type: string \"3\", expected u32", skip,
       "invalid type: string \"3\", expected u32 at line 1 column 86"},
      {"layers not a list", R"({"schema_version":1,"device_id":"d","keycap_profile":"pc","layers":{}})",
       "invalid type: map, expected a sequence", skip, "invalid type: map, expected a sequence at line 1 column 67"},
      {"unknown member skipped", keymap_with(R"(,"note":{"deep":[1,2]})"), kOk, skip, kOk},
      {"record of the wrong type", R"("keymap")", "invalid type: string \"keymap\", expected struct Keymap", skip,
       "invalid type: string \"keymap\", expected struct Keymap at line 1 column 8"},
  });
}

// What is left out on reading is filled in and then written, so a keymap that is read and saved
// grows to its full seven members.
TEST(KeymapCodec, DefaultsAreWrittenBackWhole) {
  each_path<Keymap>(keymap_with(""), [](const Keymap& k) {
    EXPECT_EQ(k.version, 0u);
    EXPECT_TRUE(k.macros.empty());
    EXPECT_EQ(k.factory_revision, 0u);
    EXPECT_EQ(
        compact(k),
        R"({"schema_version":1,"version":0,"device_id":"kb-1","keycap_profile":"pc","layers":[],"macros":[],"factory_revision":0})");
  });
  // The stored word `blank` does not survive a round trip: once read it is the Custom profile and
  // nothing remembers the older spelling.
  each_path<Keymap>(R"({"schema_version":1,"device_id":"d","keycap_profile":"blank","layers":[]})",
                    [](const Keymap& k) {
                      EXPECT_EQ(k.keycap_profile, KeycapProfile::Custom);
                      EXPECT_NE(compact(k).find(R"("keycap_profile":"custom")"), std::string::npos);
                    });
  // The one-member object form with a null inside gives the same profile as the plain string
  // `"pc"`.
  each_path<Keymap>(R"({"schema_version":1,"device_id":"d","keycap_profile":{"pc":null},"layers":[]})",
                    [](const Keymap& k) { EXPECT_EQ(k.keycap_profile, KeycapProfile::Pc); });
}

// Only the device id and the layer are set, so `schema_version` 1 and the `pc` profile in the
// expected text come from a fresh Keymap. Changing those defaults changes this output.
TEST(KeymapCodec, PrettyForm) {
  Keymap k;
  k.device_id = "kb-1";
  k.layers.push_back(Layer{0, "Base", {}});
  EXPECT_EQ(pretty(k),
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"version\": 0,\n"
            "  \"device_id\": \"kb-1\",\n"
            "  \"keycap_profile\": \"pc\",\n"
            "  \"layers\": [\n"
            "    {\n"
            "      \"index\": 0,\n"
            "      \"name\": \"Base\",\n"
            "      \"bindings\": []\n"
            "    }\n"
            "  ],\n"
            "  \"macros\": [],\n"
            "  \"factory_revision\": 0\n"
            "}");
}

// An index is an unsigned byte: 255 is accepted, 256 and -1 are refused. `1e0` is refused as well,
// although it equals 1, because exponent notation makes it a floating point number. The text
// reader points at the last character of a refused number, column 12 for `256`. A repeated `name`
// separates the paths: the text reader stops at the second name's closing quote, column 28, while
// the value reader finds a single name.
TEST(LayerCodec, Table) {
  run<Layer>({
      {"object", R"({"index":255,"name":"L","bindings":[]})", kOk, skip, kOk},
      {"array of three", R"([1,"L",[]])", kOk, skip, kOk},
      {"array of two", R"([1,"L"])", "invalid length 2, expected struct Layer with 3 elements", skip,
       "invalid length 2, expected struct Layer with 3 elements at line 1 column 7"},
      {"array of four", R"([1,"L",[],0])", "invalid length 4, expected fewer elements in array", skip,
       "trailing characters at line 1 column 11"},
      {"index 256", R"({"index":256,"name":"L","bindings":[]})", "invalid number", skip,
       "invalid value: integer `256`, expected u8 at line 1 column 12"},
      {"index -1", R"({"index":-1,"name":"L","bindings":[]})", "invalid number", skip,
       "invalid value: integer `-1`, expected u8 at line 1 column 11"},
      {"index with exponent", R"({"index":1e0,"name":"L","bindings":[]})", "invalid number", skip,
       "invalid type: floating point `1.0`, expected u8 at line 1 column 12"},
      {"index null", R"({"index":null,"name":"L","bindings":[]})", "invalid type: unit value, expected u8", skip,
       "invalid type: unit value, expected u8 at line 1 column 13"},
      {"name twice (a parsed value keeps the last)", R"({"index":0,"name":"A","name":"B","bindings":[]})", kOk, skip,
       "duplicate field `name` at line 1 column 28"},
      {"no bindings", R"({"index":0,"name":"L"})", "missing field `bindings`", skip,
       "missing field `bindings` at line 1 column 22"},
      {"extra member", R"({"index":0,"name":"L","bindings":[],"colour":"red"})", kOk, skip, kOk},
  });
}

// Unknown members are tolerated but lost, so reading and saving a layer removes `colour`.
// StoredBond, further down, behaves differently and keeps them.
TEST(LayerCodec, ExtraMemberIsNotWrittenBack) {
  each_path<Layer>(R"({"index":0,"name":"L","bindings":[],"colour":"red"})",
                   [](const Layer& l) { EXPECT_EQ(compact(l), R"({"index":0,"name":"L","bindings":[]})"); });
}

TEST(KeyBindingCodec, Table) {
  // A valid chain shared by the rows, so that a refusal comes from the part a row varies. It
  // spells out the null primary, though the chain could do without it.
  const std::string chain = R"({"pre":[],"primary":null,"post":[]})";
  // The row for an unknown position compares the whole list of names in order, so a new position
  // has to be added there too. An object where null is expected is reported at column 21, the
  // colon before the brace, because the reader refuses it on sight of the brace without consuming
  // it.
  run<KeyBinding>({
      {"object", R"({"position":"space","chain":)" + chain + "}", kOk, skip, kOk},
      {"array", R"(["space",)" + chain + "]", kOk, skip, kOk},
      {"array of one", R"(["space"])", "invalid length 1, expected struct KeyBinding with 2 elements", skip,
       "invalid length 1, expected struct KeyBinding with 2 elements at line 1 column 9"},
      {"position as one-member object", R"({"position":{"space":null},"chain":)" + chain + "}", kOk, skip, kOk},
      {"position object with empty object", R"({"position":{"space":{}},"chain":)" + chain + "}",
       "invalid type: map, expected unit", skip, "invalid type: map, expected unit at line 1 column 21"},
      {"unknown position", R"({"position":"spacebar","chain":)" + chain + "}",
       "unknown variant `spacebar`, expected one of `top-escape`, `top-back`, `top-forward`, `top-find`, "
       "`top-replace`, `top-reload`, `top-document-top`, `top-document-bottom`, `top-paragraph-up`, "
       "`top-paragraph-down`, `top-print`, `top-undo`, `top-redo`, `top-dnd`, `top-zap`, `top-pow`, `top-bam`, "
       "`num-grave`, `num1`, `num2`, `num3`, `num4`, `num5`, `num6`, `num7`, `num8`, `num9`, `num0`, `num-minus`, "
       "`num-equals`, `num-backspace`, `tab`, `q`, `w`, `e`, `r`, `t`, `y`, `u`, `i`, `o`, `p`, `left-bracket`, "
       "`right-bracket`, `backslash`, `caps-lock`, `a`, `s`, `d`, `f`, `g`, `h`, `j`, `k`, `l`, `semicolon`, "
       "`quote`, `enter`, `left-shift`, `z`, `x`, `c`, `v`, `b`, `n`, `m`, `comma`, `period`, `slash`, "
       "`right-shift`, `left-control`, `left-alt`, `left-meta`, `space`, `right-meta`, `right-alt`, `function`, "
       "`special`, `insert`, `delete`, `home`, `end`, `page-up`, `page-down`, `arrow-up`, `arrow-down`, "
       "`arrow-left`, `arrow-right`, `joystick-click`, `joystick-rotate-right`, `joystick-rotate-left`, "
       "`joystick-up`, `joystick-down`, `joystick-left`, `joystick-right`, `timer-start-stop`, `timer-reset`, "
       "`tallyglass-toggle`",
       skip, std::nullopt},
      {"no chain", R"({"position":"space"})", "missing field `chain`", skip,
       "missing field `chain` at line 1 column 20"},
  });
}

TEST(ActionChainCodec, Table) {
  // `primary` may be missing from an object but not from an array. It sits between two required
  // lists, so an array without it could not tell where `post` begins; `null` has to hold the
  // place, as in `[[],null,[]]`. Errors inside a step or an action are reported where they occur:
  // the step without a delay ends at column 38, and that is the column given, not the end of the
  // chain.
  run<ActionChain>({
      {"object", R"({"pre":[],"primary":{"kind":"disabled"},"post":[]})", kOk, skip, kOk},
      {"no primary", R"({"pre":[],"post":[]})", kOk, skip, kOk},
      {"array with null primary", R"([[],null,[]])", kOk, skip, kOk},
      {"array without the primary position", R"([[]])", "invalid length 1, expected struct ActionChain with 3 elements",
       skip, "invalid length 1, expected struct ActionChain with 3 elements at line 1 column 4"},
      {"array of two", R"([[],null])", "invalid length 2, expected struct ActionChain with 3 elements", skip,
       "invalid length 2, expected struct ActionChain with 3 elements at line 1 column 9"},
      {"no post", R"({"pre":[],"primary":null})", "missing field `post`", skip,
       "missing field `post` at line 1 column 25"},
      {"no pre", R"({"primary":null,"post":[]})", "missing field `pre`", skip,
       "missing field `pre` at line 1 column 26"},
      {"step without delay", R"({"pre":[{"action":{"kind":"disabled"}}],"post":[]})", "missing field `delay_ms`", skip,
       "missing field `delay_ms` at line 1 column 38"},
      {"primary of unknown kind", R"({"pre":[],"primary":{"kind":"Keycode"},"post":[]})",
       "unknown variant `Keycode`, expected one of `keycode`, `macro`, `layer-mod`, `writer-action`, "
       "`launcher-app`, `launcher-url`, `timer-action`, `tallyglass-action`, `media-key`, `disabled`",
       skip,
       "unknown variant `Keycode`, expected one of `keycode`, `macro`, `layer-mod`, `writer-action`, "
       "`launcher-app`, `launcher-url`, `timer-action`, `tallyglass-action`, `media-key`, `disabled` at line 1 "
       "column 37"},
      {"primary tag not a string", R"({"pre":[],"primary":{"kind":3},"post":[]})",
       "invalid type: number, expected variant identifier", skip,
       "invalid type: integer `3`, expected variant identifier at line 1 column 29"},
  });
}

// An absent primary and a null one become the same empty optional, and the writer spells it as
// null, so the member appears even if the input lacked it.
TEST(ActionChainCodec, MissingPrimaryIsWrittenAsNull) {
  each_path<ActionChain>(R"({"pre":[],"post":[]})", [](const ActionChain& c) {
    EXPECT_FALSE(c.primary);
    EXPECT_EQ(compact(c), R"({"pre":[],"primary":null,"post":[]})");
  });
}

// `chain` is the last member, so an array may stop after `steps`: two and three elements are both
// accepted, where ActionChain insists on all of its three.
TEST(MacroDefinitionCodec, Table) {
  run<MacroDefinition>({
      {"with chain", R"({"id":"m","steps":[],"chain":[]})", kOk, skip, kOk},
      {"chain null", R"({"id":"m","steps":[],"chain":null})", kOk, skip, kOk},
      {"no chain", R"({"id":"m","steps":[]})", kOk, skip, kOk},
      {"array of two", R"(["m",[]])", kOk, skip, kOk},
      {"array of three", R"(["m",[],[]])", kOk, skip, kOk},
      {"array of one", R"(["m"])", "invalid length 1, expected struct MacroDefinition with 3 elements", skip,
       "invalid length 1, expected struct MacroDefinition with 3 elements at line 1 column 5"},
      {"array of four", R"(["m",[],[],1])", "invalid length 4, expected fewer elements in array", skip,
       "trailing characters at line 1 column 12"},
      {"no steps", R"({"id":"m"})", "missing field `steps`", skip, "missing field `steps` at line 1 column 10"},
  });
  // A null chain is read as no chain and then left out on writing, unlike the primary of an
  // ActionChain, which is written as null.
  each_path<MacroDefinition>(R"({"id":"m","steps":[],"chain":null})", [](const MacroDefinition& d) {
    EXPECT_FALSE(d.chain);
    EXPECT_EQ(compact(d), R"({"id":"m","steps":[]})");
  });
  // An empty list is still a chain and is written back as `[]`. Code that treats an empty chain
  // like a missing one would lose this difference.
  each_path<MacroDefinition>(R"({"id":"m","steps":[],"chain":[]})", [](const MacroDefinition& d) {
    ASSERT_TRUE(d.chain);
    EXPECT_EQ(compact(d), R"({"id":"m","steps":[],"chain":[]})");
  });
}

// Modifiers are plain strings in a step, so `"anything"` is accepted, whereas a Keystroke takes
// just the five known names. The list can be missing from an object, but an array must hold its
// place because the required delay follows. The delay is a u32: 4294967296 is two to the power of
// 32, one more than fits.
TEST(MacroStepCodec, Table) {
  run<MacroStep>({
      {"full", R"({"keycode":"a","modifiers":["anything"],"delay_ms":5})", kOk, skip, kOk},
      {"no modifiers", R"({"keycode":"a","delay_ms":5})", kOk, skip, kOk},
      {"array of three", R"(["a",[],5])", kOk, skip, kOk},
      {"array of two", R"(["a",[]])", "invalid length 2, expected struct MacroStep with 3 elements", skip,
       "invalid length 2, expected struct MacroStep with 3 elements at line 1 column 8"},
      {"no delay", R"({"keycode":"a"})", "missing field `delay_ms`", skip,
       "missing field `delay_ms` at line 1 column 15"},
      {"delay beyond u32", R"({"keycode":"a","delay_ms":4294967296})", "invalid number", skip,
       "invalid value: integer `4294967296`, expected u32 at line 1 column 36"},
  });
  // The missing list is read as an empty one and written as `[]`, so the step is saved with its
  // three members.
  each_path<MacroStep>(R"({"keycode":"a","delay_ms":5})", [](const MacroStep& s) {
    EXPECT_TRUE(s.modifiers.empty());
    EXPECT_EQ(compact(s), R"({"keycode":"a","modifiers":[],"delay_ms":5})");
  });
}

// The fallback keystroke is read from the members an action reader buffered, and from the other
// two paths where an action is read whole.
TEST(KeystrokeCodec, Table) {
  // This table fills all three columns, so it shows best how the messages differ. For an array of
  // three, the value reader expects fewer elements, the buffered reader names the two it wanted,
  // and the text reader complains of trailing characters at column 15. For a modifier given as a
  // number, the text reader says just that it expected a value. Unlike in a macro step,
  // `modifiers` has no default here. Rewording one reader's message does not reword the others.
  run<Keystroke>({
      {"object", R"({"modifiers":["cmd","shift"],"key":"a"})", kOk, kOk, kOk},
      {"array", R"([["ctrl"],"a"])", kOk, kOk, kOk},
      {"array of one", R"([["ctrl"]])", "invalid length 1, expected struct Keystroke with 2 elements",
       "invalid length 1, expected struct Keystroke with 2 elements",
       "invalid length 1, expected struct Keystroke with 2 elements at line 1 column 10"},
      {"array of three", R"([["ctrl"],"a",1])", "invalid length 3, expected fewer elements in array",
       "invalid length 3, expected 2 elements in sequence", "trailing characters at line 1 column 15"},
      {"no modifiers", R"({"key":"a"})", "missing field `modifiers`", "missing field `modifiers`",
       "missing field `modifiers` at line 1 column 11"},
      {"modifier as one-member object", R"({"modifiers":[{"alt":null}],"key":"a"})", kOk, kOk, kOk},
      {"modifier object of two", R"({"modifiers":[{"alt":null,"cmd":null}],"key":"a"})",
       "invalid value: map, expected map with a single key", "invalid value: map, expected map with a single key",
       "expected value at line 1 column 25"},
      {"modifier a number", R"({"modifiers":[2],"key":"a"})", "invalid type: number, expected string or map",
       "invalid type: integer `2`, expected string or map", "expected value at line 1 column 15"},
      {"unknown modifier", R"({"modifiers":["super"],"key":"a"})",
       "unknown variant `super`, expected one of `cmd`, `ctrl`, `alt`, `shift`, `meta`",
       "unknown variant `super`, expected one of `cmd`, `ctrl`, `alt`, `shift`, `meta`",
       "unknown variant `super`, expected one of `cmd`, `ctrl`, `alt`, `shift`, `meta` at line 1 column 21"},
  });
}

// The fragment is searched for instead of comparing the whole action, so the test is tied to the
// keystroke's form and member order and not to the members around it.
TEST(KeystrokeCodec, FallbackIsWrittenInsideTheAction) {
  Action a = Action::WriterAction{"scrivanta.zap", Keystroke{{Modifier::Cmd, Modifier::Shift}, "a"}};
  const std::string text = compact(a);
  EXPECT_NE(text.find(R"("fallback":{"modifiers":["cmd","shift"],"key":"a"})"), std::string::npos) << text;
}

// ---- The platform's own records

TEST(FullDeviceSettingsCodec, Table) {
  // Only `device_id` is required in an object, yet an array needs three elements: just the last,
  // `focus_profiles`, may be left off. The profiles are held as text that happens to look like
  // JSON, so `"{}"` is accepted and a bare `{}` is refused. A fault in the nested keymap is
  // reported at the keymap's own closing brace, column 84, one before the end of the record.
  run<FullDeviceSettings>({
      {"only device_id", R"({"device_id":"kb-1"})", skip, skip, kOk},
      {"all four", R"({"device_id":"kb-1","keymap":null,"slot_profiles":"{}","focus_profiles":"[]"})", skip, skip, kOk},
      {"with a keymap", R"({"device_id":"kb-1","keymap":)" + keymap_with("") + "}", skip, skip, kOk},
      {"array of three", R"(["kb-1",null,null])", skip, skip, kOk},
      {"array of four", R"(["kb-1",null,null,"x"])", skip, skip, kOk},
      {"array of two", R"(["kb-1",null])", skip, skip,
       "invalid length 2, expected struct FullDeviceSettings with 4 elements at line 1 column 13"},
      {"array of five", R"(["kb-1",null,null,null,1])", skip, skip, "trailing characters at line 1 column 24"},
      {"no device_id", R"({"keymap":null})", skip, skip, "missing field `device_id` at line 1 column 15"},
      {"device_id twice", R"({"device_id":"a","device_id":"b"})", skip, skip,
       "duplicate field `device_id` at line 1 column 28"},
      {"profiles not text", R"({"device_id":"a","slot_profiles":{}})", skip, skip,
       "invalid type: map, expected a string at line 1 column 33"},
      {"keymap missing its layers",
       R"({"device_id":"a","keymap":{"schema_version":1,"device_id":"a","keycap_profile":"pc"}})", skip, skip,
       "missing field `layers` at line 1 column 84"},
  });
  // Also read from a parsed value by whoever holds one.
  EXPECT_EQ(read_value<FullDeviceSettings>(R"({"keymap":null})"), "missing field `device_id`");
}

// Missing members are read as empty optionals and come back as explicit nulls, so the saved form
// shows all four members.
TEST(FullDeviceSettingsCodec, AbsentValuesAreWrittenAsNull) {
  auto s = json::from_text<FullDeviceSettings>(R"({"device_id":"kb-1"})");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->keymap);
  EXPECT_FALSE(s->slot_profiles);
  EXPECT_FALSE(s->focus_profiles);
  EXPECT_EQ(compact(*s), R"({"device_id":"kb-1","keymap":null,"slot_profiles":null,"focus_profiles":null})");
  // The slot profiles hold quotes and brackets on purpose. They must be escaped inside the outer
  // text and restored on reading, or the comparison with the original fails.
  FullDeviceSettings full{"kb-1", Keymap{}, "{\"slots\":[]}", "x"};
  auto back = json::from_text<FullDeviceSettings>(compact(full));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, full);
}

TEST(TypingTestResultCodec, Table) {
  // The members stand in the order the writer uses and without spaces, because the last check
  // compares this very text with the written form.
  const std::string all =
      R"({"finished_at_ms":-5,"duration_s":60,"average_wpm":70,"peak_wpm":90,"accuracy_pct":97,"words":70,"misses":3,"corrections":2})";
  // The end time is a signed 64-bit number, hence -5 is valid, while the other members are u32 and
  // refuse -7. The upper end is probed with 9223372036854775808, one above the largest i64. In the
  // row with a repeated member the paths fail for different reasons: the text reader meets the
  // second `words` at column 18 before it can look for missing members, while the value reader has
  // one `words` left and reports the first missing member instead.
  run<TypingTestResult>({
      {"every member, negative end time", all, kOk, skip, kOk},
      {"array of eight", "[1,2,3,4,5,6,7,8]", kOk, skip, kOk},
      {"array of seven", "[1,2,3,4,5,6,7]", "invalid length 7, expected struct TypingTestResult with 8 elements", skip,
       "invalid length 7, expected struct TypingTestResult with 8 elements at line 1 column 15"},
      {"array of nine", "[1,2,3,4,5,6,7,8,9]", "invalid length 9, expected fewer elements in array", skip,
       "trailing characters at line 1 column 18"},
      {"missing peak and words: first in table order",
       R"({"finished_at_ms":1,"duration_s":60,"average_wpm":70,"accuracy_pct":97,"misses":3,"corrections":2})",
       "missing field `peak_wpm`", skip, "missing field `peak_wpm` at line 1 column 98"},
      {"empty object", "{}", "missing field `finished_at_ms`", skip,
       "missing field `finished_at_ms` at line 1 column 2"},
      {"repeated member", R"({"words":1,"words":2})", "missing field `finished_at_ms`", skip,
       "duplicate field `words` at line 1 column 18"},
      {"negative count", R"([1,2,3,4,5,6,-7,8])", "invalid number", skip,
       "invalid value: integer `-7`, expected u32 at line 1 column 15"},
      {"fractional seconds", R"([1,2.5,3,4,5,6,7,8])", "invalid number", skip,
       "invalid type: floating point `2.5`, expected u32 at line 1 column 6"},
      {"end time beyond i64", R"([9223372036854775808,2,3,4,5,6,7,8])", "invalid number", skip,
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 20"},
      {"count as a string", R"([1,"2",3,4,5,6,7,8])", "invalid type: string \"2\", expected u32", skip,
       "invalid type: string \"2\", expected u32 at line 1 column 6"},
      {"null count", R"([1,null,3,4,5,6,7,8])", "invalid type: unit value, expected u32", skip,
       "invalid type: unit value, expected u32 at line 1 column 7"},
  });
  auto r = json::from_text<TypingTestResult>(all);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->finished_at_ms, -5);
  EXPECT_EQ(compact(*r), all);
}

TEST(RememberedBleDeviceCodec, Table) {
  // No member is required, so `{}` and `[]` both give a record with no ids and no last-seen time.
  // Too many elements or a wrong type are still refused.
  run<RememberedBleDevice>({
      {"empty object", "{}", skip, skip, kOk},
      {"both members", R"({"peripheral_ids":["p1","p1"],"last_seen":"2026-01-01T00:00:00Z"})", skip, skip, kOk},
      {"last_seen null", R"({"peripheral_ids":[],"last_seen":null})", skip, skip, kOk},
      {"empty array", "[]", skip, skip, kOk},
      {"array of two", R"([["p"],"t"])", skip, skip, kOk},
      {"array of three", R"([["p"],"t",1])", skip, skip, "trailing characters at line 1 column 12"},
      {"id twice", R"({"peripheral_ids":[],"peripheral_ids":[]})", skip, skip,
       "duplicate field `peripheral_ids` at line 1 column 37"},
      {"ids not texts", R"({"peripheral_ids":[1]})", skip, skip,
       "invalid type: integer `1`, expected a string at line 1 column 20"},
      {"unknown member", R"({"rssi":-40})", skip, skip, kOk},
  });
  // Three treatments meet in one output: the unknown `rssi` is dropped, the null `last_seen` is
  // left out, and the empty id list is written although the input had none.
  auto r = json::from_text<RememberedBleDevice>(R"({"rssi":-40,"last_seen":null})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->last_seen);
  EXPECT_EQ(compact(*r), R"({"peripheral_ids":[]})");
  auto dup = json::from_text<RememberedBleDevice>(R"({"peripheral_ids":["p1","p1"]})");
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->peripheral_ids.size(), 2u);  // duplicates are kept as stored
}

TEST(StoredBondCodec, Table) {
  // A bond is read from an object only. The array is refused at column 0, before a character has
  // been consumed, even though its elements would fit the members. Absent and null are not the
  // same for each member: `secret_sealed` may be null, but `stale` may only be absent or a
  // boolean.
  run<StoredBond>({
      {"only stale", R"({"stale":true})", skip, skip, kOk},
      {"every member",
       R"({"secret_hex":"00ff","secret_sealed":null,"created_at":"t","proven_generation":3,"stale":false})", skip, skip,
       kOk},
      {"nothing at all", "{}", skip, skip, kOk},
      {"an array", R"([null,null,null,null,false])", skip, skip,
       "invalid type: sequence, expected struct StoredBond at line 1 column 0"},
      {"stale twice", R"({"stale":true,"stale":false})", skip, skip, "duplicate field `stale` at line 1 column 21"},
      {"generation negative", R"({"proven_generation":-1})", skip, skip,
       "invalid value: integer `-1`, expected u32 at line 1 column 23"},
      {"stale null", R"({"stale":null})", skip, skip,
       "invalid type: unit value, expected a boolean at line 1 column 13"},
      {"secret a number", R"({"secret_hex":12})", skip, skip,
       "invalid type: integer `12`, expected a string at line 1 column 16"},
  });
  // Members without a value are left out, not written as null as FullDeviceSettings does, so a
  // bond with nothing but the flag stays that short. The flag itself is written even when false,
  // as the next test shows.
  auto only = json::from_text<StoredBond>(R"({"stale":true})");
  ASSERT_TRUE(only);
  EXPECT_TRUE(only->stale);
  EXPECT_FALSE(only->secret_hex || only->secret_sealed || only->created_at || only->proven_generation);
  EXPECT_EQ(compact(*only), R"({"stale":true})");
}

// The input mixes known and unknown members in no particular order. `zeta` and `alpha` are the
// unknown ones, and they are the two entries expected in `kept`.
TEST(StoredBondCodec, UnknownMembersAreKeptAfterStale) {
  auto bond = json::from_text<StoredBond>(
      R"({"zeta":{"b":2,"a":1},"secret_sealed":"s","alpha":[1.50],"stale":false,"created_at":"2026-01-01T00:00:00Z"})");
  ASSERT_TRUE(bond) << bond.error().text();
  EXPECT_EQ(bond->kept.size(), 2u);
  // Known members come first in the record's order, then the kept ones sorted by name, also inside
  // nested objects: `a` comes before `b` although the input had it the other way round. `1.50`
  // keeps its final zero, so a kept number must not pass through a floating point type, which
  // would forget it.
  EXPECT_EQ(pretty(*bond),
            "{\n"
            "  \"secret_sealed\": \"s\",\n"
            "  \"created_at\": \"2026-01-01T00:00:00Z\",\n"
            "  \"stale\": false,\n"
            "  \"alpha\": [\n"
            "    1.50\n"
            "  ],\n"
            "  \"zeta\": {\n"
            "    \"a\": 1,\n"
            "    \"b\": 2\n"
            "  }\n"
            "}");
  // Reading the written text gives an equal bond, so rewriting the file does not wear away the
  // unknown members.
  auto again = json::from_text<StoredBond>(pretty(*bond));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *bond);
}

TEST(BleDevicesDocCodec, Table) {
  // Just `schema_version` is required, so an array may stop after any element from the first on,
  // while an empty one is refused. Text after the object is an error, but the space before it is
  // skipped, which puts the message at column 22, on the `x`. The invalid byte is at column 35,
  // yet the error gives 36, the closing quote, since the string is checked once it has been read
  // to its end.
  run<ble_devices::BleDevicesDoc>({
      {"only schema_version", R"({"schema_version":1})", skip, skip, kOk},
      {"empty object", "{}", skip, skip, "missing field `schema_version` at line 1 column 2"},
      {"empty array", "[]", skip, skip,
       "invalid length 0, expected struct BleDevicesDoc with 5 elements at line 1 column 2"},
      {"array of five", R"([1,{},["a"],{"p":"a"},true])", skip, skip, kOk},
      {"array of two", R"([1,{"s":{}}])", skip, skip, kOk},
      {"array of six", R"([1,{},[],{},false,0])", skip, skip, "trailing characters at line 1 column 19"},
      {"quarantine twice", R"({"schema_version":1,"quarantine":true,"quarantine":false})", skip, skip,
       "duplicate field `quarantine` at line 1 column 50"},
      {"forgotten not texts", R"({"schema_version":1,"forgotten":[1]})", skip, skip,
       "invalid type: integer `1`, expected a string at line 1 column 34"},
      {"remembered entry of the wrong type", R"({"schema_version":1,"remembered":{"s":5}})", skip, skip,
       "invalid type: integer `5`, expected struct RememberedBleDevice at line 1 column 39"},
      {"text after the object", R"({"schema_version":1} x)", skip, skip, "trailing characters at line 1 column 22"},
      {"empty text", "", skip, skip, "EOF while parsing a value at line 1 column 0"},
      {"string not UTF-8", "{\"schema_version\":1,\"forgotten\":[\"\xff\"]}", skip, skip,
       "invalid unicode code point at line 1 column 36"},
  });
}

TEST(BleDevicesDocCodec, Forms) {
  // The input is deliberately untidy: a repeated id, `s2` ahead of `s1`, and unknown members both
  // at the top level and inside an entry.
  auto doc = ble_devices::BleDevicesDoc::read_json_text(
      R"({"schema_version":1,"forgotten":["b","a","b"],"remembered":{"s2":{"peripheral_ids":["p"],"x":1},"s1":{"last_seen":null}},"extra":true})");
  ASSERT_TRUE(doc) << doc.error().text();
  // Three ids are given and two remain, so `forgotten` holds each id once, unlike
  // `peripheral_ids`, where repeats are kept.
  EXPECT_EQ(doc->forgotten.size(), 2u);
  EXPECT_FALSE(doc->quarantine);
  // The order in the file does not depend on the input: `s1` comes before `s2` and `a` before `b`.
  // Both unknown members are gone, and the null `last_seen` is left out. The cache and the
  // quarantine flag are written with their defaults.
  EXPECT_EQ(*doc->write_pretty_json(),
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"remembered\": {\n"
            "    \"s1\": {\n"
            "      \"peripheral_ids\": []\n"
            "    },\n"
            "    \"s2\": {\n"
            "      \"peripheral_ids\": [\n"
            "        \"p\"\n"
            "      ]\n"
            "    }\n"
            "  },\n"
            "  \"forgotten\": [\n"
            "    \"a\",\n"
            "    \"b\"\n"
            "  ],\n"
            "  \"peripheral_cache\": {},\n"
            "  \"quarantine\": false\n"
            "}");
  // A fresh document already carries `schema_version` 1. That matters because the reader refuses a
  // document without it, so an empty document written this way can be read again.
  EXPECT_EQ(*ble_devices::BleDevicesDoc{}.write_pretty_json(),
            "{\n  \"schema_version\": 1,\n  \"remembered\": {},\n  \"forgotten\": [],\n  \"peripheral_cache\": {},\n"
            "  \"quarantine\": false\n}");
}

}  // namespace
