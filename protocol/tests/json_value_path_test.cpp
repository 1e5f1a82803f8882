// Reading typed values from an in-memory JSON value (method parameters).
#include <gtest/gtest.h>

#include <cmath>

#include "json_fixtures.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"

namespace json = scrivanta::protocol::json;
using namespace fixtures;

namespace {

// "ok" or the error text of reading T from the value parsed from `text`.
template <class T>
std::string outcome(std::string_view text) {
  auto v = json::parse(text);
  // Text that is not JSON gets a prefix no row expects, so a slip in a row's input fails that row
  // and can't be taken for an error of the typed read.
  if (!v) return "bad fixture: " + v.error().text();
  auto r = json::from_value<T>(*v);
  // The value read is dropped here and "ok" tells nothing about it: `1e400` as a double is "ok"
  // although it becomes infinity. What the values turn out to be is checked in ReadValuesAreRight.
  return r ? "ok" : r.error().text();
}

// Both members point at string literals, which live as long as the program, so the table owns and
// frees nothing.
struct Case {
  // Turned into a string_view by looking for the terminating zero, so an input with a zero byte
  // inside would be cut short there.
  const char* input;
  const char* expected;  // "ok" or the exact error text
};

using Reader = std::string (*)(std::string_view);

// One row of the table. Each outcome<T> has the same signature whatever T is, so rows for records,
// numbers, enumerations and unions fit in one plain array and are run by one loop through the
// function pointer.
struct TypedCase {
  // Used for failure messages alone; the type that is really read is fixed by `read`.
  const char* type;
  Reader read;
  Case c;
};

// A macro rather than a function because T is needed twice, as a template argument and as
// printable text through #T, and the two can't drift apart this way. The preprocessor splits
// arguments at bare commas, so a type spelled with one, like a map of two types, has to come in
// under a single name such as PortMap. Commas inside the JSON do no harm, since a string literal
// is one token.
#define ROW(T, input, expected)                 \
  TypedCase {                                   \
#T, &outcome < T>, Case { input, expected } \
  }

// Wording depends on where a value is read. Read directly, a number is just "number", and 256 for
// a u8 is "invalid number". Members of an internally tagged union come from buffered content,
// which knows the kind of number: 5 is "integer `5`", 256 is "invalid value: integer `256`", and a
// number with an exponent such as 1e2 shows up as a map, hence "missing field `kind`" when it
// stands alone. In the array form of such a union the lengths leave out the tag: `["keycode"]` has
// length 0, and `["keycode","A",[],1]` has length 3.
const TypedCase kCases[] = {
    // Records: by key, unknown keys skipped.
    ROW(PowerConfig, R"({"dim_secs":5,"sleep_secs":10,"other":[1]})", "ok"),
    ROW(PowerConfig, R"({"dim_secs":5})", "missing field `sleep_secs`"),
    ROW(PowerConfig, R"({})", "missing field `dim_secs`"),
    ROW(PowerConfig, R"({"DIM_SECS":5,"sleep_secs":10})", "missing field `dim_secs`"),
    // Array form.
    ROW(PowerConfig, "[5,10]", "ok"),
    ROW(PowerConfig, "[5]", "invalid length 1, expected struct PowerConfig with 2 elements"),
    ROW(PowerConfig, "[]", "invalid length 0, expected struct PowerConfig with 2 elements"),
    ROW(PowerConfig, "[5,10,0]", "invalid length 3, expected fewer elements in array"),
    // Any other value.
    ROW(PowerConfig, R"("x")", R"(invalid type: string "x", expected struct PowerConfig)"),
    ROW(PowerConfig, "7", "invalid type: number, expected struct PowerConfig"),
    ROW(PowerConfig, "null", "invalid type: unit value, expected struct PowerConfig"),
    ROW(PowerConfig, "true", "invalid type: boolean `true`, expected struct PowerConfig"),
    ROW(PowerConfig, R"({"dim_secs":"5","sleep_secs":1})", R"(invalid type: string "5", expected u32)"),
    ROW(PowerConfig, R"({"dim_secs":5.0,"sleep_secs":1})", "invalid number"),
    // Integers read their text at their own width.
    ROW(std::uint16_t, "65535", "ok"),
    ROW(std::uint16_t, "70000", "invalid number"),
    ROW(std::uint16_t, "-1", "invalid number"),
    ROW(std::uint16_t, "-0", "invalid number"),
    ROW(std::uint16_t, "5.0", "invalid number"),
    ROW(std::uint16_t, "1e2", "invalid number"),
    ROW(std::uint16_t, "true", "invalid type: boolean `true`, expected u16"),
    ROW(std::uint16_t, "null", "invalid type: unit value, expected u16"),
    ROW(std::uint16_t, R"("1")", R"(invalid type: string "1", expected u16)"),
    ROW(std::uint16_t, "[]", "invalid type: sequence, expected u16"),
    ROW(std::uint16_t, "{}", "invalid type: map, expected u16"),
    ROW(std::uint8_t, "256", "invalid number"),
    ROW(std::uint32_t, "4294967296", "invalid number"),
    ROW(std::uint64_t, "18446744073709551615", "ok"),
    ROW(std::uint64_t, "18446744073709551616", "invalid number"),
    ROW(std::int32_t, "-2147483648", "ok"),
    ROW(std::int32_t, "2147483648", "invalid number"),
    ROW(std::int32_t, "-0", "ok"),
    ROW(std::int64_t, "-9223372036854775809", "invalid number"),
    ROW(std::int64_t, "false", "invalid type: boolean `false`, expected i64"),
    // A floating-point field accepts any number.
    ROW(double, "5", "ok"),
    ROW(double, "1e400", "ok"),
    ROW(double, "-1.5e-3", "ok"),
    ROW(double, R"("x")", R"(invalid type: string "x", expected f64)"),
    ROW(double, "null", "invalid type: unit value, expected f64"),
    // Strings, booleans, lists, maps.
    ROW(std::string, "5", "invalid type: number, expected a string"),
    ROW(std::string, "null", "invalid type: unit value, expected a string"),
    ROW(bool, R"("true")", R"(invalid type: string "true", expected a boolean)"),
    ROW(Strings, R"(["a",1])", "invalid type: number, expected a string"),
    ROW(Strings, R"({"a":1})", "invalid type: map, expected a sequence"),
    ROW(Strings, "null", "invalid type: unit value, expected a sequence"),
    ROW(PortMap, R"({"a":1,"b":2})", "ok"),
    ROW(PortMap, "[1]", "invalid type: sequence, expected a map"),
    ROW(OptionalByte, "null", "ok"),
    ROW(OptionalByte, "true", "invalid type: boolean `true`, expected u8"),
    // Unit enumerations.
    ROW(Theme, R"("light")", "ok"),
    ROW(Theme, R"({"light":null})", "ok"),
    ROW(Theme, R"("Light")", "unknown variant `Light`, expected one of `system`, `light`, `dark`"),
    ROW(Theme, R"("LIGHT")", "unknown variant `LIGHT`, expected one of `system`, `light`, `dark`"),
    ROW(Theme, R"({})", "invalid value: map, expected map with a single key"),
    ROW(Theme, R"({"light":null,"dark":null})", "invalid value: map, expected map with a single key"),
    ROW(Theme, R"({"light":1})", "invalid type: number, expected unit"),
    ROW(Theme, R"({"light":{}})", "invalid type: map, expected unit"),
    ROW(Theme, R"({"Light":null})", "unknown variant `Light`, expected one of `system`, `light`, `dark`"),
    ROW(Theme, "2", "invalid type: number, expected string or map"),
    ROW(Theme, "[]", "invalid type: sequence, expected string or map"),
    ROW(Theme, "null", "invalid type: unit value, expected string or map"),
    // Records that refuse unknown keys.
    ROW(TypingPatch, R"({"chime":true})", "ok"),
    ROW(TypingPatch, R"({"chime":null,"duration_secs":null})", "ok"),
    ROW(TypingPatch, R"({"bogus":1})", "unknown field `bogus`, expected `duration_secs` or `chime`"),
    // An optional field without a default still takes its place in the array form.
    ROW(TypingPatch, "[30]", "invalid length 1, expected struct TypingPatch with 2 elements"),
    ROW(TypingPatch, "[null,null]", "ok"),
    // Internally tagged union; the members are read from buffered content.
    ROW(Action, R"({"kind":"keycode","key":"A"})", "ok"),
    ROW(Action, R"({"key":"A","kind":"keycode","modifiers":["ctrl"],"extra":{}})", "ok"),
    ROW(Action, R"({"kind":"keycode"})", "missing field `key`"),
    ROW(Action, R"({"kind":"keycode","key":5})", "invalid type: integer `5`, expected a string"),
    ROW(Action, R"({"kind":"keycode","key":"A","modifiers":null})", "invalid type: unit value, expected a sequence"),
    ROW(Action, R"({"kind":"layer-mod","layer":1,"mode":{"momentary":{}}})", "ok"),
    ROW(Action, R"({"kind":"layer-mod","layer":1,"mode":{"tap-hold":{}}})", "ok"),
    ROW(Action, R"({"kind":"layer-mod","layer":1,"mode":3})", "invalid type: integer `3`, expected string or map"),
    ROW(Action, R"({"kind":"layer-mod","layer":256,"mode":"toggle"})", "invalid value: integer `256`, expected u8"),
    ROW(Action, R"({"kind":"layer-mod","layer":-1,"mode":"toggle"})", "invalid value: integer `-1`, expected u8"),
    ROW(Action, R"({"kind":"layer-mod","layer":1.5,"mode":"toggle"})",
        "invalid type: floating point `1.5`, expected u8"),
    ROW(Action, R"({"kind":"layer-mod","layer":1.0,"mode":"toggle"})",
        "invalid type: floating point `1.0`, expected u8"),
    ROW(Action, R"({"kind":"layer-mod","layer":1e2,"mode":"toggle"})", "invalid type: map, expected u8"),
    ROW(Action, R"({"kind":"layer-mod","layer":"1","mode":"toggle"})", R"(invalid type: string "1", expected u8)"),
    ROW(Action, R"({"kind":"layer-mod","layer":1,"mode":"Toggle"})",
        "unknown variant `Toggle`, expected one of `momentary`, `toggle`, `one-shot`, `tap-hold`"),
    ROW(Action, R"({"kind":"disabled","anything":[1,2]})", "ok"),
    ROW(Action, R"({"key":"A"})", "missing field `kind`"),
    ROW(Action, R"({"kind":5})", "invalid type: number, expected variant identifier"),
    ROW(Action, R"({"kind":"nope"})", "unknown variant `nope`, expected one of `keycode`, `layer-mod`, `disabled`"),
    ROW(Action, R"("keycode")", R"(invalid type: string "keycode", expected internally tagged enum Action)"),
    ROW(Action, "null", "invalid type: unit value, expected internally tagged enum Action"),
    ROW(Action, "5", "invalid type: integer `5`, expected internally tagged enum Action"),
    ROW(Action, "1.5", "invalid type: floating point `1.5`, expected internally tagged enum Action"),
    ROW(Action, "1e2", "missing field `kind`"),
    ROW(Action, "[]", "missing field `kind`"),
    ROW(Action, R"(["keycode","A"])", "ok"),
    ROW(Action, R"(["keycode"])", "invalid length 0, expected struct variant Action::Keycode with 2 elements"),
    ROW(Action, R"(["keycode","A",[],1])", "invalid length 3, expected 2 elements in sequence"),
    ROW(Action, R"(["layer-mod",1])", "invalid length 1, expected struct variant Action::LayerMod with 2 elements"),
    ROW(Action, R"(["disabled"])", "ok"),
    ROW(Action, R"(["disabled",1,2])", "invalid length 2, expected 0 elements in sequence"),
    ROW(Action, "[7]", "invalid type: number, expected variant identifier"),
    ROW(DrumDisplayCommand, R"({"kind":"set-value","value":12})", "ok"),
    ROW(DrumDisplayCommand, R"({"kind":"set-value","value":12.5})",
        "invalid type: floating point `12.5`, expected u32"),
    ROW(DrumDisplayCommand, R"({"kind":"adopt","value":4294967296})",
        "invalid value: integer `4294967296`, expected u32"),
    ROW(DrumDisplayCommand, R"({"kind":"adopt","value":-1})", "invalid value: integer `-1`, expected u32"),
    ROW(DrumDisplayCommand, R"({"kind":"adopt"})", "missing field `value`"),
    ROW(DrumDisplayCommand, R"(["set-value"])",
        "invalid length 0, expected struct variant DrumDisplayCommand::SetValue with 1 element"),
    ROW(DrumDisplayCommand, R"(["adopt",1,2])", "invalid length 2, expected 1 element in sequence"),
    ROW(DrumDisplayCommand, R"("home")",
        R"(invalid type: string "home", expected internally tagged enum DrumDisplayCommand)"),
    ROW(DrumDisplayCommand, R"({"kind":"Home"})",
        "unknown variant `Home`, expected one of `adopt`, `set-value`, `home`"),
    // Adjacently tagged union.
    ROW(AppSelector, R"({"kind":"exact","value":"org.app"})", "ok"),
    ROW(AppSelector, R"({"value":"g","kind":{"group":null},"other":1})", "ok"),
    ROW(AppSelector, R"({"value":"a"})", "missing field `kind`"),
    ROW(AppSelector, R"({"kind":"exact"})", "missing field `value`"),
    ROW(AppSelector, R"({"kind":"other","value":"a"})", "unknown variant `other`, expected `exact` or `group`"),
    ROW(AppSelector, R"({"kind":"exact","value":5})", "invalid type: number, expected a string"),
    ROW(AppSelector, R"({"kind":5,"value":"a"})", "invalid type: number, expected string or map"),
    ROW(AppSelector, R"(["group","g"])", "ok"),
    ROW(AppSelector, R"(["group"])", "invalid length 1, expected adjacently tagged enum AppSelector"),
    ROW(AppSelector, "[]", "invalid length 0, expected adjacently tagged enum AppSelector"),
    ROW(AppSelector, R"(["group","g","h"])", "invalid length 3, expected fewer elements in array"),
    ROW(AppSelector, R"([5,"g"])", "invalid type: number, expected variant identifier"),
    ROW(AppSelector, R"("x")", R"(invalid type: string "x", expected adjacently tagged enum AppSelector)"),
    // Untagged union.
    ROW(RequestId, "5", "ok"),
    ROW(RequestId, "-9223372036854775808", "ok"),
    ROW(RequestId, R"("abc")", "ok"),
    ROW(RequestId, "null", "ok"),
    ROW(RequestId, "1.5", "data did not match any variant of untagged enum RequestId"),
    ROW(RequestId, "9223372036854775808", "data did not match any variant of untagged enum RequestId"),
    ROW(RequestId, "true", "data did not match any variant of untagged enum RequestId"),
    ROW(RequestId, "[1]", "data did not match any variant of untagged enum RequestId"),
    ROW(RequestId, "{}", "data did not match any variant of untagged enum RequestId"),
    // A record holding any JSON value.
    ROW(Holder, R"({"v":{"deep":[1,{"x":null}]}})", "ok"),
    ROW(Holder, R"({"power":"x"})", R"(invalid type: string "x", expected struct PowerConfig)"),
};

TEST(JsonValuePath, EveryCaseReadsOrFailsWithItsText) {
  // EXPECT_EQ lets the loop go on after a mismatch, so a single run lists all the rows that
  // differ.
  for (const auto& row : kCases) {
    // The left side is a std::string, so the characters are compared, not the two pointers. The
    // wording of each error is thereby fixed to the letter, backquotes included. Type and input
    // are added to the message because a row has no other name.
    EXPECT_EQ(row.read(row.c.input), row.c.expected) << row.type << " from " << row.c.input;
  }
}

TEST(JsonValuePath, ReadValuesAreRight) {
  // The parsed value is a temporary that is gone at the end of this statement, while the result is
  // looked at afterwards. The same holds for the reads below, whose strings and lists are compared
  // once their source no longer exists.
  auto cfg = json::from_value<PowerConfig>(*json::parse("[5,10]"));
  // Leaves the test if the read failed, since the next line dereferences the result.
  ASSERT_TRUE(cfg);
  // The extra parentheses keep the macro from taking the comma between the braces as an argument
  // separator. Array elements go to the members in declared order, so 5 is dim_secs and 10 is
  // sleep_secs.
  EXPECT_EQ(*cfg, (PowerConfig{5, 10}));

  // A unit variant may be written as its bare name or as an object whose one key is the name and
  // whose value is null; both forms give the same enumerator.
  auto theme = json::from_value<Theme>(*json::parse(R"({"dark":null})"));
  // The result itself is compared, without dereferencing it, so no check for success has to come
  // first.
  EXPECT_EQ(theme, Theme::dark);

  // In the array form the first element is the tag and the rest fill the variant's members in
  // declared order: "layer-mod" selects LayerMod, 3 becomes the layer, and the object with the key
  // "one-shot" becomes the mode. The mode passes through the buffered content as well, so this
  // also covers the object form of an enumeration there.
  auto action = json::from_value<Action>(*json::parse(R"(["layer-mod",3,{"one-shot":null}])"));
  ASSERT_TRUE(action);
  EXPECT_EQ(*action, Action(LayerMod{3, LayerMode::one_shot}));

  // The tag picks Keycode and is not stored in it. The modifiers keep the order of the list; a row
  // of the table shows that they may also be left out.
  auto keycode = json::from_value<Action>(*json::parse(R"({"kind":"keycode","key":"K","modifiers":["a","b"]})"));
  EXPECT_EQ(*keycode, Action(Keycode{"K", {"a", "b"}}));

  // Here the tag and the content sit side by side, "kind" choosing the alternative and "value"
  // holding what goes into it. The same text under "exact" would give an ExactApp.
  auto sel = json::from_value<AppSelector>(*json::parse(R"({"kind":"group","value":"Default"})"));
  EXPECT_EQ(*sel, AppSelector(GroupApps{"Default"}));

  // With no tag to go by, the kind of JSON value decides which alternative is taken. A negative
  // integer that fits in 64 bits becomes an int64_t, whereas 1.5 or 9223372036854775808 matches
  // none of them.
  auto id = json::from_value<RequestId>(*json::parse("-42"));
  EXPECT_EQ(*id, RequestId(std::int64_t{-42}));
  // Digits in quotes remain a string and are not turned into a number, so the ids 7 and "7" stay
  // distinct.
  auto text_id = json::from_value<RequestId>(*json::parse(R"("7")"));
  EXPECT_EQ(*text_id, RequestId(std::string("7")));

  // Thirty digits are more than a 64-bit integer or a double can hold exactly. The member accepts
  // any JSON value, and its number keeps the text it was read from, so all the digits are still
  // there.
  auto holder = json::from_value<Holder>(*json::parse(R"({"v":{"n":123456789012345678901234567890}})"));
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->v["n"].as_number()->text(), "123456789012345678901234567890");

