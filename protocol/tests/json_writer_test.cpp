// Writing typed values: as a Value (keys in byte order) and as text (declared order, compact
// or pretty), with the omission rules, tagged unions' tag first and number forms.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json_fixtures.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"

namespace json = scrivanta::protocol::json;
using namespace fixtures;

namespace {

// Leaves icon, tags and pinned unset, so that the tests can see them omitted, and puts a quote in
// the name so that an escape is needed on each path.
AppEntry sample_entry() {
  AppEntry e;
  e.name = "Notes \"daily\"";
  e.bundle_id = "org.notes";
  e.score = 5.0;
  e.ports = {{"b", 2}, {"a", 1}};
  return e;
}

TEST(JsonTypedWriter, ValueSortsKeysAndTextKeepsDeclaredOrder) {
  AppEntry e = sample_entry();
  // The two paths order keys differently. A Value sorts them by bytes, while writing the type
  // directly follows its declaration. The ports come out as a, b on both, although they were
  // filled in as b, a.
  EXPECT_EQ(json::to_text(json::to_value(e)),
            R"({"bundle_id":"org.notes","name":"Notes \"daily\"","ports":{"a":1,"b":2},"score":5.0})");
  EXPECT_EQ(json::to_text(e),
            R"({"name":"Notes \"daily\"","bundle_id":"org.notes","score":5.0,"ports":{"a":1,"b":2}})");
}

TEST(JsonTypedWriter, OmissionRules) {
  AppEntry e = sample_entry();
  e.icon = "i.png";
  e.tags = {"x"};
  e.pinned = true;
  // An empty list of tags is left out, as the test above shows, but an empty map of ports is still
  // written as {}: omission is a rule of the single member, not of empty containers.
  e.ports.clear();
  EXPECT_EQ(
      json::to_text(e),
      R"({"name":"Notes \"daily\"","bundle_id":"org.notes","icon":"i.png","tags":["x"],"pinned":true,"score":5.0,"ports":{}})");
  // An absent optional without an omission rule is written as null.
  Holder h;
  EXPECT_EQ(json::to_text(h), R"({"v":null,"power":null})");
}

TEST(JsonTypedWriter, PrettyTextForStoredFiles) {
  Holder h;
  // Keys inside this member are sorted because it is a Value, while the record around it keeps its
  // declared order, "v" before "power".
  h.v = *json::parse(R"({"list":[1,[]],"empty":{}})");
  h.power = PowerConfig{5, 10};
  EXPECT_EQ(json::to_text(h, json::TextWriter::Style::pretty),
            "{\n"
            "  \"v\": {\n"
            "    \"empty\": {},\n"
            "    \"list\": [\n"
            "      1,\n"
            "      []\n"
            "    ]\n"
            "  },\n"
            "  \"power\": {\n"
            "    \"dim_secs\": 5,\n"
            "    \"sleep_secs\": 10\n"
            "  }\n"
            "}");
}

TEST(JsonTypedWriter, TaggedUnionsWriteTheTagFirst) {
  Action keycode = Keycode{"A", {"ctrl"}};
  EXPECT_EQ(json::to_text(keycode), R"({"kind":"keycode","key":"A","modifiers":["ctrl"]})");
  // Through a Value the tag loses its first place, since "key" sorts before "kind". The reader
  // accepts the tag at any position, so both texts can be read back.
  EXPECT_EQ(json::to_text(json::to_value(keycode)), R"({"key":"A","kind":"keycode","modifiers":["ctrl"]})");
  Action layer = LayerMod{2, LayerMode::tap_hold};
  EXPECT_EQ(json::to_text(layer), R"({"kind":"layer-mod","layer":2,"mode":"tap-hold"})");
  // A variant without members is still an object that holds its tag.
  EXPECT_EQ(json::to_text(Action(Disabled{})), R"({"kind":"disabled"})");
  EXPECT_EQ(json::to_text(Action(Disabled{}), json::TextWriter::Style::pretty), "{\n  \"kind\": \"disabled\"\n}");

  AppSelector sel = ExactApp{"org.app"};
  EXPECT_EQ(json::to_text(sel), R"({"kind":"exact","value":"org.app"})");
  EXPECT_EQ(json::to_text(RequestId(std::int64_t{-3})), "-3");
  EXPECT_EQ(json::to_text(RequestId(std::string("a"))), R"("a")");
  EXPECT_EQ(json::to_text(RequestId(std::monostate{})), "null");
}

TEST(JsonTypedWriter, WrittenFormsReadBack) {
  // One action of each kind, with an empty list of modifiers and the largest u8 as layer, goes
  // through compact text, a Value and pretty text and must come back equal.
  const Action actions[] = {Keycode{"A", {}}, LayerMod{255, LayerMode::one_shot}, Disabled{}};
  for (const Action& a : actions) {
    EXPECT_EQ(json::from_text<Action>(json::to_text(a)), a);
    EXPECT_EQ(json::from_value<Action>(json::to_value(a)), a);
    EXPECT_EQ(json::from_text<Action>(json::to_text(a, json::TextWriter::Style::pretty)), a);
  }
}

TEST(JsonTypedWriter, FloatsAndNonFinite) {
  struct Case {
    double d;
    const char* text;
  };
  const Case cases[] = {{5.0, "5.0"},
                        {0.1, "0.1"},
                        {1e21, "1e21"},
                        {-2.5e-8, "-2.5e-8"},
                        {std::numeric_limits<double>::quiet_NaN(), "null"},
                        {-std::numeric_limits<double>::infinity(), "null"}};
  // Direct text and the way through a Value must agree on each number, including null for what is
  // not finite.
  for (const auto& c : cases) {
    EXPECT_EQ(json::to_text(c.d), c.text);
    EXPECT_EQ(json::to_text(json::to_value(c.d)), c.text);
  }
}

TEST(JsonTypedWriter, EnumsAreWrittenAsTheirNames) {
  EXPECT_EQ(json::to_text(Theme::dark), R"("dark")");
  // The name is stored as an ordinary string, with the hyphen of the JSON spelling and not the
  // underscore of the enumerator.
  EXPECT_EQ(json::to_value(LayerMode::tap_hold), json::Value("tap-hold"));
}

}  // namespace
