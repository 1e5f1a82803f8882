/*
 * Runs the JSON document functions over tables of literal texts: removing null members, three-way
 * merging, building a merge patch, taking the settings out of a response, and refusing documents
 * of a newer schema. Rows are parsed by json(), handed to the function under test, and JSON
 * results are turned back by text() and compared as written, so 1 and 1.0 count as different. The
 * tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "scrivanta/parcelon_client/documents.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"

namespace scrivanta::parcelon_client {
namespace {

using namespace user_settings;

// A row that doesn't parse is reported with its text, and the test goes on with a default Value.
// The ASSERT macros can't be used here, since they need a function that returns void.
Value json(std::string_view text) {
  auto v = protocol::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}
// The text comes out without spaces and with object keys in sorted order, so expected texts have
// to be spelled that way: `{"b":1,"a":2}` is expected as `{"a":2,"b":1}`.
std::string text(const Value& v) { return protocol::json::to_text(v); }

// Null members go at every depth, inside arrays too, but a null that is an array element or the
// whole document stays. An object that loses its last member stays as `{}`, and 1.0 keeps its
// spelling.
TEST(StripNullMembers, Table) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {R"({"a": null, "b": {"c": null, "d": 1}, "e": [null, {"f": null}]})", R"({"b":{"d":1},"e":[null,{}]})"},
      {"null", "null"},
      {"[null,1]", "[null,1]"},
      {"1.0", "1.0"},
      {R"({"x":{"y":{"z":null}}})", R"({"x":{"y":{}}})"},
      {R"([{"a":[{"b":null,"c":2}]}])", R"([{"a":[{"c":2}]}])"},
      {R"({"a":null,"b":null})", "{}"},
      {R"({"k":[1,{"m":"n"}]})", R"({"k":[1,{"m":"n"}]})"},
  };
  for (const auto& c : cases) {
    const Value in = json(c.in);
    EXPECT_EQ(text(strip_null_members(in)), c.out) << c.in;
    EXPECT_EQ(in, json(c.in));  // the input is untouched
    // The in-place form gives the same document, and null members are reported where they are.
    EXPECT_EQ(has_null_members(in), text(in) != c.out) << c.in;
    EXPECT_EQ(text(strip_null_members(json(c.in))), c.out) << c.in;
  }
}

// Top-level members are the unit of merging. A change on one side is taken; when both sides set
// different values the remote one wins and a conflict is recorded, as with base 1, local 2, remote
// 3, which gives 3. Nested objects aren't merged, so `b` conflicts even though only the remote
// side added `y`. A local deletion gives way to a remote change without a conflict, and null or an
// array in place of a document counts as an empty object.
TEST(ThreeWayMerge, Table) {
  struct Case {
    std::string_view base, local, remote, merged;
    // Key, local text and remote text, listed in key order: `a` comes before `z` even where the
    // input has `z` first.
    std::vector<std::tuple<std::string, std::string, std::string>> conflicts;
  } cases[] = {
      {R"({"x":1})", "{}", "{}", "{}", {}},
      {R"({"x":1})", "{}", R"({"x":2})", R"({"x":2})", {}},
      {R"({"x":1})", R"({"x":2})", R"({"x":3})", R"({"x":3})", {{"x", "2", "3"}}},
      {"{}", R"({"x":[1]})", R"({"x":[1]})", R"({"x":[1]})", {}},
      {"{}", R"({"x":1})", R"({"x":2})", R"({"x":2})", {{"x", "1", "2"}}},
      {"{}", "null", "null", "{}", {}},
      {R"({"n":1})", R"({"n":1})", R"({"n":1.0})", R"({"n":1.0})", {}},
      {R"({"n":1})", R"({"n":1.0})", R"({"n":1})", R"({"n":1.0})", {}},
      {R"({"a":1,"b":{"c":1}})", R"({"a":2,"b":{"c":1}})", R"({"a":1,"b":{"c":2}})", R"({"a":2,"b":{"c":2}})", {}},
      {R"({"a":1})", R"({"a":2})", R"({"a":2})", R"({"a":2})", {}},
      {"[]", R"({"k":null})", "{}", R"({"k":null})", {}},
      {R"({"b":{"x":1}})",
       R"({"b":{"x":2}})",
       R"({"b":{"x":1,"y":1}})",
       R"({"b":{"x":1,"y":1}})",
       {{"b", R"({"x":2})", R"({"x":1,"y":1})"}}},
      {"{}", R"({"z":1,"a":1})", R"({"z":2,"a":2})", R"({"a":2,"z":2})", {{"a", "1", "2"}, {"z", "1", "2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " " + std::string(c.local) + " " + std::string(c.remote));
    const auto outcome = three_way_merge(json(c.base), json(c.local), json(c.remote));
    EXPECT_EQ(text(outcome.merged), c.merged);
    // Must stop the test on a mismatch, because the loop below indexes the outcome by the expected
    // count.
    ASSERT_EQ(outcome.conflicts.size(), c.conflicts.size());
    for (std::size_t i = 0; i < c.conflicts.size(); ++i) {
      EXPECT_EQ(outcome.conflicts[i].key, std::get<0>(c.conflicts[i]));
      EXPECT_EQ(text(outcome.conflicts[i].local), std::get<1>(c.conflicts[i]));
      EXPECT_EQ(text(outcome.conflicts[i].remote), std::get<2>(c.conflicts[i]));
    }
  }
}

// A member absent from `to` becomes null, and two objects are compared member by member: `b` going
// from c and d to c alone gives `{"c":1,"d":null}`. Unchanged members are repeated in the patch,
// not left out. Where either side isn't an object, the patch is the new value whole.
TEST(MergePatch, Table) {
  struct Case {
    std::string_view from, to, patch;
  } cases[] = {
      {R"({"a": 1, "b": {"c": 1, "d": 2}})", R"({"b": {"c": 1}, "e": 3})", R"({"a":null,"b":{"c":1,"d":null},"e":3})"},
      {R"({"a":1})", "[1]", "[1]"},
      {"[1]", R"({"a":1})", R"({"a":1})"},
      {R"({"a":1})", R"({"a":1})", R"({"a":1})"},
      {R"({"a":{"b":1}})", R"({"a":5})", R"({"a":5})"},
      {R"({"a":5})", R"({"a":{"b":1}})", R"({"a":{"b":1}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(merge_patch(json(c.from), json(c.to))), c.patch) << c.from;
}

// The rows follow the order of the refusals: the body must be an object, it must have `settings`,
// and that must be an object too. A null `settings` counts as present with the wrong type, not as
// missing.
TEST(SettingsObject, Table) {
  struct Case {
    std::string_view body;
    std::string_view outcome;  // the settings text, or the error display
    bool fails;
  } cases[] = {
      {"[]", "response decode: settings response is not a JSON object (got array)", true},
      {"\"x\"", "response decode: settings response is not a JSON object (got string)", true},
      {"true", "response decode: settings response is not a JSON object (got bool)", true},
      {R"({"other":1})", "response decode: response has no `settings` field", true},
      {R"({"settings":5})", "response decode: response `settings` is not a JSON object (got number)", true},
      {R"({"settings":null})", "response decode: response `settings` is not a JSON object (got null)", true},
      {R"({"settings":[]})", "response decode: response `settings` is not a JSON object (got array)", true},
      {R"({"etag":"x","settings":{"b":1,"a":2}})", R"({"a":2,"b":1})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = settings_object("W/\"7\"", json(c.body));
    if (c.fails) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().display_text(), c.outcome);
    } else {
      ASSERT_TRUE(got) << got.error().display_text();
      EXPECT_EQ(got->etag, "W/\"7\"");
      EXPECT_EQ(text(got->settings), c.outcome);
    }
  }
  EXPECT_EQ(settings_object(std::nullopt, json(R"({"settings":{}})"))->etag, std::nullopt);
}

// A refusal needs an integer literal above 1 that fits 32 unsigned bits, so 4294967295 is refused
// while 4294967296 passes. A string, 2.0, 2e0, a negative number, a missing member and a document
// that isn't an object are all let through.
TEST(CheckSchemaVersion, Table) {
  struct Case {
    std::string_view document;
    std::optional<std::string_view> refusal;
  } cases[] = {
      {R"({"schema_version": 2})",
       "response decode: document schema_version 2 is newer than supported 1 — update Plexo to sync this document"},
      {R"({"schema_version": 4294967295})",
       "response decode: document schema_version 4294967295 is newer than supported 1 — update Plexo to sync this "
       "document"},
      {R"({"schema_version": 1})", std::nullopt},
      {R"({"schema_version": 0})", std::nullopt},
      {R"({"schema_version": "2"})", std::nullopt},
      {R"({"schema_version": 2.0})", std::nullopt},
      {R"({"schema_version": 2e0})", std::nullopt},
      {R"({"schema_version": -2})", std::nullopt},
      {R"({"schema_version": 4294967296})", std::nullopt},
      {R"({"schema_version": 99999999999999999999999})", std::nullopt},
      {R"({})", std::nullopt},
      {"[2]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    const auto checked = check_schema_version(json(c.document));
    if (c.refusal) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().display_text(), *c.refusal);
    } else {
      EXPECT_TRUE(checked);
    }
  }
}

}  // namespace
}  // namespace scrivanta::parcelon_client
