// Reading typed values straight from JSON text: errors carry the position where a streaming
// reader meets them, and a type error is reported before any later syntax error.
#include <gtest/gtest.h>

#include "json_fixtures.hpp"

namespace json = scrivanta::protocol::json;
using namespace fixtures;

namespace {

// Gives "ok" or the error with its position. The value is thrown away; a separate test checks
// values.
template <class T>
std::string outcome(std::string_view text) {
  auto r = json::from_text<T>(text);
  return r ? "ok" : r.error().text();
}

using Reader = std::string (*)(std::string_view);
// Holds a plain function pointer, so that readers for unrelated types share one table.
struct Row {
  const char* type;
  Reader read;
  const char* input;
  const char* expected;
};

// Labels the row with the type's spelling. Types with a comma in them are used through an alias
// such as PortMap, because the preprocessor would split them.
#define ROW(T, input, expected) \
  Row { #T, &outcome < T>, input, expected }

// Columns count the bytes taken on the current line, starting at 1. A missing field is found at
// the closing brace: {"dim_secs":5} has 14 bytes, hence column 14. A duplicate is found once its
// key has been read: 14 bytes up to the comma plus 10 for the quoted key give 24. [1] as a u16
// reports column 0, since the bracket was looked at but not taken. Members of an internally tagged
// union are read only after the whole object is buffered, so the bad `layer` is placed at column
// 48, the closing brace, and not at its value.
const Row kRows[] = {
    // Records by key.
    ROW(PowerConfig, R"({"dim_secs":5,"sleep_secs":10,"x":[1,{"a":[]}]})", "ok"),
    ROW(PowerConfig, R"( { "dim_secs" : 5 , "sleep_secs" : 10 } )", "ok"),
    ROW(PowerConfig, R"({"dim_secs":5})", "missing field `sleep_secs` at line 1 column 14"),
    ROW(PowerConfig, "{}", "missing field `dim_secs` at line 1 column 2"),
    ROW(PowerConfig, "{\n  \"dim_secs\": 5\n}", "missing field `sleep_secs` at line 3 column 1"),
    ROW(PowerConfig, R"({"dim_secs":5,"dim_secs":6})", "duplicate field `dim_secs` at line 1 column 24"),
    // Array form; too many elements meet the reader's own message.
    ROW(PowerConfig, "[5,10]", "ok"),
    ROW(PowerConfig, "[5]", "invalid length 1, expected struct PowerConfig with 2 elements at line 1 column 3"),
    ROW(PowerConfig, "[]", "invalid length 0, expected struct PowerConfig with 2 elements at line 1 column 2"),
    ROW(PowerConfig, "[5,10,0]", "trailing characters at line 1 column 7"),
    ROW(PowerConfig, "[5,10,]", "trailing comma at line 1 column 7"),
    // Other values.
    ROW(PowerConfig, R"("x")", R"(invalid type: string "x", expected struct PowerConfig at line 1 column 3)"),
    ROW(PowerConfig, "5", "invalid type: integer `5`, expected struct PowerConfig at line 1 column 1"),
    ROW(PowerConfig, "1.5", "invalid type: number, expected struct PowerConfig at line 1 column 3"),
    ROW(PowerConfig, "null", "invalid type: unit value, expected struct PowerConfig at line 1 column 4"),
    ROW(PowerConfig, "x", "expected value at line 1 column 1"),
    ROW(PowerConfig, "", "EOF while parsing a value at line 1 column 0"),
    // Number fields.
    ROW(PowerConfig, R"({"dim_secs":1.5,"sleep_secs":1})",
        "invalid type: floating point `1.5`, expected u32 at line 1 column 15"),
    ROW(PowerConfig, R"({"dim_secs":-1,"sleep_secs":1})",
        "invalid value: integer `-1`, expected u32 at line 1 column 14"),
    ROW(PowerConfig, R"({"dim_secs":4294967296})",
        "invalid value: integer `4294967296`, expected u32 at line 1 column 22"),
    ROW(PowerConfig, R"({"dim_secs":1e400})", "number out of range at line 1 column 17"),
    ROW(PowerConfig, R"({"dim_secs":"5"})", R"(invalid type: string "5", expected u32 at line 1 column 15)"),
    // The string found is shown in its debug form.
    ROW(PowerConfig, R"({"dim_secs":"a\"\u00a0\n"})",
        R"(invalid type: string "a\"\u{a0}\n", expected u32 at line 1 column 25)"),
    // The type error comes first, before the broken text after it.
    ROW(PowerConfig, R"({"dim_secs":"a", oops)", R"(invalid type: string "a", expected u32 at line 1 column 15)"),
    ROW(PowerConfig, R"({"dim_secs":5 "sleep_secs":1})", "expected `,` or `}` at line 1 column 15"),
    ROW(PowerConfig, R"({"dim_secs" 5})", "expected `:` at line 1 column 13"),
    ROW(PowerConfig, R"({"dim_secs":5,"sleep_secs":10} x)", "trailing characters at line 1 column 32"),
    ROW(std::uint16_t, "70000", "invalid value: integer `70000`, expected u16 at line 1 column 5"),
    ROW(std::uint16_t, "-1", "invalid value: integer `-1`, expected u16 at line 1 column 2"),
    ROW(std::uint16_t, "5.0", "invalid type: floating point `5.0`, expected u16 at line 1 column 3"),
    ROW(std::uint16_t, "1e2", "invalid type: floating point `100.0`, expected u16 at line 1 column 3"),
    ROW(std::uint16_t, "-0", "invalid type: floating point `-0.0`, expected u16 at line 1 column 2"),
    ROW(std::uint16_t, "true", "invalid type: boolean `true`, expected u16 at line 1 column 4"),
    ROW(std::uint16_t, "null", "invalid type: unit value, expected u16 at line 1 column 4"),
    ROW(std::uint16_t, "[1]", "invalid type: sequence, expected u16 at line 1 column 0"),
    ROW(std::uint16_t, "01", "invalid number at line 1 column 2"),
    ROW(std::uint64_t, "18446744073709551616",
        "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 20"),
    ROW(std::int32_t, "-2147483649", "invalid value: integer `-2147483649`, expected i32 at line 1 column 11"),
    ROW(std::int64_t, "9223372036854775808",
        "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"),
    ROW(double, "1e400", "number out of range at line 1 column 5"),
    ROW(double, "-1e-400", "ok"),
    ROW(double, "12", "ok"),
    ROW(std::string, "1.5", "invalid type: number, expected a string at line 1 column 3"),
    ROW(std::string, "-7", "invalid type: integer `-7`, expected a string at line 1 column 2"),
    ROW(std::string, "\"a\\u00\"", "EOF while parsing a string at line 1 column 7"),
    ROW(bool, "tru", "EOF while parsing a value at line 1 column 3"),
    ROW(Strings, R"(["a" "b"])", "expected `,` or `]` at line 1 column 6"),
    ROW(Strings, R"(["a",1])", "invalid type: integer `1`, expected a string at line 1 column 6"),
    ROW(PortMap, R"({"a":1,"a":2})", "ok"),
    ROW(PortMap, R"({"a":300})", "invalid value: integer `300`, expected u8 at line 1 column 8"),
    ROW(OptionalByte, "null", "ok"),
    ROW(OptionalByte, "nul", "EOF while parsing a value at line 1 column 3"),
    // Unit enumerations: the text path reads the same two forms with its own messages.
    ROW(Theme, R"("light")", "ok"),
    ROW(Theme, R"({"light":null})", "ok"),
    ROW(Theme, R"( { "light" : null } )", "ok"),
    ROW(Theme, R"("Light")", "unknown variant `Light`, expected one of `system`, `light`, `dark` at line 1 column 7"),
    ROW(Theme, R"({"Light":null})",
        "unknown variant `Light`, expected one of `system`, `light`, `dark` at line 1 column 8"),
    ROW(Theme, "{}", "expected value at line 1 column 2"),
    ROW(Theme, R"({"light":null,"dark":null})", "expected value at line 1 column 13"),
    ROW(Theme, R"({"light":1})", "invalid type: integer `1`, expected unit at line 1 column 10"),
    ROW(Theme, R"({"light":{}})", "invalid type: map, expected unit at line 1 column 9"),
    ROW(Theme, R"({"light":)", "EOF while parsing a value at line 1 column 9"),
    ROW(Theme, R"({"light":null)", "EOF while parsing an object at line 1 column 13"),
    ROW(Theme, "2", "expected value at line 1 column 1"),
    ROW(Theme, "[]", "expected value at line 1 column 1"),
    // Refused unknown keys point after the key.
    ROW(TypingPatch, R"({"chime":true,"bogus":1})",
        "unknown field `bogus`, expected `duration_secs` or `chime` at line 1 column 21"),
    // Internally tagged: members buffered in document order, tag checked when met.
    ROW(Action, R"({"kind":"keycode","key":"A"})", "ok"),
    ROW(Action, R"({"key":"A","modifiers":[],"kind":"keycode"})", "ok"),
    ROW(Action, R"({"kind":"keycode","kind":"keycode"})", "duplicate field `kind` at line 1 column 24"),
    ROW(Action, R"({"kind":"nope"})",
        "unknown variant `nope`, expected one of `keycode`, `layer-mod`, `disabled` at line 1 column 14"),
    ROW(Action, R"({"kind":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"),
    ROW(Action, R"({"kind":1.5})", "invalid type: number, expected variant identifier at line 1 column 11"),
    ROW(Action, R"({"key":"A"})", "missing field `kind` at line 1 column 11"),
    ROW(Action, "[]", "missing field `kind` at line 1 column 2"),
    ROW(Action, "1.5", "missing field `kind` at line 1 column 3"),
    ROW(Action, "5", "invalid type: integer `5`, expected internally tagged enum Action at line 1 column 1"),
    ROW(Action, R"("keycode")",
        R"(invalid type: string "keycode", expected internally tagged enum Action at line 1 column 9)"),
    ROW(Action, R"({"kind":"layer-mod","layer":1.5,"mode":"toggle"})",
        "invalid type: map, expected u8 at line 1 column 48"),
    ROW(Action, R"({"kind":"layer-mod","layer":300,"mode":"toggle"})",
        "invalid value: integer `300`, expected u8 at line 1 column 48"),
    ROW(Action, R"({"kind":"keycode","key":"A","key":"B"})", "duplicate field `key` at line 1 column 38"),
    ROW(Action, R"(["disabled",{}])", "invalid length 1, expected 0 elements in sequence at line 1 column 15"),
    ROW(Action, R"({"kind":"keycode","key":"A",})", "trailing comma at line 1 column 29"),
    // Adjacently tagged and untagged.
    ROW(AppSelector, R"({"kind":"exact","value":"a"})", "ok"),
    ROW(AppSelector, R"({"value":"a","kind":"group"})", "ok"),
    ROW(AppSelector, R"({"kind":"exact","kind":"exact","value":"a"})", "duplicate field `kind` at line 1 column 22"),
    ROW(AppSelector, R"(["exact"])",
        "invalid length 1, expected adjacently tagged enum AppSelector at line 1 column 9"),
    ROW(RequestId, "1.5", "data did not match any variant of untagged enum RequestId at line 1 column 3"),
    // The request envelope: an array form of three to five elements.
    ROW(Request, R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"a":[1,2]},"trace":"t"})", "ok"),
    ROW(Request, R"({"jsonrpc":"2.0","method":"m"})", "ok"),
    ROW(Request, R"({"jsonrpc":"2.0","id":1.5,"method":"m"})",
        "data did not match any variant of untagged enum RequestId at line 1 column 25"),
    ROW(Request, R"({"jsonrpc":"2.0","id":1})", "missing field `method` at line 1 column 24"),
    ROW(Request, R"({"jsonrpc":"2.0","method":"m","method":"n"})", "duplicate field `method` at line 1 column 38"),
    ROW(Request, "[]", "invalid length 0, expected struct JsonRpcRequest with 5 elements at line 1 column 2"),
    ROW(Request, R"(["2.0",1])", "invalid length 2, expected struct JsonRpcRequest with 5 elements at line 1 column 9"),
    ROW(Request, R"(["2.0",1,"m"])", "ok"),
    ROW(Request, R"(["2.0",null,"m",{},"t"])", "ok"),
    ROW(Request, R"(["2.0",null,"m",{},"t",6])", "trailing characters at line 1 column 24"),
};

