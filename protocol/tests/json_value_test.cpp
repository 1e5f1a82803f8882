// The in-memory value, its text reader and its writers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/value.hpp"
#include "scrivanta/protocol/json/writer.hpp"

namespace json = scrivanta::protocol::json;
using json::Value;

namespace {

TEST(JsonValue, ObjectKeepsKeysInByteOrderWithOneValuePerKey) {
  // Given in the order name, bundle_id, Z, and held in byte order. Capital letters come before
  // small ones there, so "Z" (0x5A) is written before "bundle_id" (0x62) and "name" (0x6E).
  Value v = Value::object({{"name", "x"}, {"bundle_id", "y"}, {"Z", 1}});
  // Setting a key that exists replaces its value, so the size below is still 3.
  v.set("name", "again");
  EXPECT_EQ(json::to_text(v), R"({"Z":1,"bundle_id":"y","name":"again"})");
  EXPECT_EQ(v.as_object()->size(), 3u);
  EXPECT_TRUE(v.as_object()->erase("Z"));
  // The second call finds nothing to remove and says so by returning false.
  EXPECT_FALSE(v.as_object()->erase("Z"));
  // Looking up a key that is not there gives a null value, not an error, which means that absent
  // and null look alike through this operator.
  EXPECT_EQ(v["missing"], Value());
  // A key written twice in one list keeps the later value, wherever it sits.
  EXPECT_EQ(json::to_text(Value::object({{"b", 1}, {"a", 2}, {"b", 3}})), R"({"a":2,"b":3})");
  EXPECT_EQ(json::to_text(Value::object({{"a", 1}, {"a", 2}})), R"({"a":2})");
}

TEST(JsonValue, CopiesAreDeepAndCompareEqual) {
  Value a = Value::object({{"list", Value::array({1, "two", nullptr})}});
  Value b = a;
  EXPECT_EQ(a, b);
  // Changes the list inside the copy. Had the two values shared their storage, the list of `a`
  // would have four elements as well and the two would still compare equal.
  b.as_object()->find("list")->push_back(true);
  EXPECT_NE(a, b);
  EXPECT_EQ(a["list"].as_array()->size(), 3u);
}

TEST(JsonValue, NumbersFromMachineValues) {
  struct Case {
    Value value;
    std::string text;
  };
  // A whole number held as a double keeps a fraction, so 5.0 is "5.0" and stays distinct from the
  // integer form "5". Plain notation is used for 0.00001 and for 1e15, an exponent for 1e-6 and
  // for 1e20, and the exponent has neither a plus sign nor padding zeros. The sign of negative
  // zero is kept. JSON has no form for NaN and infinity, so they become null. The integer rows
  // take the limits of the 64-bit types, which would lose digits if they went through a double.
  const Case cases[] = {
      {Value(5.0), "5.0"},
      {Value(0.1), "0.1"},
      {Value(1e21), "1e21"},
      {Value(1e20), "1e20"},
      {Value(1e15), "1000000000000000.0"},
      {Value(1.5e-7), "1.5e-7"},
      {Value(0.00001), "0.00001"},
      {Value(1e-6), "1e-6"},
      {Value(-0.0), "-0.0"},
      {Value(123.456), "123.456"},
      {Value(std::numeric_limits<double>::quiet_NaN()), "null"},
      {Value(std::numeric_limits<double>::infinity()), "null"},
      {Value(-7), "-7"},
      {Value(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::to_text(c.value), c.text);
}

TEST(JsonValue, TypedAccessors) {
  // Numbers are kept as they were read, and each accessor decides whether the value fits the type
  // asked for.
  Value v = *json::parse(R"({"u":42,"neg":-3,"f":2.5,"s":"t","b":false,"big":123456789012345678901234567890})");
  EXPECT_EQ(v["u"].as_u64(), 42u);
  EXPECT_EQ(v["u"].as_i64(), 42);
  // An accessor gives nothing when the value doesn't fit: -3 has no unsigned form, 2.5 is no
  // integer, and the thirty-digit number is past 64 bits. There is no wrapping or rounding.
  EXPECT_EQ(v["neg"].as_u64(), std::nullopt);
  EXPECT_EQ(v["neg"].as_i64(), -3);
  EXPECT_EQ(v["f"].as_u64(), std::nullopt);
  EXPECT_EQ(v["f"].as_f64(), 2.5);
  EXPECT_EQ(*v["s"].as_string(), "t");
  EXPECT_EQ(v["b"].as_bool(), false);
  EXPECT_EQ(v["big"].as_u64(), std::nullopt);
  // A string is not converted to a boolean; a value of another kind gives nothing too.
  EXPECT_EQ(v["s"].as_bool(), std::nullopt);
  // JSON allows no leading zero, so this is not a number.
  EXPECT_EQ(json::Number::from_text("01"), std::nullopt);
  // The spelling is kept as given, not rewritten as 100000.0.
  EXPECT_EQ(json::Number::from_text("1e5")->text(), "1e5");
}

TEST(JsonValue, ThirtyDigitNumberPassesThroughWithAllDigits) {
  // The keys are already in byte order, so sorting doesn't move them and the output can be
  // compared with the input itself. As doubles, the first number would shrink to 1.0 and the
  // second would lose its last digits.
  const std::string text = R"({"f":1.000000000000000000000000000001,"n":123456789012345678901234567890})";
  auto v = json::parse(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(json::to_text(*v), text);
}

TEST(JsonValue, RepeatedKeyKeepsTheLastValue) {
  // The first value of "b" is dropped and not merged or refused. The result has "a" first because
  // of the sorting, not because of where it stood.
  EXPECT_EQ(json::to_text(*json::parse(R"({"b":1,"a":2,"b":3})")), R"({"a":2,"b":3})");
}

// Each finished container is placed in the slot of its parent, whichever kind the parent
// is and wherever it sits among its siblings; inner objects are sorted and deduplicated on
// their own.
TEST(JsonTextReader, NestedContainersLandInTheirParentsSlots) {
  // The output differs from the input just where keys were sorted or repeated. In the fourth row
  // "j" moves ahead of "k", and the object inside it shrinks from two entries for "b" to the later
  // one, while the list elements stay in place.
  const struct {
    const char* text;
    const char* written;
  } cases[] = {
      {R"([[1,[2,[3]],4],[],[[]]])", R"([[1,[2,[3]],4],[],[[]]])"},
      {R"({"z":{"y":{"x":1},"w":2},"a":{}})", R"({"a":{},"z":{"w":2,"y":{"x":1}}})"},
      {R"([{"b":1,"a":[{"d":4,"c":3}]},{"e":[[{}],5]}])", R"([{"a":[{"c":3,"d":4}],"b":1},{"e":[[{}],5]}])"},
      {R"({"k":[1,{"k":[2,{"k":3}]}],"j":[{"b":1,"b":2}]})", R"({"j":[{"b":2}],"k":[1,{"k":[2,{"k":3}]}]})"},
      {R"({"q\u0022":{"p\n":[{"o":1}],"a":0},"b":[]})", R"({"b":[],"q\"":{"a":0,"p\n":[{"o":1}]}})"},
      {R"([{"a":{"b":{"c":{"d":[[[{"e":null}]]]}}}},true])", R"([{"a":{"b":{"c":{"d":[[[{"e":null}]]]}}}},true])"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(json::to_text(*v), c.written) << c.text;
  }
}

TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControls) {
  std::string s = "q\" b\\ \b\f\n\r\t ";
  // Added on its own because appending a literal stops at its first zero byte.
  s.push_back('\0');
  s += "\x01\x1f\x7f /é€😀";
  std::string out;
  json::append_quoted(out, s);
  EXPECT_EQ(out, "\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0000\\u0001\\u001f\x7f /é€😀\"");
}

// The escapes of each byte taken one at a time: the text the writer must give, however it
// scans.
std::string quoted_byte_by_byte(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass the test for
    // being below 0x20, so it would be escaped as a control character.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          static constexpr char hex[] = "0123456789abcdef";
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

// Plain strings are scanned a word of eight bytes at a time: a byte that needs an escape (or one
// just beside those that do: space, '!', '#', '[', ']', DEL and UTF-8 bytes) is found at every
// offset of strings of every length around the word, alone, in pairs and after another escape.
TEST(JsonWriter, EscapesAreFoundAtEveryOffsetOfTheWord) {
  // The zero byte needs the constructor with a count, since a literal would end at it and give an
  // empty string. The bytes 0x80 and 0xFF alone are not valid UTF-8; the writer is expected to
  // copy them as they are. The last three entries put two notable bytes side by side, so that
  // finding one must not hide the other.
  const std::string specials[] = {
      std::string(1, '\0'),
      "\x01",
      "\x1f",
      "\n",
      "\t",
      "\"",
      "\\",
      " ",
      "!",
      "#",
      "[",
      "]",
      "\x7f",
      "\x80",
      "\xff",
      "\xc3\xa9",
      "\xf0\x9f\x98\x80",
      "\"\x1f",
      "\\\x80",
      "\x1f\x20",
  };
  // Forty bytes make five full words, and the lengths between give each possible remainder after
  // the last full word.
  for (std::size_t length = 0; length <= 40; ++length) {
    // The upper bound is included, so the special also comes after the last plain byte.
    for (std::size_t at = 0; at <= length; ++at) {
      for (const auto& special : specials) {
        std::string s(length, 'a');
        s.insert(at, special);
        // The text starts with a byte of its own, which shows that the string is appended and
        // nothing already there is overwritten.
        std::string out = "[";
        json::append_quoted(out, s);
        ASSERT_EQ(out, "[" + quoted_byte_by_byte(s)) << length << " bytes, special at " << at;
        // quoted_size must foretell exactly what append_quoted adds, both quotes included; the one
        // byte taken off is the "[" put there first.
        ASSERT_EQ(json::quoted_size(s), out.size() - 1) << length << " bytes, special at " << at;
        // A second special further on, a word or more after the first.
        if (at + 9 <= s.size()) {
          // Counted from the start of the first special. With a one-byte special at 0, plain bytes
          // fill 1 to 8 and the second lands at 9, at another offset within its word than the
          // first.
          s.insert(at + 9, special);
          out = "[";
          json::append_quoted(out, s);
          ASSERT_EQ(out, "[" + quoted_byte_by_byte(s)) << length << " bytes, specials at " << at << ", +9";
          ASSERT_EQ(json::quoted_size(s), out.size() - 1) << length << " bytes, specials at " << at << ", +9";
        }
      }
    }
  }
}

// A long string (the base64 of a proxied answer) with and without an escape near its end, after
// a short or a long text, and what is written after it.
TEST(JsonWriter, LongStringsAndWhatFollowsThem) {
  const std::string body(87384, 'Q');
  // The escape comes last, first or not at all, and the two shorter strings lie on either side of
  // 1024 bytes.
  for (const std::string& s : {body, body + "\n", "\x01" + body, body.substr(0, 1023), body.substr(0, 1024)}) {
    for (const std::string& before : {std::string("{\"body_base64\":"), std::string(5000, '.')}) {
      std::string out = before;
      json::append_quoted(out, s);
      // Text added afterwards must follow the closing quote directly; a wrong final length would
      // show here as stray or missing bytes.
      out += ",\"status\":200}";
      EXPECT_EQ(out, before + quoted_byte_by_byte(s) + ",\"status\":200}") << s.size() << " bytes";
    }
  }
}

// A string is appended to whatever the text holds already, also when the text must grow for it
// (within the short-string room, just past it, and well past it).
TEST(JsonWriter, QuotedStringsFollowWhatTheTextHolds) {
  const std::string long_plain(1000, 'k');
  const struct {
    std::string s;
    std::string quoted;
  } strings[] = {
      {"", "\"\""},
      {"ab", "\"ab\""},
      {"fourteen chars", "\"fourteen chars\""},
      {long_plain, "\"" + long_plain + "\""},
      {"a\"b", "\"a\\\"b\""},
      {long_plain + "\n", "\"" + long_plain + "\\n\""},
  };
  // The small counts lie around the 15 characters that some standard libraries keep inside the
  // string object: with 13 bytes held, an empty quoted string brings the text to 15, and with 14
  // to 16, where it has to move to the heap.
  for (std::size_t before : {0u, 1u, 12u, 13u, 14u, 15u, 16u, 29u, 30u, 31u, 999u}) {
    for (const auto& c : strings) {
      std::string out(before, '.');
      json::append_quoted(out, c.s);
      EXPECT_EQ(out, std::string(before, '.') + c.quoted) << before << " bytes before " << c.quoted.substr(0, 20);
      // Appending once more shows that the first call left the length right, also when it had just
      // made the text grow.
      json::append_quoted(out, "z");
      EXPECT_EQ(out, std::string(before, '.') + c.quoted + "\"z\"") << before << " bytes before, twice";
    }
  }
}

// Member names that need escapes and those that do not, first in their object or after another,
// in both styles.
TEST(JsonWriter, MemberNamesWithAndWithoutEscapes) {
  const std::string long_name(300, 'n');
  for (auto style : {json::TextWriter::Style::compact, json::TextWriter::Style::pretty}) {
    json::TextWriter w(style);
    // Each begin is closed by its own end in reverse order, and each value in an object follows
    // its key. Commas, colons and line breaks come from the writer, which has to know whether an
    // entry is the first in its container.
    w.begin_object();
    w.key("q\"");
    w.string("x");
    w.key("plain");
    w.begin_object();
    // An empty name is valid in JSON and is written as a pair of quotes.
    w.key("");
    w.null();
    w.key(long_name);
    w.begin_array();
    w.begin_object();
    w.key("tab\t");
    w.unsigned_integer(1);
    w.key("z");
    w.boolean(false);
    w.end_object();
    w.end_array();
    w.end_object();
    w.end_object();
    // The raw literal is closed and reopened around long_name, so the quotes of that name belong
    // to the literals on either side.
    const std::string compact = R"({"q\"":"x","plain":{"":null,")" + long_name + R"(":[{"tab\t":1,"z":false}]}})";
    if (style == json::TextWriter::Style::compact) {
      EXPECT_EQ(w.text(), compact);
    } else {
      EXPECT_EQ(w.text(), "{\n  \"q\\\"\": \"x\",\n  \"plain\": {\n    \"\": null,\n    \"" + long_name +
                              "\": [\n      {\n        \"tab\\t\": 1,\n        \"z\": false\n      }\n    ]\n  }\n}");
    }
  }
}

// Indentation keeps two blanks per level however deep the text nests.
TEST(JsonWriter, PrettyIndentationHoldsPastSixtyFourLevels) {
  // All depths are below the reader's own limit, which refuses the 128th open container.
  for (int depth : {1, 63, 64, 65, 100}) {
    std::string compact = std::string(depth, '[') + "1" + std::string(depth, ']');
    std::string expected = "1";
    // Builds the expected text from the inside out. Each pass indents what is there by two more
    // blanks, at its start and after each line break, and puts brackets around it: "1" becomes a
    // bracket, an indented 1 and a bracket on three lines. No indentation is computed from the
    // depth, so the result doesn't depend on the way the writer does it.
    for (int d = depth - 1; d >= 0; --d) {
      std::string inner;
      for (char c : expected) {
        inner += c;
        if (c == '\n') inner += "  ";
      }
      expected = "[\n" + std::string(2, ' ') + inner + "\n]";
    }
    auto v = json::parse(compact);
    ASSERT_TRUE(v) << depth;
    EXPECT_EQ(json::to_pretty_text(*v), expected) << depth;
  }
}

TEST(JsonWriter, PrettyUsesTwoSpaceIndentation) {
  // Empty containers stay on one line as {} and [], at the top level of the object as well as
  // deeper down.
  Value v = *json::parse(R"({"b":[1,{"c":[]}],"a":{},"d":"x"})");
  EXPECT_EQ(json::to_pretty_text(v),
            "{\n  \"a\": {},\n  \"b\": [\n    1,\n    {\n      \"c\": []\n    }\n  ],\n  \"d\": \"x\"\n}");
}

// The writer puts out tokens as they come and does not sort, so "name" stays ahead of "bundle_id",
// unlike in a Value.
TEST(JsonWriter, TokenWriterKeepsCallOrder) {
  json::TextWriter w;
  w.begin_object();
  w.key("name");
  w.string("n");
  w.key("bundle_id");
  w.string("b");
  w.key("list");
  w.begin_array();
  w.floating(5.0);
  w.signed_integer(-1);
  w.null();
  w.end_array();
  w.end_object();
  EXPECT_EQ(w.text(), R"({"name":"n","bundle_id":"b","list":[5.0,-1,null]})");
}

// Text reader: every syntax error with the position a streaming reader reports.
struct SyntaxCase {
  const char* text;
  const char* error;
};

TEST(JsonTextReader, SyntaxErrorsCarryPositions) {
  // Columns count bytes, not characters, and a line break starts the next line at column 0, which
  // is where a raw line break inside a string is reported. At the end of input the column is the
  // number of bytes read on that line: `[1,` gives 3. Invalid UTF-8 is reported at the closing
  // quote and not at the bad byte, so a lone 0xFF between quotes gives column 3.
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"fals3", "expected ident at line 1 column 5"},
      {"x", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"{}\n\n  }", "trailing characters at line 3 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc3(\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    // Needed before error() is asked for, and it names the text, as the rows have no names.
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().text(), c.error) << c.text;
  }
}

