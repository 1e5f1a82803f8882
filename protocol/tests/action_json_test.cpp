// Keymap actions in JSON: the three reading paths (a parsed value, buffered content built from a
// value or from text, and text), the member readers, the writers and the deep copy.
#include <gtest/gtest.h>

#include <string>

#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/protocol/keymap/action.hpp"

namespace scrivanta::protocol {
namespace {

// Reduces a result to text that a table can hold: "ok" or the error message without its position.
// The value that was read is not looked at; AcceptedFormsReadTheSameOnEveryPath compares those.
std::string outcome(const std::expected<Action, json::Error>& r) { return r ? "ok" : r.error().message(); }

// Parses into a json::Value first, so what that loses is gone before Action sees it: the first of
// two equal members, and the written order of the members.
std::string via_value(std::string_view text) {
  auto v = json::parse(text);
  // An input that is no JSON at all gives a text no row expects, so a mistake in the table shows
  // as a mismatch with its cause instead of a dereferenced error.
  if (!v) return "bad fixture: " + v.error().text();
  return outcome(Action::from_value(*v));
}
// Goes through the parsed value as well, so duplicates and member order are lost as in via_value.
// What differs is the reader: from_content works on the buffered form, which names a wrong number
// in the tag more exactly.
std::string via_value_buffer(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return "bad fixture: " + v.error().text();
  return outcome(Action::from_content(json::buffer_value(*v)));
}
// Buffers straight from the text, which keeps both of two equal members and their written order.
// That is why these answers go with via_text, not with via_value_buffer, wherever the two buffers
// differ.
std::string via_text_buffer(std::string_view text) {
  auto c = json::buffer_text(text);
  if (!c) return "bad fixture: " + c.error().text();
  return outcome(Action::from_content(*c));
}
// The message alone; positions are checked on their own below.
std::string via_text(std::string_view text) { return outcome(json::from_text<Action>(text)); }

// Compared letter for letter with the end of the "unknown variant" message, so the names, their
// order and the backquotes all count. A new kind of action has to be added here in the place where
// the message lists it.
constexpr const char* kKinds =
    "expected one of `keycode`, `macro`, `layer-mod`, `writer-action`, `launcher-app`, `launcher-url`, "
    "`timer-action`, `tallyglass-action`, `media-key`, `disabled`";

// One input with its four expected answers. The rows are filled by position, so the order of the
// members must stay as it is: all are strings, and the compiler would not notice a swap.
struct Row {
  std::string input;
  // What each path answers: a JSON value, buffered content built from that value, buffered
  // content built from the text, the text itself.
  std::string value, value_buffer, text_buffer, text;
};

// For inputs on which all four paths agree. Rows where they part are written out in braces, so a
// difference between paths stands out in the table.
Row same(std::string input, std::string all) { return {std::move(input), all, all, all, all}; }
// Buffered content describes integers as "integer `n`" where a value says "number".
Row numbers(std::string input, std::string value, std::string buffered) {
  // The text path shares the wording of the buffers: for {"kind":1} the value path says "number",
  // the other three say "integer `1`".
  return {std::move(input), std::move(value), buffered, buffered, buffered};
}

// Runs each input through the four paths and compares the exact answers. Most rows pin a refusal,
// and with it which of several possible complaints comes first; the rows at the end pin forms that
// must be accepted.
TEST(ActionJson, ReadingTableOnEveryPath) {
  // The common ending of the messages for a top-level value that is neither an object nor an
  // array.
  const std::string tagged = "expected internally tagged enum Action";
  // The rows are independent and can stand in any order; they are grouped by the part of the
  // action they exercise. Where an input has more than one mistake, the row fixes which is
  // reported: layer 300 with mode "bad" is refused for the layer or for the mode, depending on the
  // path.
  const Row rows[] = {
      // Top level: an object or an array; numbers that are no 64-bit integers present themselves
      // as an object with one special member wherever the source turns them into one.
      same(R"("keycode")", R"(invalid type: string "keycode", )" + tagged),
      same("null", "invalid type: unit value, " + tagged),
      same("true", "invalid type: boolean `true`, " + tagged),
      // (a value handed whole to a tagged union names the number it holds)
      same("7", "invalid type: integer `7`, " + tagged),
      {"1.5", "invalid type: floating point `1.5`, " + tagged, "invalid type: floating point `1.5`, " + tagged,
       "missing field `kind`", "missing field `kind`"},
      {"1.50", "missing field `kind`", "missing field `kind`", "missing field `kind`", "missing field `kind`"},
      same("{}", "missing field `kind`"),
      same("[]", "missing field `kind`"),
      same(R"({"key":"a","modifiers":[]})", "missing field `kind`"),
      // The tag.
      numbers(R"({"kind":1})", "invalid type: number, expected variant identifier",
              "invalid type: integer `1`, expected variant identifier"),
      numbers(R"([0,"a"])", "invalid type: number, expected variant identifier",
              "invalid type: integer `0`, expected variant identifier"),
      same(R"({"kind":null})", "invalid type: unit value, expected variant identifier"),
      same(R"({"kind":{"keycode":null},"key":"a"})", "invalid type: map, expected variant identifier"),
      same(R"({"kind":"Keycode","key":"a"})", std::string("unknown variant `Keycode`, ") + kKinds),
      same(R"({"kind":"MEDIA-KEY"})", std::string("unknown variant `MEDIA-KEY`, ") + kKinds),
      same(R"(["launcher"])", std::string("unknown variant `launcher`, ") + kKinds),
      // The tag is examined before any member value, wherever it stands.
      same(R"({"layer":300,"mode":7,"kind":"nope"})", std::string("unknown variant `nope`, ") + kKinds),
      // A parsed value keeps the last of two "kind" members; text refuses the second.
      {R"({"kind":"keycode","kind":"macro"})", "missing field `macro_id`", "missing field `macro_id`",
       "duplicate field `kind`", "duplicate field `kind`"},
      // Disabled takes no members in list form and ignores them in object form.
      same(R"(["disabled",1])", "invalid length 1, expected 0 elements in sequence"),
      same(R"(["disabled",1,2,3])", "invalid length 3, expected 0 elements in sequence"),
      // Required members, the first missing in declared order.
      same(R"({"kind":"keycode"})", "missing field `key`"),
      same(R"({"kind":"macro","macroId":"m"})", "missing field `macro_id`"),
      same(R"({"kind":"layer-mod"})", "missing field `layer`"),
      same(R"({"kind":"layer-mod","layer":1})", "missing field `mode`"),
      same(R"({"kind":"writer-action","fallback":null})", "missing field `id`"),
      same(R"({"kind":"launcher-app"})", "missing field `target`"),
      same(R"({"kind":"launcher-url","confirmed_unsafe_scheme":true})", "missing field `url`"),
      same(R"({"kind":"timer-action"})", "missing field `id`"),
      same(R"({"kind":"tallyglass-action"})", "missing field `id`"),
      same(R"({"kind":"media-key","id":"mute"})", "missing field `usage`"),
      // A member twice: only text (and a buffer built from text) can hold one.
      {R"({"kind":"macro","macro_id":"a","macro_id":"b"})", "ok", "ok", "duplicate field `macro_id`",
       "duplicate field `macro_id`"},
      {R"({"kind":"keycode","key":"a","modifiers":[],"modifiers":[]})", "ok", "ok", "duplicate field `modifiers`",
       "duplicate field `modifiers`"},
      // List form: short, and long.
      same(R"(["keycode"])", "invalid length 0, expected struct variant Action::Keycode with 2 elements"),
      same(R"(["macro"])", "invalid length 0, expected struct variant Action::Macro with 1 element"),
      same(R"(["layer-mod"])", "invalid length 0, expected struct variant Action::LayerMod with 2 elements"),
      same(R"(["layer-mod",1])", "invalid length 1, expected struct variant Action::LayerMod with 2 elements"),
      same(R"(["writer-action"])", "invalid length 0, expected struct variant Action::WriterAction with 2 elements"),
      same(R"(["launcher-app"])", "invalid length 0, expected struct variant Action::LauncherApp with 1 element"),
      same(R"(["launcher-url"])", "invalid length 0, expected struct variant Action::LauncherUrl with 2 elements"),
      same(R"(["timer-action"])", "invalid length 0, expected struct variant Action::TimerAction with 1 element"),
      same(R"(["tallyglass-action"])",
           "invalid length 0, expected struct variant Action::TallyglassAction with 1 element"),
      same(R"(["media-key"])", "invalid length 0, expected struct variant Action::MediaKey with 1 element"),
      same(R"(["macro","a","b"])", "invalid length 2, expected 1 element in sequence"),
      same(R"(["keycode","a",[],"x"])", "invalid length 3, expected 2 elements in sequence"),
      same(R"(["launcher-url","u",false,1,2])", "invalid length 4, expected 2 elements in sequence"),
      // Texts.
      same(R"({"kind":"keycode","key":5})", "invalid type: integer `5`, expected a string"),
      same(R"({"kind":"keycode","key":null})", "invalid type: unit value, expected a string"),
      same(R"({"kind":"macro","macro_id":["m"]})", "invalid type: sequence, expected a string"),
      same(R"({"kind":"launcher-app","target":{}})", "invalid type: map, expected a string"),
      same(R"({"kind":"launcher-url","url":true})", "invalid type: boolean `true`, expected a string"),
      // Keycode modifiers: a list of texts, null refused.
      same(R"({"kind":"keycode","key":"a","modifiers":null})", "invalid type: unit value, expected a sequence"),
      same(R"({"kind":"keycode","key":"a","modifiers":"ctrl"})", R"(invalid type: string "ctrl", expected a sequence)"),
      same(R"({"kind":"keycode","key":"a","modifiers":["ctrl",2]})", "invalid type: integer `2`, expected a string"),
      // The layer: an integer 0 to 255; how a fraction shows depends on where the buffer came from.
      same(R"({"kind":"layer-mod","layer":256,"mode":"toggle"})", "invalid value: integer `256`, expected u8"),
      same(R"({"kind":"layer-mod","layer":-1,"mode":"toggle"})", "invalid value: integer `-1`, expected u8"),
      {R"({"kind":"layer-mod","layer":1.5,"mode":"toggle"})", "invalid type: floating point `1.5`, expected u8",
       "invalid type: floating point `1.5`, expected u8", "invalid type: map, expected u8",
       "invalid type: map, expected u8"},
      {R"({"kind":"layer-mod","layer":3.0,"mode":"toggle"})", "invalid type: floating point `3.0`, expected u8",
       "invalid type: floating point `3.0`, expected u8", "invalid type: map, expected u8",
       "invalid type: map, expected u8"},
      // 1e2 is neither the shortest nor the plain form of a double: a one-entry object on every path.
      same(R"({"kind":"layer-mod","layer":1e2,"mode":"toggle"})", "invalid type: map, expected u8"),
      same(R"({"kind":"layer-mod","layer":"1","mode":"toggle"})", R"(invalid type: string "1", expected u8)"),
      same(R"({"kind":"layer-mod","layer":null,"mode":"toggle"})", "invalid type: unit value, expected u8"),
      // Enumerations inside an action: a name, or an object of one key whose value is null or {}.
      same(R"({"kind":"layer-mod","layer":1,"mode":3})", "invalid type: integer `3`, expected string or map"),
      same(R"({"kind":"layer-mod","layer":1,"mode":2})", "invalid type: integer `2`, expected string or map"),
      same(R"({"kind":"layer-mod","layer":1,"mode":["toggle"]})", "invalid type: sequence, expected string or map"),
      same(R"({"kind":"layer-mod","layer":1,"mode":{}})", "invalid value: map, expected map with a single key"),
      same(R"({"kind":"layer-mod","layer":1,"mode":{"toggle":null,"tap-hold":null}})",
           "invalid value: map, expected map with a single key"),
      same(R"({"kind":"layer-mod","layer":1,"mode":{"toggle":1}})", "invalid type: integer `1`, expected unit"),
      same(R"({"kind":"layer-mod","layer":1,"mode":{"toggle":[]}})", "invalid type: sequence, expected unit"),
      same(R"({"kind":"layer-mod","layer":1,"mode":"hold"})",
           "unknown variant `hold`, expected one of `momentary`, `toggle`, `one-shot`, `tap-hold`"),
      same(R"({"kind":"layer-mod","layer":1,"mode":"Toggle"})",
           "unknown variant `Toggle`, expected one of `momentary`, `toggle`, `one-shot`, `tap-hold`"),
      same(R"({"kind":"timer-action","id":"stop"})",
           "unknown variant `stop`, expected one of `start`, `pause`, `reset`, `cycle-mode`"),
      same(R"({"kind":"tallyglass-action","id":"toggle"})",
           "unknown variant `toggle`, expected one of `reset`, `set-target`, `toggle-display`"),
      same(R"({"kind":"media-key","usage":"play"})",
           "unknown variant `play`, expected one of `play-pause`, `stop`, `next-track`, `prev-track`, "
           "`fast-forward`, `rewind`, `eject`, `mute`, `volume-up`, `volume-down`, `brightness-up`, "
           "`brightness-down`"),
      same(R"({"kind":"media-key","usage":null})", "invalid type: unit value, expected string or map"),
      // The flag: true or false only.
      same(R"({"kind":"launcher-url","url":"u","confirmed_unsafe_scheme":null})",
           "invalid type: unit value, expected a boolean"),
      same(R"({"kind":"launcher-url","url":"u","confirmed_unsafe_scheme":"yes"})",
           R"(invalid type: string "yes", expected a boolean)"),
      same(R"({"kind":"launcher-url","url":"u","confirmed_unsafe_scheme":1})",
           "invalid type: integer `1`, expected a boolean"),
      // The fallback keystroke.
      same(R"({"kind":"writer-action","id":"w","fallback":{"key":"a"}})", "missing field `modifiers`"),
      same(R"({"kind":"writer-action","id":"w","fallback":{}})", "missing field `modifiers`"),
      same(R"({"kind":"writer-action","id":"w","fallback":{"modifiers":[]}})", "missing field `key`"),
      same(R"({"kind":"writer-action","id":"w","fallback":[["ctrl"]]})",
           "invalid length 1, expected struct Keystroke with 2 elements"),
      same(R"({"kind":"writer-action","id":"w","fallback":[["ctrl"],"a","b"]})",
           "invalid length 3, expected 2 elements in sequence"),
      same(R"({"kind":"writer-action","id":"w","fallback":"ctrl+a"})",
           R"(invalid type: string "ctrl+a", expected struct Keystroke)"),
      same(R"({"kind":"writer-action","id":"w","fallback":{"modifiers":["Ctrl"],"key":"a"}})",
           "unknown variant `Ctrl`, expected one of `cmd`, `ctrl`, `alt`, `shift`, `meta`"),
      same(R"({"kind":"writer-action","id":"w","fallback":{"modifiers":[1],"key":"a"}})",
           "invalid type: integer `1`, expected string or map"),
      {R"({"kind":"writer-action","id":"w","fallback":{"key":"a","key":"b","modifiers":[]}})", "ok", "ok",
       "duplicate field `key`", "duplicate field `key`"},
      // A value meets members in key order ("layer" before "mode"), text as written.
      {R"({"kind":"layer-mod","mode":"bad","layer":300})", "invalid value: integer `300`, expected u8",
       "invalid value: integer `300`, expected u8",
       "unknown variant `bad`, expected one of `momentary`, `toggle`, `one-shot`, `tap-hold`",
       "unknown variant `bad`, expected one of `momentary`, `toggle`, `one-shot`, `tap-hold`"},
      // Accepted forms.
      same(R"({"kind":"disabled","anything":1,"x":[1,{"y":null}]})", "ok"),
      same(R"(["disabled"])", "ok"),
      same(R"({"kind":"layer-mod","layer":255,"mode":{"momentary":{}}})", "ok"),
      same(R"({"kind":"layer-mod","layer":0,"mode":{"toggle":null}})", "ok"),
      same(R"({"kind":"writer-action","id":"w","fallback":{"modifiers":[{"ctrl":{}}],"key":"a"}})", "ok"),
  };
  // EXPECT rather than ASSERT lets the loop go on, so one run lists every row and path that
  // differs; the streamed label tells which path it was.
  for (const auto& r : rows) {
    EXPECT_EQ(via_value(r.input), r.value) << "value: " << r.input;
    EXPECT_EQ(via_value_buffer(r.input), r.value_buffer) << "buffer from value: " << r.input;
    EXPECT_EQ(via_text_buffer(r.input), r.text_buffer) << "buffer from text: " << r.input;
    EXPECT_EQ(via_text(r.input), r.text) << "text: " << r.input;
  }
}

// The reading table drops positions; here the full text() is compared, with line and column. Only
// the reader that works on text can give them.
TEST(ActionJson, TextErrorsCarryThePosition) {
  const std::pair<std::string, std::string> rows[] = {
      {R"({"kind":"keycode"})", "missing field `key` at line 1 column 18"},
      {"[\n]", "missing field `kind` at line 2 column 1"},
      {R"({"kind":7})", "invalid type: integer `7`, expected variant identifier at line 1 column 9"},
      {"\"keycode\"", R"(invalid type: string "keycode", expected internally tagged enum Action at line 1 column 9)"},
      {"1.5", "missing field `kind` at line 1 column 3"},
      {R"({"kind":"macro","kind":"x"})", "duplicate field `kind` at line 1 column 22"},
      {R"({"kind":"keycode","key":"a"} x)", "trailing characters at line 1 column 30"},
      {R"({"kind":"keycode","key":"a")", "EOF while parsing an object at line 1 column 27"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& [input, want] : rows) {
    auto r = json::from_text<Action>(input);
    // Asking an expected for its error while it holds a value is undefined, so the test stops here
    // if the input was accepted.
    ASSERT_FALSE(r) << input;
    EXPECT_EQ(r.error().text(), want) << input;
  }
  // A value source has no positions.
  auto v = json::parse(R"({"kind":"keycode"})");
  // Guards the dereference below. The input is valid JSON and fails only as an action, so the
  // error looked at comes from from_value.
  ASSERT_TRUE(v);
  EXPECT_FALSE(Action::from_value(*v).error().has_position());
  // Nesting inside a buffered member counts against the reader's depth limit.
  std::string deep = R"({"kind":"disabled","x":)" + std::string(200, '[') + std::string(200, ']') + "}";
  // "disabled" ignores the member "x", yet its value must still be read to find its end, so 200
  // nested lists run into the limit although nothing would keep them.
  auto d = json::from_text<Action>(deep);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "recursion limit exceeded");
}

// Shortens the Keycode entries of the tables; without mods it gives the empty list that a missing
// "modifiers" reads as.
Action keycode(std::string key, std::vector<std::string> mods = {}) {
  return Action::Keycode{std::move(key), std::move(mods)};
}

// The counterpart of the reading table for accepted input: here the action itself is compared, so
// a member that is read but stored wrongly is caught.
TEST(ActionJson, AcceptedFormsReadTheSameOnEveryPath) {
  // Covers what readers may leave open. Members come in any order, unknown ones are ignored, and
  // the list form may drop optional members at its end. A null fallback equals a missing one.
  // Keycode modifiers are free texts, so "hyper" and a repeated "ctrl" are kept; those of a
  // fallback are names from a fixed set. An enumeration may be a name or an object such as
  // {"tap-hold":null}, also inside a list.
  const std::pair<std::string, Action> rows[] = {
      {R"({"key":"a","kind":"keycode"})", keycode("a")},
      {R"(["keycode","a"])", keycode("a")},
      {R"(["keycode","a",["ctrl","ctrl","hyper"]])", keycode("a", {"ctrl", "ctrl", "hyper"})},
      {R"({"kind":"keycode","key":"a","modifiers":["shift"],"note":"by hand"})", keycode("a", {"shift"})},
      {R"({"kind":"macro","macro_id":"m1"})", Action::Macro{"m1"}},
      {R"(["layer-mod",2,"one-shot"])", Action::LayerMod{2, LayerMode::one_shot}},
      {R"({"mode":{"tap-hold":null},"kind":"layer-mod","layer":255})", Action::LayerMod{255, LayerMode::tap_hold}},
      {R"({"kind":"writer-action","id":"w"})", Action::WriterAction{"w", std::nullopt}},
      {R"({"kind":"writer-action","id":"w","fallback":null})", Action::WriterAction{"w", std::nullopt}},
      {R"(["writer-action","w",null])", Action::WriterAction{"w", std::nullopt}},
      {R"({"kind":"writer-action","id":"w","fallback":{"modifiers":["ctrl","ctrl"],"key":"k"}})",
       Action::WriterAction{"w", Keystroke{{Modifier::Ctrl, Modifier::Ctrl}, "k"}}},
      {R"(["writer-action","w",[["meta",{"alt":null}],"x"]])",
       Action::WriterAction{"w", Keystroke{{Modifier::Meta, Modifier::Alt}, "x"}}},
      {R"({"kind":"launcher-app","target":"org.gnome.TextEditor"})", Action::LauncherApp{"org.gnome.TextEditor"}},
      {R"({"kind":"launcher-url","url":"x"})", Action::LauncherUrl{"x", false}},
      {R"(["launcher-url","x",true])", Action::LauncherUrl{"x", true}},
      {R"({"kind":"timer-action","id":"cycle-mode"})", Action::TimerAction{TimerAction::cycle_mode}},
      {R"({"kind":"tallyglass-action","id":{"set-target":{}}})",
       Action::TallyglassAction{TallyglassAction::set_target}},
      {R"(["media-key","brightness-down"])", Action::MediaKey{MediaKey::brightness_down}},
      {R"({"kind":"disabled","anything":1})", Action::Disabled{}},
      {R"(["disabled"])", Action::Disabled{}},
  };
  // The value and the buffer are made once for each input and serve three of the paths; the fourth
  // reads the input text itself.
  for (const auto& [input, want] : rows) {
    auto v = json::parse(input);
    ASSERT_TRUE(v) << input;
    auto c = json::buffer_text(input);
    ASSERT_TRUE(c) << input;
    // The order is value, buffer from value, buffer from text, text. A failure names the input but
    // not the path.
    for (const auto& got : {Action::from_value(*v), Action::from_content(json::buffer_value(*v)),
                            Action::from_content(*c), json::from_text<Action>(input)}) {
      // Must come before the comparison, which dereferences the result; the streamed error text is
      // evaluated only when the check fails.
      ASSERT_TRUE(got) << input << " -> " << got.error().text();
      EXPECT_EQ(*got, want) << input;
    }
  }
}

// The readers for a single kind take the members without the tag, so a list starts directly with
// the first member: ["a",["x"]] here is ["keycode","a",["x"]] for a whole action.
TEST(ActionJson, MemberReadersTakeBufferedObjectsAndLists) {
  // A lambda that returns a value cannot use ASSERT, which returns without one. EXPECT records the
  // failure, and the default Content keeps the rest of the test running.
  auto content = [](std::string_view text) {
    auto c = json::buffer_text(text);
    EXPECT_TRUE(c) << text;
    return c ? *c : json::Content();
  };
  // "key2" checks that member names are compared whole: a longer name that begins with "key" is an
  // unknown member and is ignored.
  auto keycode = Action::keycode_from_content(content(R"({"key":"a","key2":1})"));
  ASSERT_TRUE(keycode);
  EXPECT_EQ(keycode->key, "a");
  EXPECT_TRUE(keycode->modifiers.empty());
  EXPECT_EQ(Action::keycode_from_content(content(R"(["a",["x"]])"))->modifiers, std::vector<std::string>{"x"});
  // The list length is counted without a tag, so "[]" reports length 0, just as ["keycode"] does
  // for a whole action.
  EXPECT_EQ(Action::keycode_from_content(content("[]")).error().message(),
            "invalid length 0, expected struct variant Action::Keycode with 2 elements");
  // The buffer comes from text and so still holds both members; the reader for a single kind must
  // refuse the second itself.
  EXPECT_EQ(Action::keycode_from_content(content(R"({"key":"a","key":"b"})")).error().message(),
            "duplicate field `key`");
  EXPECT_EQ(Action::macro_from_content(content(R"(["m"])"))->macro_id, "m");
  EXPECT_EQ(Action::macro_from_content(content(R"(["m",1])")).error().message(),
            "invalid length 2, expected 1 element in sequence");
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*Action::layer_mod_from_content(content(R"({"layer":4,"mode":"toggle"})")),
            (Action::LayerMod{4, LayerMode::toggle}));
  EXPECT_EQ(Action::layer_mod_from_content(content(R"({"mode":"toggle"})")).error().message(), "missing field `layer`");
  // A list may end before "fallback" because that member is optional; the id alone is enough.
  EXPECT_EQ(Action::writer_action_from_content(content(R"(["w"])"))->fallback, std::nullopt);
  EXPECT_EQ(Action::launcher_app_from_content(content(R"({"target":"t"})"))->target, "t");
  // Member names are case-sensitive: "URL" is an unknown member, neither a duplicate of "url" nor
  // a replacement for it.
  EXPECT_EQ(Action::launcher_url_from_content(content(R"({"url":"u","URL":"v"})"))->url, "u");
  // A missing flag reads as false, so a URL counts as confirmed only when the input says so.
  EXPECT_FALSE(Action::launcher_url_from_content(content(R"({"url":"u"})"))->confirmed_unsafe_scheme);
  // The struct inside Action and the enumeration it wraps share one name: Action::TimerAction
  // holds the id, TimerAction::pause is its value. TallyglassAction and MediaKey are built the
  // same way.
  EXPECT_EQ(Action::timer_action_from_content(content(R"({"id":"pause"})"))->id, TimerAction::pause);
  EXPECT_EQ(Action::tallyglass_action_from_content(content(R"(["reset"])"))->id, TallyglassAction::reset);
  EXPECT_EQ(Action::media_key_from_content(content(R"({"usage":"eject"})"))->usage, MediaKey::eject);
  // A bare name is accepted for the enumeration inside the action, but not for the action's
  // members as a whole, which must be an object or a list.
  EXPECT_EQ(Action::media_key_from_content(content(R"("eject")")).error().message(),
            R"(invalid type: string "eject", expected struct variant Action::MediaKey)");
}

// One action of each kind, with texts that need escaping.
std::vector<Action> every_kind() {
  // WritersGiveTheDeclaredForms pairs these with its expected texts by index, so an entry added
  // here needs one at the same place in both lists there. Kinds with an optional part appear
  // twice: modifiers filled and empty, fallback present and absent, flag false and true.
  return {
      keycode("a", {"ctrl", "shift"}),
      keycode("tab"),
      Action::Macro{"m\"1\\\n"},
      Action::LayerMod{7, LayerMode::one_shot},
      Action::WriterAction{"writer.find", std::nullopt},
      Action::WriterAction{"writer.find", Keystroke{{Modifier::Cmd, Modifier::Meta}, "F"}},
      Action::LauncherApp{"org.gnome.Terminal"},
      Action::LauncherUrl{"https://example.org/é", false},
      Action::LauncherUrl{"obsidian://open", true},
      Action::TimerAction{TimerAction::start},
      Action::TallyglassAction{TallyglassAction::toggle_display},
      Action::MediaKey{MediaKey::volume_up},
      Action::Disabled{},
  };
}

// Checks the two writers side by side: write_json, which produces text directly, and to_value,
// which builds a json::Value that is then written.
TEST(ActionJson, WritersGiveTheDeclaredForms) {
  // The direct writer puts "kind" first and the members in declared order. An absent fallback is
  // left out, whereas an empty modifiers list and a false flag are written. The "é" stays as it is
  // instead of becoming an escape.
  const std::vector<std::string> compact = {
      R"({"kind":"keycode","key":"a","modifiers":["ctrl","shift"]})",
      R"({"kind":"keycode","key":"tab","modifiers":[]})",
      R"({"kind":"macro","macro_id":"m\"1\\\n"})",
      R"({"kind":"layer-mod","layer":7,"mode":"one-shot"})",
      R"({"kind":"writer-action","id":"writer.find"})",
      R"({"kind":"writer-action","id":"writer.find","fallback":{"modifiers":["cmd","meta"],"key":"F"}})",
      R"({"kind":"launcher-app","target":"org.gnome.Terminal"})",
      R"({"kind":"launcher-url","url":"https://example.org/é","confirmed_unsafe_scheme":false})",
      R"({"kind":"launcher-url","url":"obsidian://open","confirmed_unsafe_scheme":true})",
      R"({"kind":"timer-action","id":"start"})",
      R"({"kind":"tallyglass-action","id":"toggle-display"})",
      R"({"kind":"media-key","usage":"volume-up"})",
      R"({"kind":"disabled"})",
  };
  // The same actions by way of a value, whose members come out in key order: "id" stands before
  // "kind", and inside the fallback "key" before "modifiers". The entries follow the order of the
  // list above.
  const std::vector<std::string> values = {
      R"({"key":"a","kind":"keycode","modifiers":["ctrl","shift"]})",
      R"({"key":"tab","kind":"keycode","modifiers":[]})",
      R"({"kind":"macro","macro_id":"m\"1\\\n"})",
      R"({"kind":"layer-mod","layer":7,"mode":"one-shot"})",
      R"({"id":"writer.find","kind":"writer-action"})",
      R"({"fallback":{"key":"F","modifiers":["cmd","meta"]},"id":"writer.find","kind":"writer-action"})",
      R"({"kind":"launcher-app","target":"org.gnome.Terminal"})",
      R"({"confirmed_unsafe_scheme":false,"kind":"launcher-url","url":"https://example.org/é"})",
      R"({"confirmed_unsafe_scheme":true,"kind":"launcher-url","url":"obsidian://open"})",
      R"({"id":"start","kind":"timer-action"})",
      R"({"id":"toggle-display","kind":"tallyglass-action"})",
      R"({"kind":"media-key","usage":"volume-up"})",
      R"({"kind":"disabled"})",
  };
  const auto actions = every_kind();
  // The loop indexes the expected lists with the position of the action, so a count that does not
  // match must end the test before that.
  ASSERT_EQ(actions.size(), compact.size());
  for (std::size_t i = 0; i < actions.size(); ++i) {
    // Text already in the string must survive, which shows that write_json appends and does not
    // clear its target.
    std::string out = "prefix ";
    actions[i].write_json(out);
    EXPECT_EQ(out, "prefix " + compact[i]);
    EXPECT_EQ(json::to_text(actions[i].to_value()), values[i]);
  }
  // The pretty style keeps the declared order, indents by two spaces and puts one after each
  // colon; the text does not end in a line break.
  EXPECT_EQ(json::to_text(Action(Action::LayerMod{1, LayerMode::toggle}), json::TextWriter::Style::pretty),
            "{\n  \"kind\": \"layer-mod\",\n  \"layer\": 1,\n  \"mode\": \"toggle\"\n}");
}

