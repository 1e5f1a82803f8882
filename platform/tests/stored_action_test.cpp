// Stored forms of keymap actions: what the history lines and keymap.json hold, and how they read.
#include <gtest/gtest.h>

#include <string>

#include "scrivanta/platform/stores/stored_action.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/type.hpp"

namespace scrivanta::platform {
namespace {

namespace json = protocol::json;
using protocol::Action;

// The writer works on a string handed to it, so this helper supplies an empty one and returns what
// was put there. Comparing compact text lets the tests check member order and defaulted members
// along with the action's values.
std::string compact(const Action& a) {
  std::string out;
  stored_action::write_compact_json(a, out);
  return out;
}

// Folds success and failure into one string, so a table row needs a single expected column. A
// successful read is written out again rather than reported as a bare success: the input
// `["disabled"]` comes back as `{"kind":"disabled"}`, which shows that the array form is
// understood but is not the form written. A failure gives the error's text with its line and
// column.
std::string read_outcome(std::string_view text) {
  auto r = stored_action::read_json_text(text);
  return r ? compact(*r) : r.error().text();
}

// The accepted rows fix three rules: members may come in any order but are written in a set one,
// unknown members are dropped, and an absent or null fallback is left out. The refused rows also
// fix where an error points. An unknown kind is reported at the tag's closing quote, column 17 in
// the `Keycode` row, while a bad layer or a repeated `key` is reported at the end of the whole
// object, columns 48 and 38.
TEST(StoredAction, ReadAndWrittenBack) {
  const std::pair<std::string, std::string> rows[] = {
      {R"({"key":"a","kind":"keycode"})", R"({"kind":"keycode","key":"a","modifiers":[]})"},
      {R"({"kind":"launcher-url","url":"x"})", R"({"kind":"launcher-url","url":"x","confirmed_unsafe_scheme":false})"},
      {R"({"kind":"writer-action","id":"w","fallback":null})", R"({"kind":"writer-action","id":"w"})"},
      {R"({"kind":"writer-action","id":"w"})", R"({"kind":"writer-action","id":"w"})"},
      {R"({"fallback":{"key":"k","modifiers":["alt","cmd"]},"kind":"writer-action","id":"w"})",
       R"({"kind":"writer-action","id":"w","fallback":{"modifiers":["alt","cmd"],"key":"k"}})"},
      {R"({"kind":"disabled","anything":1})", R"({"kind":"disabled"})"},
      {R"({"kind":"layer-mod","layer":1,"mode":{"toggle":null}})", R"({"kind":"layer-mod","layer":1,"mode":"toggle"})"},
      {R"({"kind":"layer-mod","layer":1,"mode":{"toggle":{}}})", R"({"kind":"layer-mod","layer":1,"mode":"toggle"})"},
      {R"({"kind":"layer-mod","layer":255,"mode":"tap-hold"})",
       R"({"kind":"layer-mod","layer":255,"mode":"tap-hold"})"},
      {R"(["keycode","a"])", R"({"kind":"keycode","key":"a","modifiers":[]})"},
      {R"(["disabled"])", R"({"kind":"disabled"})"},
      {R"({"kind":"macro","macro_id":"m","note":"added by hand"})", R"({"kind":"macro","macro_id":"m"})"},
      {" \n\t{\"kind\":\"media-key\",\"usage\":\"mute\"}\r\n", R"({"kind":"media-key","usage":"mute"})"},
      // Refused.
      {R"({"kind":"Keycode"})",
       "unknown variant `Keycode`, expected one of `keycode`, `macro`, `layer-mod`, `writer-action`, "
       "`launcher-app`, `launcher-url`, `timer-action`, `tallyglass-action`, `media-key`, `disabled` at line 1 column "
       "17"},
      {R"({"kind":"layer-mod","layer":1,"mode":{"toggle":null,"tap-hold":null}})",
       "invalid value: map, expected map with a single key at line 1 column 69"},
      {R"({"kind":"layer-mod","layer":1,"mode":2})",
       "invalid type: integer `2`, expected string or map at line 1 column 39"},
      {R"({"kind":"layer-mod","layer":256,"mode":"toggle"})",
       "invalid value: integer `256`, expected u8 at line 1 column 48"},
      {R"({"kind":"layer-mod","layer":-1,"mode":"toggle"})",
       "invalid value: integer `-1`, expected u8 at line 1 column 47"},
      {R"(["disabled",1])", "invalid length 1, expected 0 elements in sequence at line 1 column 14"},
      {"[]", "missing field `kind` at line 1 column 2"},
      {R"({"kind":"macro","kind":"macro","macro_id":"m"})", "duplicate field `kind` at line 1 column 22"},
      {R"({"kind":"keycode","key":"a","key":"b"})", "duplicate field `key` at line 1 column 38"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"x", "expected value at line 1 column 1"},
      {"null", "invalid type: unit value, expected internally tagged enum Action at line 1 column 4"},
  };
  // The input is added to the failure message because the table has no row names, and EXPECT lets
  // the remaining rows run after a mismatch.
  for (const auto& [input, want] : rows) EXPECT_EQ(read_outcome(input), want) << input;
}

// The same text is refused by the text reader in the table above with "duplicate field `key`".
// Here the repeat is gone before the action reader sees the document, so `b` wins. The two entry
// points therefore differ on purpose-built input like this, and a change to one should not be
// assumed to hold for the other.
TEST(StoredAction, ValueReaderTakesTheParsedDocument) {
  // A parsed value keeps the last of two equal keys, so nothing is a duplicate here.
  auto v = json::parse(R"({"kind":"keycode","key":"a","key":"b"})");
  // ASSERT rather than EXPECT, because the next step dereferences the result and that is undefined
  // for an expected that holds an error.
  ASSERT_TRUE(v);
  auto a = stored_action::read_json_value(*v);
  ASSERT_TRUE(a);
  EXPECT_EQ(compact(*a), R"({"kind":"keycode","key":"b","modifiers":[]})");
  // The mode is refused although `layer` follows it and is valid. The message ends without a line
  // and column, since a parsed value no longer knows where in the text it stood.
  auto bad = stored_action::read_json_value(*json::parse(R"({"kind":"layer-mod","mode":"hold","layer":1})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "unknown variant `hold`, expected one of `momentary`, `toggle`, `one-shot`, `tap-hold`");
}

// A history-line-like record that reads its action through the text-source entry point.
struct Line {
  // A plain member beside the action, so that the action is read and reported from the middle of a
  // larger text instead of from its start.
  std::uint32_t n = 0;
  Action action;
};

// Adapts the stored action functions to the untyped interface that record fields use. The void
// pointers carry no type information, so this type may only be attached to a field that is an
// Action, as `Line::action` is; with another field type the casts below would be undefined
// behaviour.
class StoredActionType final : public json::Type {
 public:
  std::string expecting() const override { return "internally tagged enum Action"; }
  json::Status read(json::Source& in, void* out) const override {
    // The enclosing source itself is handed on, not a copied piece of text. The action is thus
    // read from the current position, the record carries on after it, and an error counts lines
    // and columns from the start of the whole text.
    auto a = stored_action::read_json_text(in);
    // The error is passed up unchanged, so the message and position set by the action reader reach
    // the caller of the record.
    if (!a) return std::unexpected(std::move(a.error()));
    *static_cast<Action*>(out) = std::move(*a);
    return {};
  }
  void write(json::TextWriter& out, const void* in) const override {
    stored_action::write_pretty_json(*static_cast<const Action*>(in), out);
  }
  json::Value to_value(const void* in) const override { return static_cast<const Action*>(in)->to_value(); }
};

// The tag argument carries no data; it selects this overload for Line. The description is built on
// the first call and returned by reference, so it has to be static to outlive the call.
const json::Type& json_type(json::TypeTag<Line>) {
  static const StoredActionType action;
  // The field options store the address of `action`, which is why that object is static as well
  // and is declared first.
  static const json::RecordType type =
      json::record<Line>("Line").field("n", &Line::n).field("action", &Line::action, {.type = &action});
  return type;
}

// In the accepted text `mode` comes before `kind`, so the reader has to hold on to members until
// the tag tells it what they mean. In the refused text the bad `id` is reported at the action's
// own closing brace, which is column 49 of the second line, not at the end of the record.
TEST(StoredAction, TextSourceEntryPointInsideALargerRecord) {
  auto line =
      json::from_text<Line>("{\"n\": 3,\n \"action\": {\"mode\": \"toggle\", \"kind\": \"layer-mod\", \"layer\": 2}}");
  ASSERT_TRUE(line) << line.error().text();
  EXPECT_EQ(line->action, Action(Action::LayerMod{2, protocol::LayerMode::toggle}));
  auto bad =
      json::from_text<Line>("{\"n\": 3,\n \"action\": {\"kind\": \"timer-action\", \"id\": \"stop\"}, \"x\": 1}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "unknown variant `stop`, expected one of `start`, `pause`, `reset`, `cycle-mode` at line 2 column 49");
}

// The writer already stands inside an object when the action is written, so the action's members
// must start at four spaces and its closing brace at two. An action that assumed depth zero would
// break the layout of the surrounding document.
TEST(StoredAction, PrettyFormFollowsTheWritersDepth) {
  json::TextWriter w(json::TextWriter::Style::pretty);
  w.begin_object();
  w.key("primary");
  // The two kinds order the same members differently: a fallback keystroke puts `modifiers` before
  // `key`, whereas a keycode action puts `key` first.
  stored_action::write_pretty_json(
      Action::WriterAction{"writer.find", protocol::Keystroke{{protocol::Modifier::Ctrl}, "F"}}, w);
  w.key("other");
  // An empty list stays on one line as `[]` even in pretty style, with no line break between the
  // brackets.
  stored_action::write_pretty_json(Action::Keycode{"a", {}}, w);
  w.end_object();
  EXPECT_EQ(w.text(),
            "{\n"
            "  \"primary\": {\n"
            "    \"kind\": \"writer-action\",\n"
            "    \"id\": \"writer.find\",\n"
            "    \"fallback\": {\n"
            "      \"modifiers\": [\n"
            "        \"ctrl\"\n"
            "      ],\n"
            "      \"key\": \"F\"\n"
            "    }\n"
            "  },\n"
            "  \"other\": {\n"
            "    \"kind\": \"keycode\",\n"
            "    \"key\": \"a\",\n"
            "    \"modifiers\": []\n"
            "  }\n"
            "}");
  // A fresh writer starts at depth zero, so here the closing brace stands at the line start. The
  // false flag is still written out.
  json::TextWriter url(json::TextWriter::Style::pretty);
  stored_action::write_pretty_json(Action::LauncherUrl{"https://x", false}, url);
  EXPECT_EQ(url.text(),
            "{\n  \"kind\": \"launcher-url\",\n  \"url\": \"https://x\",\n  \"confirmed_unsafe_scheme\": false\n}");
}

TEST(StoredAction, CompactKeymap) {
  protocol::Keymap k;
  k.device_id = "d";
  k.keycap_profile = protocol::KeycapProfile::Custom;
  // One layer with a single binding for the space position. Its chain has an empty `pre`, no
  // primary and one `post` step that waits 5 ms, and the absent primary is expected as
  // `"primary":null`.
  k.layers.push_back({0, "Base", {{protocol::KeyName::Space, {{}, std::nullopt, {{Action::Disabled{}, 5}}}}}});
  // Macro `m` has no chain and macro `n` below has an empty one. The writer keeps them apart: the
  // first gets no `chain` member, the second gets `"chain":[]`.
  k.macros.push_back({"m", {{"a", {}, 1}}, std::nullopt});
  k.macros.push_back({"n", {}, std::vector<protocol::ChainStep>{}});
  std::string out;
  stored_action::write_compact_json(k, out);
  EXPECT_EQ(
      out,
      R"({"schema_version":1,"version":0,"device_id":"d","keycap_profile":"custom","layers":[{"index":0,"name":"Base",)"
      R"("bindings":[{"position":"space","chain":{"pre":[],"primary":null,"post":[{"action":{"kind":"disabled"},"delay_ms":5}]}}]}],)"
      R"("macros":[{"id":"m","steps":[{"keycode":"a","modifiers":[],"delay_ms":1}]},{"id":"n","steps":[],"chain":[]}],)"
      R"("factory_revision":0})");
  // A stored "blank" reads as custom and is written back as "custom"; positions take null only.
  auto blank = protocol::Keymap::from_text(
      R"({"schema_version":1,"device_id":"d","keycap_profile":"blank","layers":[{"index":0,"name":"B","bindings":[)"
      R"({"position":{"space":null},"chain":{"pre":[],"post":[]}}]}]})");
  ASSERT_TRUE(blank) << blank.error().text();
  std::string again;
  stored_action::write_compact_json(*blank, again);
  EXPECT_NE(again.find(R"("keycap_profile":"custom")"), std::string::npos);
  EXPECT_NE(again.find(R"("position":"space")"), std::string::npos);
  // A position takes `{"space":null}` but not `{"space":{}}`, although a layer mode accepts both
  // `{"toggle":null}` and `{"toggle":{}}`. Sharing one name reader between the two would change
  // one of these results.
  auto empty_object = protocol::Keymap::from_text(
      R"({"schema_version":1,"device_id":"d","keycap_profile":"pc","layers":[{"index":0,"name":"B","bindings":[)"
      R"({"position":{"space":{}},"chain":{"pre":[],"post":[]}}]}]})");
  ASSERT_FALSE(empty_object);
  EXPECT_TRUE(empty_object.error().message().starts_with("invalid type: map, expected unit"))
      << empty_object.error().text();
}

// Names are matched exactly: `Mute` fails on case, `cycle_mode` on the underscore, and ` reset` on
// the leading space. Each refusal lists the accepted names in order, so adding or moving a name
// changes these messages too. The lookups get a bare name, so their messages have no position.
TEST(StoredAction, NameLookups) {
  EXPECT_EQ(stored_action::layer_mode_from_name("one-shot"), protocol::LayerMode::one_shot);
  EXPECT_EQ(stored_action::layer_mode_from_name("hold").error().message(),
            "unknown variant `hold`, expected one of `momentary`, `toggle`, `one-shot`, `tap-hold`");
  EXPECT_EQ(stored_action::media_key_from_name("brightness-up"), protocol::MediaKey::brightness_up);
  EXPECT_EQ(stored_action::media_key_from_name("Mute").error().message(),
            "unknown variant `Mute`, expected one of `play-pause`, `stop`, `next-track`, `prev-track`, `fast-forward`, "
            "`rewind`, `eject`, `mute`, `volume-up`, `volume-down`, `brightness-up`, `brightness-down`");
  EXPECT_EQ(stored_action::timer_action_from_name("cycle-mode"), protocol::TimerAction::cycle_mode);
  EXPECT_EQ(stored_action::timer_action_from_name("cycle_mode").error().message(),
            "unknown variant `cycle_mode`, expected one of `start`, `pause`, `reset`, `cycle-mode`");
  EXPECT_EQ(stored_action::tallyglass_action_from_name("set-target"), protocol::TallyglassAction::set_target);
  EXPECT_EQ(stored_action::tallyglass_action_from_name(" reset").error().message(),
            "unknown variant ` reset`, expected one of `reset`, `set-target`, `toggle-display`");
  EXPECT_EQ(stored_action::modifier_from_name("meta"), protocol::Modifier::Meta);
  EXPECT_EQ(stored_action::modifier_from_name("super").error().message(),
            "unknown variant `super`, expected one of `cmd`, `ctrl`, `alt`, `shift`, `meta`");
  // Two stored names, `blank` and `custom`, lead to Custom, so the mapping cannot be reversed and
  // a writer has to settle on one of them.
  EXPECT_EQ(stored_action::keycap_profile_from_name("blank"), protocol::KeycapProfile::Custom);
  EXPECT_EQ(stored_action::keycap_profile_from_name("mac"), protocol::KeycapProfile::Mac);
  EXPECT_EQ(stored_action::keycap_profile_from_name("Blank").error().message(),
            "unknown variant `Blank`, expected one of `mac`, `pc`, `blank`, `custom`");
  EXPECT_EQ(stored_action::key_position_from_name("tallyglass-toggle"), protocol::KeyName::TallyglassToggle);
  // The list of positions is long, so just its beginning is compared here.
  EXPECT_TRUE(stored_action::key_position_from_name("esc").error().message().starts_with(
      "unknown variant `esc`, expected one of `top-escape`, `top-back`, "));
  EXPECT_EQ(stored_action::action_kind_from_name("media-key"), protocol::ActionKind::MediaKey);
  EXPECT_EQ(stored_action::action_kind_from_name("mediakey").error().message(),
            "unknown variant `mediakey`, expected one of `keycode`, `macro`, `layer-mod`, `writer-action`, "
            "`launcher-app`, `launcher-url`, `timer-action`, `tallyglass-action`, `media-key`, `disabled`");

  using F = stored_action::KeymapField;
  // Unlike the lookups above, an unknown member name is no error but yields `ignored`. `Version`
  // lands there as well, so a member with the wrong case is treated like any other unknown one
  // instead of filling the field.
  const std::pair<const char*, F> fields[] = {
      {"schema_version", F::schema_version},
      {"version", F::version},
      {"device_id", F::device_id},
      {"keycap_profile", F::keycap_profile},
      {"layers", F::layers},
      {"macros", F::macros},
      {"factory_revision", F::factory_revision},
      {"Version", F::ignored},
      {"data", F::ignored},
      {"", F::ignored},
  };
  for (const auto& [name, field] : fields) EXPECT_EQ(stored_action::keymap_field_index(name), field) << name;
  EXPECT_EQ(stored_action::launcher_url_member_from_name("confirmed_unsafe_scheme"),
            stored_action::LauncherUrlMember::ConfirmedUnsafeScheme);
  EXPECT_EQ(stored_action::launcher_url_member_from_name("Url"), stored_action::LauncherUrlMember::Skipped);
}

}  // namespace
}  // namespace scrivanta::platform