TEST(JsonTextReader, RecursionLimitAt128NestedContainers) {
  // The deepest nesting accepted is 127 containers; the one that would be the 128th is refused at
  // its opening bracket, hence column 128 below.
  std::string ok(127, '[');
  ok += std::string(127, ']');
  EXPECT_TRUE(json::parse(ok));
  std::string deep(128, '[');
  deep += std::string(128, ']');
  auto v = json::parse(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  // These objects are never closed, yet the error is the limit and not the end of input, so
  // reading stops at the limit without going through the rest. Objects count like lists.
  for (int i = 0; i < 200; ++i) objects += "{\"a\":";
  EXPECT_EQ(json::parse(objects).error().message(), "recursion limit exceeded");
}

TEST(JsonTextReader, AcceptsEveryEscapeAndUtf8) {
  // In a raw literal the backslashes reach the reader. The surrogates D83D and DE00 together make
  // the one code point 1F600, stored as the four bytes F0 9F 98 80.
  auto v = json::parse(R"(["\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00", "é€😀"])");
  ASSERT_TRUE(v);
  EXPECT_EQ(*(*v->as_array())[0].as_string(), "\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(*(*v->as_array())[1].as_string(), "é€😀");
  EXPECT_EQ(json::to_text(*v), "[\"\\\"\\\\/\\b\\f\\n\\r\\té😀\",\"é€😀\"]");
}

}  // namespace