TEST(JsonTextPath, EveryCaseReadsOrFailsWithItsText) {
  // The check is not fatal, so every differing row shows in one run, with its type and input.
  for (const auto& row : kRows) EXPECT_EQ(row.read(row.input), row.expected) << row.type << " from " << row.input;
}

TEST(JsonTextPath, ReadValuesAreRight) {
  // The members come in the reverse of their declared order, and the keys inside `params` are
  // unsorted, so neither order may matter to the reader.
  auto req = json::from_text<Request>(
      R"({"trace":"t1","params":{"z":1,"a":123456789012345678901234567890},"method":"m","id":"x","jsonrpc":"2.0"})");
  // Fatal, because the lines below reach into the result.
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method, "m");
  ASSERT_TRUE(req->id);
  // The text is wrapped in a std::string so that the comparison is with the text form of the id.
  EXPECT_EQ(*req->id, RequestId(std::string("x")));
  // The members come out in byte order, and the 30-digit number keeps its digits, which a double
  // could not do.
  EXPECT_EQ(json::to_text(req->params), R"({"a":123456789012345678901234567890,"z":1})");
  EXPECT_EQ(req->trace, "t1");

  // An explicit null for the id reads the same as a missing one.
  auto null_id = json::from_text<Request>(R"({"jsonrpc":"2.0","id":null,"method":"m"})");
  ASSERT_TRUE(null_id);
  // The optional itself is empty; it does not hold a RequestId in its null form.
  EXPECT_FALSE(null_id->id.has_value());

  // A member comes before the tag here, so it has to be kept until "kind" says which variant it
  // belongs to. The key is a character outside ASCII and must come through unchanged.
  auto action = json::from_text<Action>(R"({"modifiers":["shift"],"kind":"keycode","key":"é"})");
  ASSERT_TRUE(action);
  // Compares the alternative as well as its members, so a wrong variant would fail even if it held
  // similar data.
  EXPECT_EQ(*action, Action(Keycode{"é", {"shift"}}));
}

