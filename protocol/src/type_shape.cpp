#include "scrivanta/protocol/type_shape.hpp"

namespace scrivanta::protocol {

namespace {

std::unique_ptr<TypeShape> boxed(const std::unique_ptr<TypeShape>& p) {
  return p ? std::make_unique<TypeShape>(*p) : nullptr;
}

json::Value shapes_value(const std::vector<TypeShape>& items) {
  json::Array out;
  out.reserve(items.size());
  for (const auto& s : items) out.push_back(s.to_value());
  return json::Value(std::move(out));
}

json::Value fields_value(const std::vector<ShapeField>& fields) {
  json::Array out;
  out.reserve(fields.size());
  for (const auto& f : fields) {
    json::Value entry = json::Value::empty_object();
    entry.set("name", f.name);
    put_type_shape_list(entry, "schema", f.schema);
    out.push_back(std::move(entry));
  }
  return json::Value(std::move(out));
}

}  // namespace

TypeShape::TypeShape(const TypeShape& other)
    : kind_(other.kind_),
      signed_(other.signed_),
      bits_(other.bits_),
      len_(other.len_),
      name_(other.name_),
      inner_(boxed(other.inner_)),
      value_(boxed(other.value_)),
      items_(other.items_),
      fields_(other.fields_),
      variants_(other.variants_) {}

TypeShape& TypeShape::operator=(const TypeShape& other) {
  if (this != &other) *this = TypeShape(other);
  return *this;
}

TypeShape::TypeShape() = default;
TypeShape::TypeShape(Kind kind) : kind_(kind) {}
TypeShape::TypeShape(TypeShape&&) noexcept = default;
TypeShape& TypeShape::operator=(TypeShape&&) noexcept = default;
TypeShape::~TypeShape() = default;

TypeShape TypeShape::integer(bool is_signed, std::uint8_t bits) {
  TypeShape s(Kind::integer);
  s.signed_ = is_signed;
  s.bits_ = bits;
  return s;
}
TypeShape TypeShape::floating(std::uint8_t bits) {
  TypeShape s(Kind::floating);
  s.bits_ = bits;
  return s;
}
TypeShape TypeShape::option(TypeShape inner) {
  TypeShape s(Kind::option);
  s.inner_ = std::make_unique<TypeShape>(std::move(inner));
  return s;
}
TypeShape TypeShape::seq(TypeShape inner) {
  TypeShape s(Kind::seq);
  s.inner_ = std::make_unique<TypeShape>(std::move(inner));
  return s;
}
TypeShape TypeShape::tuple(std::vector<TypeShape> items) {
  TypeShape s(Kind::tuple);
  s.items_ = std::move(items);
  return s;
}
TypeShape TypeShape::array(TypeShape inner, std::uint32_t len) {
  TypeShape s(Kind::array);
  s.inner_ = std::make_unique<TypeShape>(std::move(inner));
  s.len_ = len;
  return s;
}
TypeShape TypeShape::map(TypeShape key, TypeShape value) {
  TypeShape s(Kind::map);
  s.inner_ = std::make_unique<TypeShape>(std::move(key));
  s.value_ = std::make_unique<TypeShape>(std::move(value));
  return s;
}
TypeShape TypeShape::structure(std::string name, std::vector<ShapeField> fields) {
  TypeShape s(Kind::structure);
  s.name_ = std::move(name);
  s.fields_ = std::move(fields);
  return s;
}
TypeShape TypeShape::enumeration(std::string name, std::vector<ShapeVariant> variants) {
  TypeShape s(Kind::enumeration);
  s.name_ = std::move(name);
  s.variants_ = std::move(variants);
  return s;
}
TypeShape TypeShape::reference(std::string name) {
  TypeShape s(Kind::reference);
  s.name_ = std::move(name);
  return s;
}

std::string_view TypeShape::kind_text(Kind kind) {
  switch (kind) {
    case Kind::unit: return "unit";
    case Kind::boolean: return "bool";
    case Kind::integer: return "integer";
    case Kind::floating: return "float";
    case Kind::character: return "char";
    case Kind::str: return "str";
    case Kind::bytes: return "bytes";
    case Kind::option: return "option";
    case Kind::seq: return "seq";
    case Kind::tuple: return "tuple";
    case Kind::array: return "array";
    case Kind::map: return "map";
    case Kind::structure: return "struct";
    case Kind::enumeration: return "enum";
    case Kind::reference: return "ref";
  }
  return "unit";
}

// The recursion goes as deep as the described type nests, which the tracers bound.
json::Value TypeShape::to_value() const {
  json::Value out = json::Value::empty_object();
  out.set("kind", kind_text(kind_));
  switch (kind_) {
    case Kind::integer:
      out.set("signed", signed_);
      out.set("bits", bits_);
      break;
    case Kind::floating: out.set("bits", bits_); break;
    case Kind::option:
    case Kind::seq: put_type_shape_field(out, "inner", *inner_); break;
    case Kind::tuple: put_items_field(out, items_); break;
    case Kind::array:
      put_type_shape_field(out, "inner", *inner_);
      out.set("len", len_);
      break;
    case Kind::map:
      put_type_shape_field(out, "key", *inner_);
      put_type_shape_field(out, "value", *value_);
      break;
    case Kind::structure:
      out.set("name", name_);
      put_fields_field(out, fields_);
      break;
    case Kind::enumeration:
      out.set("name", name_);
      put_type_shape_enum(out, variants_);
      break;
    case Kind::reference: out.set("name", name_); break;
    default: break;
  }
  return out;
}

ShapePayload ShapePayload::newtype(TypeShape inner) {
  ShapePayload p;
  p.kind = Kind::newtype;
  p.items.push_back(std::move(inner));
  return p;
}
ShapePayload ShapePayload::tuple(std::vector<TypeShape> items) {
  ShapePayload p;
  p.kind = Kind::tuple;
  p.items = std::move(items);
  return p;
}
ShapePayload ShapePayload::structure(std::vector<ShapeField> fields) {
  ShapePayload p;
  p.kind = Kind::structure;
  p.fields = std::move(fields);
  return p;
}

json::Value ShapePayload::to_value() const {
  json::Value out = json::Value::empty_object();
  switch (kind) {
    case Kind::unit: out.set("kind", "unit"); break;
    case Kind::newtype:
      out.set("kind", "newtype");
      if (!items.empty()) put_type_shape_field(out, "inner", items.front());
      break;
    case Kind::tuple:
      out.set("kind", "tuple");
      put_items_field(out, items);
      break;
    case Kind::structure:
      out.set("kind", "struct");
      put_fields_field(out, fields);
      break;
  }
  return out;
}

void put_type_shape_field(json::Value& object, std::string_view key, const TypeShape& shape) {
  object.set(key, shape.to_value());
}
void put_type_shape_list(json::Value& object, std::string_view key, const TypeShape& shape) {
  object.set(key, shape.to_value());
}
void put_items_field(json::Value& object, const std::vector<TypeShape>& items) {
  object.set("items", shapes_value(items));
}
void put_fields_field(json::Value& object, const std::vector<ShapeField>& fields) {
  object.set("fields", fields_value(fields));
}
void put_type_shape_enum(json::Value& object, const std::vector<ShapeVariant>& variants) {
  json::Array out;
  out.reserve(variants.size());
  for (const auto& v : variants) {
    json::Value entry = json::Value::empty_object();
    entry.set("name", v.name);
    entry.set("payload", v.payload.to_value());
    out.push_back(std::move(entry));
  }
  object.set("variants", json::Value(std::move(out)));
}

}  // namespace scrivanta::protocol