// What is written by either writer, compact or pretty, must read back as an equal action. This
// ties the writers to the readers without fixed texts, so it also covers whatever is added to
// every_kind.
TEST(ActionJson, EveryWrittenActionReadsBackUnchanged) {
  for (const auto& a : every_kind()) {
    std::string compact;
    a.write_json(compact);
    const std::string pretty = json::to_text(a, json::TextWriter::Style::pretty);
    auto from_compact = json::from_text<Action>(compact);
    auto from_pretty = json::from_text<Action>(pretty);
    auto from_value = Action::from_value(a.to_value());
    // Buffers the written value, so the reader for buffered content also meets members in key
    // order instead of declared order.
    auto from_buffer = Action::from_content(json::buffer_value(a.to_value()));
    // One check in front of the four dereferences below; any failed read ends the test and shows
    // the compact text.
    ASSERT_TRUE(from_compact && from_pretty && from_value && from_buffer) << compact;
    EXPECT_EQ(*from_compact, a) << compact;
    EXPECT_EQ(*from_pretty, a) << pretty;
    EXPECT_EQ(*from_value, a) << compact;
    EXPECT_EQ(*from_buffer, a) << compact;
  }
}

// The helpers that write one member at a time must give the same result as the writers for a whole
// action, so that code which assembles an object from them stays in step.
TEST(ActionJson, MemberWritersMatchTheActionWriters) {
  json::Object o;
  put_kind_tag(o, "layer-mod");
  o.set("layer", json::Value(3));
  // Adds the member "mode" to the object, as the comparison below shows; the caller passes only
  // the value.
  put_layer_mode_field(o, LayerMode::tap_hold);
  EXPECT_EQ(json::Value(o), Action(Action::LayerMod{3, LayerMode::tap_hold}).to_value());

  json::Object w;
  put_kind_tag(w, "writer-action");
  w.set("id", json::Value("w"));
  // Takes the optional keystroke itself and nests it as an object under "fallback".
  put_fallback_field(w, Keystroke{{Modifier::Alt}, "x"});
  EXPECT_EQ(json::Value(w), Action(Action::WriterAction{"w", Keystroke{{Modifier::Alt}, "x"}}).to_value());
  json::Object none;
  // With no keystroke the helper still writes the member, as null, where the writers for a whole
  // action leave it out. Both forms read back as no fallback.
  put_fallback_field(none, std::nullopt);
  EXPECT_EQ(json::to_text(json::Value(none)), R"({"fallback":null})");

  // The text helpers add the comma themselves: none directly after "{", one before each later
  // member. The caller supplies only the braces.
  std::string text = "{";
  write_u8_field5(text, "layer", 255);
  write_modifiers_field(text, {"ctrl", "a\"b"});
  write_fallback_field(text, std::nullopt);
  // Writing the member a second time shows the present form next to the null one. The helpers do
  // not look for names already written, so keeping them unique is up to the caller.
  write_fallback_field(text, Keystroke{{Modifier::Shift, Modifier::Cmd}, "Q"});
  text += "}";
  EXPECT_EQ(
      text,
      R"({"layer":255,"modifiers":["ctrl","a\"b"],"fallback":null,"fallback":{"modifiers":["shift","cmd"],"key":"Q"}})");
  // Each helper must be able to come first, so this one is tried directly after the brace too. The
  // object is left open on purpose: only the missing comma and the empty list matter.
  std::string first = "{";
  write_modifiers_field(first, {});
  EXPECT_EQ(first, R"({"modifiers":[])");
}

