// Reading typed values from buffered content (the members of an internally tagged union),
// with the buffer built from text and from a Value.
#include <gtest/gtest.h>

#include "json_fixtures.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"

namespace json = scrivanta::protocol::json;
using namespace fixtures;

namespace {

// Reads text into buffered content and then a T from that content. Only success or the error text
// comes back, so these rows do not check the value that was read.
template <class T>
std::string from_text_buffer(std::string_view text) {
  auto c = json::buffer_text(text);
  // The prefix keeps a broken input from passing as the error a row expects.
  if (!c) return "bad fixture: " + c.error().text();
  auto r = json::from_content<T>(*c);
  return r ? "ok" : r.error().text();
}

// Takes the longer way through a Value, which sorts object members and keeps the last of repeated
// keys. A duplicate key therefore cannot be seen here, and that row exists for the text buffer
// only.
template <class T>
std::string from_value_buffer(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return "bad fixture: " + v.error().text();
  auto r = json::from_content<T>(json::buffer_value(*v));
  return r ? "ok" : r.error().text();
}

using Reader = std::string (*)(std::string_view);
// The function pointer hides the type T, so rows for different types fit in one array.
struct Row {
  const char* type;
  Reader read;
  const char* input;
  const char* expected;
};

// The type's spelling becomes the row's label. A type with a comma in it needs an alias, since the
// preprocessor would split it into two arguments.
#define TEXT(T, input, expected) \
  Row { #T " (text buffer)", &from_text_buffer < T>, input, expected }
#define VALUE(T, input, expected) \
  Row { #T " (value buffer)", &from_value_buffer < T>, input, expected }
// Expands to two rows, for inputs on which both buffers must agree to the letter.
#define BOTH(T, input, expected) TEXT(T, input, expected), VALUE(T, input, expected)

// Buffered errors carry no line or column. A number held as a one-entry object explains the
// odd-looking rows: read as a PowerConfig, "1.5" is an object with one unknown key, which is
// passed over, so `dim_secs` is missing; TypingPatch refuses unknown keys and names that key
// instead. In `["disabled",1]` the first element is the tag, which leaves one element where the
// variant takes none. "-0" is accepted as a u8 here, though not when read straight from text.
const Row kRows[] = {
    // Integers: within 64 bits they are integers, range-checked at the field's width.
    BOTH(std::uint8_t, "255", "ok"),
    BOTH(std::uint8_t, "256", "invalid value: integer `256`, expected u8"),
    BOTH(std::uint8_t, "-1", "invalid value: integer `-1`, expected u8"),
    BOTH(std::uint8_t, "-0", "ok"),
    BOTH(std::int32_t, "2147483648", "invalid value: integer `2147483648`, expected i32"),
    BOTH(std::int32_t, "-2147483649", "invalid value: integer `-2147483649`, expected i32"),
    BOTH(std::int64_t, "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"),
    BOTH(std::uint64_t, "18446744073709551615", "ok"),
    BOTH(std::uint64_t, "-5", "invalid value: integer `-5`, expected u64"),
    BOTH(std::uint8_t, "true", "invalid type: boolean `true`, expected u8"),
    BOTH(std::uint8_t, "null", "invalid type: unit value, expected u8"),
    BOTH(std::uint8_t, R"("1")", R"(invalid type: string "1", expected u8)"),
    // Other numbers: from a Value a double's shortest or plain form is a floating-point
    // number; everything else (and every non-integer from text) is the one-entry object.
    VALUE(std::uint8_t, "1.5", "invalid type: floating point `1.5`, expected u8"),
    VALUE(std::uint8_t, "100.0", "invalid type: floating point `100.0`, expected u8"),
    VALUE(std::uint8_t, "0.0000001", "invalid type: floating point `0.0000001`, expected u8"),
    VALUE(std::uint8_t, "1e21", "invalid type: floating point `1000000000000000000000.0`, expected u8"),
    VALUE(std::uint8_t, "1e2", "invalid type: map, expected u8"),
    VALUE(std::uint8_t, "1.50", "invalid type: map, expected u8"),
    VALUE(std::uint64_t, "18446744073709551616", "invalid type: map, expected u64"),
    VALUE(std::uint64_t, "18446744073709552000", "invalid type: floating point `18446744073709552000.0`, expected u64"),
    VALUE(std::uint64_t, "123456789012345678901234567890", "invalid type: map, expected u64"),
    TEXT(std::uint8_t, "1.5", "invalid type: map, expected u8"),
    TEXT(std::uint64_t, "18446744073709551616", "invalid type: map, expected u64"),
    VALUE(double, "1.5", "ok"),
    BOTH(double, "7", "ok"),
    TEXT(double, "1.5", "invalid type: map, expected f64"),
    // Records.
    BOTH(PowerConfig, R"({"dim_secs":5,"sleep_secs":10,"x":1})", "ok"),
    BOTH(PowerConfig, "[5,10]", "ok"),
    BOTH(PowerConfig, "[5]", "invalid length 1, expected struct PowerConfig with 2 elements"),
    BOTH(PowerConfig, "[5,10,0]", "invalid length 3, expected 2 elements in sequence"),
    BOTH(PowerConfig, "5", "invalid type: integer `5`, expected struct PowerConfig"),
    BOTH(PowerConfig, R"("x")", R"(invalid type: string "x", expected struct PowerConfig)"),
    TEXT(PowerConfig, "1.5", "missing field `dim_secs`"),
    TEXT(PowerConfig, R"({"dim_secs":5,"dim_secs":6,"sleep_secs":1})", "duplicate field `dim_secs`"),
    BOTH(TypingPatch, "[1,true]", "ok"),
    BOTH(TypingPatch, "[1,true,3]", "invalid length 3, expected 2 elements in sequence"),
    TEXT(TypingPatch, "1.5", "unknown field `$serde_json::private::Number`, expected `duration_secs` or `chime`"),
    // Unit enumerations: a payload may also be the empty object.
    BOTH(LayerMode, R"("tap-hold")", "ok"),
    BOTH(LayerMode, R"({"tap-hold":{}})", "ok"),
    BOTH(LayerMode, R"({"momentary":null})", "ok"),
    BOTH(LayerMode, R"({"momentary":{"a":1}})", "invalid type: map, expected unit"),
    BOTH(LayerMode, R"({"momentary":1})", "invalid type: integer `1`, expected unit"),
    BOTH(LayerMode, "3", "invalid type: integer `3`, expected string or map"),
    BOTH(LayerMode, "{}", "invalid value: map, expected map with a single key"),
    BOTH(LayerMode, R"("Momentary")",
         "unknown variant `Momentary`, expected one of `momentary`, `toggle`, `one-shot`, `tap-hold`"),
    // Lists and strings.
    BOTH(Strings, R"(["a","b"])", "ok"),
    BOTH(Strings, "null", "invalid type: unit value, expected a sequence"),
    BOTH(Strings, "[1]", "invalid type: integer `1`, expected a string"),
    // Nested unions read from content.
    BOTH(Action, R"({"kind":"keycode","key":"A"})", "ok"),
    BOTH(Action, R"(["disabled",1])", "invalid length 1, expected 0 elements in sequence"),
    BOTH(RequestId, "5", "ok"),
    BOTH(RequestId, "{}", "data did not match any variant of untagged enum RequestId"),
};

TEST(JsonBufferedPath, EveryCaseReadsOrFailsWithItsText) {
  // The check is not fatal, so one run lists every row that differs, each with its type and input.
  for (const auto& row : kRows) EXPECT_EQ(row.read(row.input), row.expected) << row.type << " from " << row.input;
}

TEST(JsonBufferedPath, BufferKeepsMembersInOrderWithRepeatsAndNumberTexts) {
  // The key "b" appears twice, and the last number is too large for 64 bits.
  auto c = json::buffer_text(R"({"b":1,"a":-2,"b":1.50,"big":123456789012345678901234567890})");
  ASSERT_TRUE(c);
  // Four entries, not three: the buffer does not merge repeats, which lets a record read from it
  // still report a duplicate field.
  ASSERT_EQ(c->entries().size(), 4u);
  EXPECT_EQ(c->entries()[0].first, "b");
  EXPECT_EQ(c->entries()[1].second.kind(), json::Content::Kind::i64);
  // A number with a fraction is held by its text, so the trailing zero of 1.50 survives.
  EXPECT_EQ(c->entries()[2].second.kind(), json::Content::Kind::other_number);
  EXPECT_EQ(c->entries()[2].second.text(), "1.50");
  // Passed through to a Value, every number keeps its digits.
  auto v = json::from_content<json::Value>(*c);
  ASSERT_TRUE(v);
  // The Value has its keys in byte order, and the later "b" has replaced the earlier 1.
  EXPECT_EQ(json::to_text(*v), R"({"a":-2,"b":1.50,"big":123456789012345678901234567890})");
}

}  // namespace
