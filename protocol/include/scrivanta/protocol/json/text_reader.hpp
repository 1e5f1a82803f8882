#pragma once
// JSON text to a Value.
//
//   auto v = json::parse(R"({"b": 1, "a": [true, null]})");
//   if (!v) log(v.error().text());   // e.g. "expected `,` or `}` at line 1 column 9"
//
// One value, white space around it allowed, nothing after it ("trailing characters").
// Numbers keep their text; a repeated key keeps its last value; strings must be valid UTF-8
// ("invalid unicode code point"); 128 arrays and objects nested in one another fail with
// "recursion limit exceeded". Errors carry " at line L column C".
//
// To read a typed record straight from text (errors at the position where they occur) use
// json::read_text<T> of json/type.hpp.

#include <expected>
#include <string_view>

#include "scrivanta/protocol/json/error.hpp"
#include "scrivanta/protocol/json/value.hpp"

namespace scrivanta::protocol::json {

std::expected<Value, Error> parse(std::string_view text);
// The same, read into `out`, which must be null: a caller that keeps the value where it already
// has a place for it saves moving it there. `out` stays null when the text does not read.
std::expected<void, Error> parse_into(std::string_view text, Value& out);

}  // namespace scrivanta::protocol::json