  // The largest finite double is about 1.8e308. A number beyond it is read as infinity and not
  // refused, unlike an integer too large for its type.
  auto big = json::from_value<double>(*json::parse("1e400"));
  EXPECT_TRUE(std::isinf(*big));
}

TEST(JsonValuePath, MissingOptionalIsAbsentAndDefaultsStay) {
  // By key, an optional member may simply be absent and is then empty. The array form is stricter:
  // `[30]` for the same type is an error of length, because both places must be filled.
  auto patch = json::from_value<TypingPatch>(*json::parse(R"({"duration_secs":30})"));
  ASSERT_TRUE(patch);
  EXPECT_EQ(patch->duration_secs, 30u);
  EXPECT_EQ(patch->chime, std::nullopt);

  // The input names just the two members given here. Those with a default, such as tags and
  // pinned, keep it, while a member without one would be reported as a missing field.
  auto entry = json::from_value<AppEntry>(*json::parse(R"({"name":"n","bundle_id":"b"})"));
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->tags.empty());
  EXPECT_FALSE(entry->pinned);
  // A defaulted number field given null is read by the number rules.
  EXPECT_EQ(json::from_value<AppEntry>(*json::parse(R"({"name":"n","bundle_id":"b","score":null})")).error().text(),
            "invalid type: unit value, expected f64");
}

}  // namespace