TEST(JsonTextPath, NestingLimitCountsEveryOpenContainer) {
  // The record itself is the first level: 127 more arrays reach the limit of 128.
  std::string ok = R"({"v":)" + std::string(126, '[') + std::string(126, ']') + "}";
  // The record and 126 arrays make 127 open containers, the deepest nesting that is still read.
  EXPECT_TRUE(json::from_text<Holder>(ok));
  // One more array makes the 128th open container, which is refused.
  std::string deep = R"({"v":)" + std::string(127, '[') + std::string(127, ']') + "}";
  // The opening {"v": takes 5 bytes and the 127 brackets follow, so the error falls on byte 132,
  // the last bracket. The closing half of the text is not looked at.
  EXPECT_EQ(json::from_text<Holder>(deep).error().text(), "recursion limit exceeded at line 1 column 132");
  // A skipped member is passed over iteratively, whatever its depth.
  std::string skipped = R"({"unknown":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
  // The key is unknown to Holder, so its value is skipped and not built, and 5000 levels pass
  // although the same depth under "v" would fail.
  EXPECT_TRUE(json::from_text<Holder>(skipped));
  // Skipping still keeps track of which containers are open: the brace arrives where the innermost
  // array needs a value or its own closing bracket.
  std::string unbalanced = R"({"unknown":)" + std::string(5000, '[') + "}";
  // Uses the message alone, without the position that text() adds.
  EXPECT_EQ(json::from_text<Holder>(unbalanced).error().message(), "expected value");
}

// Holder has no member "x", so the values below go through the skipping code and not through a
// typed reader.
TEST(JsonTextPath, SkippedMembersAreStillCheckedForSyntax) {
  // A comma before the closing bracket is "expected value" here, while a record read from an array
  // calls it a trailing comma. The two paths have their own messages.
  EXPECT_EQ(outcome<Holder>(R"({"x":[1,]})"), "expected value at line 1 column 9");
  // The 1 stands at column 11, where the colon after the nested key should be.
  EXPECT_EQ(outcome<Holder>(R"({"x":{"a" 1}})"), "expected `:` at line 1 column 11");
  // Escapes are checked even though the string is dropped; column 8 is the letter after the
  // backslash.
  EXPECT_EQ(outcome<Holder>(R"({"x":"\q"})"), "invalid escape at line 1 column 8");
  // After an element only a comma or the closing bracket may follow, so the error falls on the 2,
  // at column 9.
  EXPECT_EQ(outcome<Holder>(R"({"x":[1 2]})"), "expected `,` or `]` at line 1 column 9");
}

}  // namespace
