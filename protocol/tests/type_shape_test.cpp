/*
 * Pins the exact JSON text that type shapes produce, from single kinds up to nested structs and
 * enums. Shapes are built by static factories, turned into a JSON value by to_value and written
 * out by json::to_text, so a change in any of these steps can break a comparison. Keys appear in
 * alphabetical order in the text, whatever order they were put in.
 */
#include "scrivanta/protocol/type_shape.hpp"

#include <gtest/gtest.h>

#include "scrivanta/protocol/json/writer.hpp"

namespace {

using namespace scrivanta::protocol;
namespace json = scrivanta::protocol::json;

TEST(TypeShape, EveryKindWritesItsMembers) {
  // Reused inside several rows, so one shape value can serve as a part of many others.
  const auto u8 = TypeShape::integer(false, 8);
  // Adjacent raw literals join into one expected text, so the breaks between them add no
  // characters. List order is kept as given, unlike key order: the variants stay Off, Level, Pair,
  // Named. A reference writes just its kind and name and does not expand the named type, while a
  // newtype payload holds one "inner" shape and a tuple payload a list of "items".
  const struct {
    TypeShape shape;
    const char* expected;
  } table[] = {
      {TypeShape::unit(), R"({"kind":"unit"})"},
      {TypeShape::boolean(), R"({"kind":"bool"})"},
      {TypeShape::integer(false, 16), R"({"bits":16,"kind":"integer","signed":false})"},
      {TypeShape::integer(true, 64), R"({"bits":64,"kind":"integer","signed":true})"},
      {TypeShape::floating(32), R"({"bits":32,"kind":"float"})"},
      {TypeShape::character(), R"({"kind":"char"})"},
      {TypeShape::bytes(), R"({"kind":"bytes"})"},
      {TypeShape::array(u8, 4), R"({"inner":{"bits":8,"kind":"integer","signed":false},"kind":"array","len":4})"},
      {TypeShape::option(TypeShape::seq(TypeShape::str())),
       R"({"inner":{"inner":{"kind":"str"},"kind":"seq"},"kind":"option"})"},
      {TypeShape::tuple({TypeShape::boolean(), TypeShape::str()}),
       R"({"items":[{"kind":"bool"},{"kind":"str"}],"kind":"tuple"})"},
      {TypeShape::map(TypeShape::str(), u8),
       R"({"key":{"kind":"str"},"kind":"map","value":{"bits":8,"kind":"integer","signed":false}})"},
      {TypeShape::structure("Empty", {}), R"({"fields":[],"kind":"struct","name":"Empty"})"},
      {TypeShape::structure("Hello", {{"id", u8}, {"name", TypeShape::reference("Name")}}),
       R"({"fields":[{"name":"id","schema":{"bits":8,"kind":"integer","signed":false}},)"
       R"({"name":"name","schema":{"kind":"ref","name":"Name"}}],"kind":"struct","name":"Hello"})"},
      {TypeShape::enumeration("Mode", {{"Off", ShapePayload::unit()},
                                       {"Level", ShapePayload::newtype(u8)},
                                       {"Pair", ShapePayload::tuple({u8, u8})},
                                       {"Named", ShapePayload::structure({{"x", TypeShape::unit()}})}}),
       R"({"kind":"enum","name":"Mode","variants":[{"name":"Off","payload":{"kind":"unit"}},)"
       R"({"name":"Level","payload":{"inner":{"bits":8,"kind":"integer","signed":false},"kind":"newtype"}},)"
       R"({"name":"Pair","payload":{"items":[{"bits":8,"kind":"integer","signed":false},)"
       R"({"bits":8,"kind":"integer","signed":false}],"kind":"tuple"}},)"
       R"({"name":"Named","payload":{"fields":[{"name":"x","schema":{"kind":"unit"}}],"kind":"struct"}}]})"},
  };
  for (const auto& row : table) EXPECT_EQ(json::to_text(row.shape.to_value()), row.expected);
}

TEST(TypeShape, CopiesAreDeep) {
  TypeShape original = TypeShape::option(TypeShape::map(TypeShape::str(), TypeShape::seq(TypeShape::boolean())));
  TypeShape copy = original;
  // The copy is read after this assignment, so nested shapes that it merely borrowed from the
  // original would be gone by then. The map inside the option and the seq inside the map exercise
  // this below the top level.
  original = TypeShape::unit();
  EXPECT_EQ(
      json::to_text(copy.to_value()),
      R"({"inner":{"key":{"kind":"str"},"kind":"map","value":{"inner":{"kind":"bool"},"kind":"seq"}},"kind":"option"})");
}

TEST(TypeShape, FieldWritersPutTheirKeys) {
  // The writers add members to an existing object, so they can share one entry. Those without a
  // key argument use fixed keys: "items", "fields" and "variants".
  json::Value entry = json::Value::empty_object();
  put_type_shape_list(entry, "request_schema", TypeShape::unit());
  put_type_shape_list(entry, "response_schema", TypeShape::str());
  put_type_shape_field(entry, "inner", TypeShape::boolean());
  // An empty list still writes its key with [], so a reader can count on the member being there.
  put_items_field(entry, {});
  put_fields_field(entry, {});
  put_type_shape_enum(entry, {});
  EXPECT_EQ(json::to_text(entry), R"({"fields":[],"inner":{"kind":"bool"},"items":[],"request_schema":{"kind":"unit"},)"
                                  R"("response_schema":{"kind":"str"},"variants":[]})");
}

}  // namespace
