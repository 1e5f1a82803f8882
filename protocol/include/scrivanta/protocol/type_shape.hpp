#pragma once
// The JSON description of a keyboard wire type (debug.endpoints.list: "request_schema" and
// "response_schema" of each endpoint). A shape is a tree: it owns its nested shapes.
//
//   TypeShape::integer(false, 16)                       // {"bits":16,"kind":"integer","signed":false}
//   TypeShape::option(TypeShape::seq(TypeShape::str()))
//   TypeShape::structure("Hello", {{"id", TypeShape::integer(false, 8)}})

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "scrivanta/protocol/json/value.hpp"

namespace scrivanta::protocol {

struct ShapeField;
struct ShapeVariant;

class TypeShape {
 public:
  enum class Kind : std::uint8_t {
    unit,
    boolean,
    integer,
    floating,
    character,
    str,
    bytes,
    option,
    seq,
    tuple,
    array,
    map,
    structure,
    enumeration,
    reference
  };

  // Defined where ShapeField and ShapeVariant are complete: the vectors of them need it.
  TypeShape();
  TypeShape(const TypeShape& other);
  TypeShape& operator=(const TypeShape& other);
  TypeShape(TypeShape&&) noexcept;
  TypeShape& operator=(TypeShape&&) noexcept;
  ~TypeShape();

  static TypeShape unit() { return TypeShape(Kind::unit); }
  static TypeShape boolean() { return TypeShape(Kind::boolean); }
  static TypeShape integer(bool is_signed, std::uint8_t bits);
  static TypeShape floating(std::uint8_t bits);
  static TypeShape character() { return TypeShape(Kind::character); }
  static TypeShape str() { return TypeShape(Kind::str); }
  static TypeShape bytes() { return TypeShape(Kind::bytes); }
  static TypeShape option(TypeShape inner);
  static TypeShape seq(TypeShape inner);
  static TypeShape tuple(std::vector<TypeShape> items);
  static TypeShape array(TypeShape inner, std::uint32_t len);
  static TypeShape map(TypeShape key, TypeShape value);
  static TypeShape structure(std::string name, std::vector<ShapeField> fields);
  static TypeShape enumeration(std::string name, std::vector<ShapeVariant> variants);
  static TypeShape reference(std::string name);

  Kind kind() const { return kind_; }
  bool is_signed() const { return signed_; }
  std::uint8_t bits() const { return bits_; }
  std::uint32_t len() const { return len_; }
  const std::string& name() const { return name_; }
  const TypeShape* inner() const { return inner_.get(); }  // option, seq, array
  const TypeShape* key() const { return inner_.get(); }    // map
  const TypeShape* value() const { return value_.get(); }  // map
  const std::vector<TypeShape>& items() const { return items_; }
  const std::vector<ShapeField>& fields() const { return fields_; }
  const std::vector<ShapeVariant>& variants() const { return variants_; }

  // {"kind": <text>, ...the variant's members}.
  json::Value to_value() const;

  // The "kind" text: "unit", "bool", "integer", "float", "char", "str", "bytes", "option", "seq",
  // "tuple", "array", "map", "struct", "enum", "ref".
  static std::string_view kind_text(Kind kind);

 private:
  explicit TypeShape(Kind kind);

  Kind kind_ = Kind::unit;
  bool signed_ = false;
  std::uint8_t bits_ = 0;
  std::uint32_t len_ = 0;
  std::string name_;
  std::unique_ptr<TypeShape> inner_;  // inner, or the key of a map
  std::unique_ptr<TypeShape> value_;  // the value of a map
  std::vector<TypeShape> items_;
  std::vector<ShapeField> fields_;
  std::vector<ShapeVariant> variants_;
};

struct ShapeField {
  std::string name;
  TypeShape schema;
};

// A variant's payload: unit, newtype (one inner shape), tuple (items) or struct (fields).
struct ShapePayload {
  enum class Kind : std::uint8_t { unit, newtype, tuple, structure };
  Kind kind = Kind::unit;
  std::vector<TypeShape> items;  // the newtype's one inner shape, or the tuple's items
  std::vector<ShapeField> fields;

  static ShapePayload unit() { return {}; }
  static ShapePayload newtype(TypeShape inner);
  static ShapePayload tuple(std::vector<TypeShape> items);
  static ShapePayload structure(std::vector<ShapeField> fields);
  json::Value to_value() const;
};

struct ShapeVariant {
  std::string name;
  ShapePayload payload;
};

// Field writers (each replaces an earlier value under its key).
// A nested shape held behind its own allocation: "inner", "key", "value".
void put_type_shape_field(json::Value& object, std::string_view key, const TypeShape& shape);
// A shape held in place: "schema", "request_schema", "response_schema".
void put_type_shape_list(json::Value& object, std::string_view key, const TypeShape& shape);
void put_items_field(json::Value& object, const std::vector<TypeShape>& items);            // "items"
void put_fields_field(json::Value& object, const std::vector<ShapeField>& fields);         // "fields"
void put_type_shape_enum(json::Value& object, const std::vector<ShapeVariant>& variants);  // "variants"

}  // namespace scrivanta::protocol