// Checks the copy in two ways: the buffers have different addresses, and changes made through the
// copy do not reach the original.
TEST(ActionJson, CloneSharesNothing) {
  // A short string may keep its characters inside its own object, so two addresses would differ
  // without proving anything; 64 characters have to live in separate storage.
  const std::string long_text(64, 'x');  // beyond any small-string buffer
  Action original = Action::WriterAction{long_text, Keystroke{{Modifier::Ctrl}, long_text}};
  Action copy = original.clone();
  // get_if gives a pointer into the action it is called on, so the changes below act on the copy
  // itself. The pointers are checked before use, since clone must also have kept the kind.
  auto* o = original.get_if<Action::WriterAction>();
  auto* c = copy.get_if<Action::WriterAction>();
  ASSERT_TRUE(o && c);
  EXPECT_NE(o->id.data(), c->id.data());
  EXPECT_NE(o->fallback->key.data(), c->fallback->key.data());
  EXPECT_NE(o->fallback->modifiers.data(), c->fallback->modifiers.data());
  // Three kinds of change: a character overwritten in place, a text that grows and a list that
  // grows. The overwrite is the one that would show through a shared buffer even when nothing is
  // reallocated.
  c->id[0] = 'y';
  c->fallback->key += "z";
  c->fallback->modifiers.push_back(Modifier::Alt);
  EXPECT_EQ(o->id, long_text);
  EXPECT_EQ(o->fallback->key, long_text);
  EXPECT_EQ(o->fallback->modifiers, std::vector<Modifier>{Modifier::Ctrl});

  // The same for a list of texts, where both the list and the strings in it need their own
  // storage.
  Action k = keycode(long_text, {long_text});
  Action k2 = k.clone();
  // Clears a string inside the copied list; the original must keep all 64 characters of its own.
  k2.get_if<Action::Keycode>()->modifiers[0].clear();
  EXPECT_EQ(k.get_if<Action::Keycode>()->modifiers[0], long_text);
  EXPECT_NE(k.get_if<Action::Keycode>()->modifiers.data(), k2.get_if<Action::Keycode>()->modifiers.data());
}

}  // namespace
}  // namespace scrivanta::protocol
