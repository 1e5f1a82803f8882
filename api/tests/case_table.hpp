#pragma once
// Running a table of JSON reading cases: each case is an input and either the expected value
// (as compact JSON after a write-back, or checked by a predicate) or the exact error text.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/protocol/json/writer.hpp"

namespace cases {

namespace json = scrivanta::protocol::json;

inline json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << "test input does not parse: " << text;
  return v ? std::move(*v) : json::Value();
}

// The outcome of reading, as one text: "ok <compact value written back>" or "err <error text>".
template <class T, class Write>
std::string outcome(const std::expected<T, json::Error>& r, Write write) {
  if (!r) return "err " + r.error().text();
  return "ok " + write(*r);
}

// Reads T from the JSON value of `input` and writes it back through its own descriptor.
template <class T>
std::string read_value(std::string_view input) {
  return outcome(json::from_value<T>(parse(input)), [](const T& t) { return json::to_text(json::to_value(t)); });
}

// Reads T from the text `input`.
template <class T>
std::string read_text(std::string_view input) {
  return outcome(json::from_text<T>(input), [](const T& t) { return json::to_text(json::to_value(t)); });
}

// Reads T from the text `input` and gives the error message alone (no position); for the cases a
// JSON value cannot hold, such as a repeated key.
template <class T>
std::string text_message(std::string_view input) {
  auto r = json::from_text<T>(input);
  return r ? "ok" : "err " + r.error().message();
}

struct Case {
  std::string_view input;
  std::string_view expected;  // "ok ..." or "err ..."
};

}  // namespace cases
