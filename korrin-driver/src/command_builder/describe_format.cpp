/*
 * Turns traced wire formats into TypeShape trees by mutual recursion. describe_format handles one
 * format; for a reference it looks up the named container, whose items, fields or variants lead
 * back to describe_format. One stack of the names being expanded is passed down the whole
 * recursion, so a type that contains itself ends in a reference instead of recursing forever. The
 * first error ends the walk and is passed up unchanged, without a partial shape.
 */
#include "scrivanta/korrin_driver/command_builder/describe_format.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace scrivanta::korrin_driver::command_builder {

namespace {

using protocol::ShapeField;
using protocol::ShapePayload;
using protocol::ShapeVariant;
using protocol::TypeShape;
using Result = std::expected<TypeShape, std::string>;
using F = TracedFormat::Kind;

// Keeps the order of the items, since position is all that tells the members of a tuple apart. An
// empty list gives an empty result, not an error.
std::expected<std::vector<TypeShape>, std::string> describe_items(const std::vector<TracedFormat>& items,
                                                                  const TraceRegistry& registry,
                                                                  std::vector<std::string>& stack) {
  std::vector<TypeShape> out;
  out.reserve(items.size());
  for (const TracedFormat& item : items) {
    auto shape = describe_format(item, registry, stack);
    if (!shape) return std::unexpected(std::move(shape.error()));
    out.push_back(std::move(*shape));
  }
  return out;
}

// Works like describe_items but keeps each field's name beside its shape. Order is kept here too,
// and a failing field drops the ones already described.
std::expected<std::vector<ShapeField>, std::string> describe_struct_fields(const std::vector<TracedField>& fields,
                                                                           const TraceRegistry& registry,
                                                                           std::vector<std::string>& stack) {
  std::vector<ShapeField> out;
  out.reserve(fields.size());
  for (const TracedField& field : fields) {
    auto shape = describe_format(field.format, registry, stack);
    if (!shape) return std::unexpected(std::move(shape.error()));
    out.push_back(ShapeField{field.name, std::move(*shape)});
  }
  return out;
}

std::expected<ShapeVariant, std::string> describe_enum_variant(const NamedVariant& v, const TraceRegistry& registry,
                                                               std::vector<std::string>& stack) {
  switch (v.variant.kind) {
    // A placeholder is a variant whose payload the trace never settled. Failing here, with the
    // variant's name, keeps a guessed shape out of the schema.
    case TracedVariant::Kind::Placeholder:
      return std::unexpected(fmt::format("unresolved variant format in {}", v.name));
    case TracedVariant::Kind::Unit: return ShapeVariant{v.name, ShapePayload::unit()};
    case TracedVariant::Kind::Newtype: {
      // Exactly one item is required: front() on an empty list would be undefined, and further
      // items would be dropped without notice.
      if (v.variant.items.size() != 1) return std::unexpected(fmt::format("unresolved variant format in {}", v.name));
      auto inner = describe_format(v.variant.items.front(), registry, stack);
      if (!inner) return std::unexpected(std::move(inner.error()));
      return ShapeVariant{v.name, ShapePayload::newtype(std::move(*inner))};
    }
    case TracedVariant::Kind::Tuple: {
      auto items = describe_items(v.variant.items, registry, stack);
      if (!items) return std::unexpected(std::move(items.error()));
      return ShapeVariant{v.name, ShapePayload::tuple(std::move(*items))};
    }
    case TracedVariant::Kind::Struct: {
      auto fields = describe_struct_fields(v.variant.fields, registry, stack);
      if (!fields) return std::unexpected(std::move(fields.error()));
      return ShapeVariant{v.name, ShapePayload::structure(std::move(*fields))};
    }
  }
  // Each case above returns, so this is reached only by a kind that matches none of the
  // enumerators.
  return std::unexpected(fmt::format("unresolved variant format in {}", v.name));
}

// Newtype and tuple structs lose their name here, while structs and enums keep it. A newtype
// around a 32-bit unsigned integer is thus described as that integer alone, with no sign of the
// wrapper.
Result describe_container(const std::string& name, const TracedContainer& c, const TraceRegistry& registry,
                          std::vector<std::string>& stack) {
  switch (c.kind) {
    case TracedContainer::Kind::UnitStruct: return TypeShape::unit();
    case TracedContainer::Kind::Newtype:
      if (c.items.size() != 1) return std::unexpected(std::string("unresolved format variable after normalization"));
      return describe_format(c.items.front(), registry, stack);
    case TracedContainer::Kind::TupleStruct: {
      auto items = describe_items(c.items, registry, stack);
      if (!items) return std::unexpected(std::move(items.error()));
      return TypeShape::tuple(std::move(*items));
    }
    case TracedContainer::Kind::Struct: {
      auto fields = describe_struct_fields(c.fields, registry, stack);
      if (!fields) return std::unexpected(std::move(fields.error()));
      return TypeShape::structure(name, std::move(*fields));
    }
    case TracedContainer::Kind::Enum: {
      std::vector<ShapeVariant> variants;
      variants.reserve(c.variants.size());
      // Only the name and payload enter the shape. The traced index is not carried over, and the
      // variants follow the iteration order of the container.
      for (const auto& [index, v] : c.variants) {
        auto shape = describe_enum_variant(v, registry, stack);
        if (!shape) return std::unexpected(std::move(shape.error()));
        variants.push_back(std::move(*shape));
      }
      return TypeShape::enumeration(name, std::move(variants));
    }
  }
  return std::unexpected(std::string("unresolved format variable after normalization"));
}

// Gives the shape of the single inner format of an option, sequence or array. The emptiness check
// comes first because front() needs an element.
Result wrapped(const TracedFormat& f, const TraceRegistry& registry, std::vector<std::string>& stack) {
  if (f.items.empty()) return std::unexpected(std::string("unresolved format variable after normalization"));
  return describe_format(f.items.front(), registry, stack);
}

}  // namespace

// The recursion follows the traced types, and a name already being expanded on the path stops it,
// so its depth is that of the wire types' nesting.
std::expected<TypeShape, std::string> describe_format(const TracedFormat& f, const TraceRegistry& registry,
                                                      std::vector<std::string>& stack) {
  switch (f.kind) {
    case F::Placeholder: return std::unexpected(std::string("unresolved format variable after normalization"));
    case F::Reference: {
      // For a struct Node whose field next is an optional Node, the first visit pushes Node and
      // expands it; the inner Node is then found on the stack, and the result is a structure whose
      // next is an option of a reference to Node.
      if (std::find(stack.begin(), stack.end(), f.name) != stack.end()) return TypeShape::reference(f.name);
      auto found = registry.find(f.name);
      if (found == registry.end()) return std::unexpected(fmt::format("type {} missing from trace registry", f.name));
      stack.push_back(f.name);
      auto shape = describe_container(f.name, found->second, registry, stack);
      // Popped before the result is looked at, so the stack is balanced on failure too. It holds
      // only the path from the root, not every type seen: a type used by two sibling fields is
      // expanded in full both times.
      stack.pop_back();
      return shape;
    }
    case F::Unit: return TypeShape::unit();
    case F::Bool: return TypeShape::boolean();
    case F::Signed:
    case F::Unsigned:
      // Refused for both signednesses. Other widths pass through as they are, so a signed 16-bit
      // format becomes integer(true, 16).
      if (f.bits == 128) return std::unexpected(std::string("128-bit integers are not representable on this wire"));
      return TypeShape::integer(f.kind == F::Signed, static_cast<std::uint8_t>(f.bits));
    case F::Float: return TypeShape::floating(static_cast<std::uint8_t>(f.bits));
    case F::Char: return TypeShape::character();
    case F::Str: return TypeShape::str();
    case F::Bytes: return TypeShape::bytes();
    case F::Option: {
      auto inner = wrapped(f, registry, stack);
      if (!inner) return inner;
      return TypeShape::option(std::move(*inner));
    }
    case F::Seq: {
      auto inner = wrapped(f, registry, stack);
      if (!inner) return inner;
      return TypeShape::seq(std::move(*inner));
    }
    case F::Map: {
      // The first item is the key and the second the value, so any other count is an unresolved
      // format.
      if (f.items.size() != 2) return std::unexpected(std::string("unresolved format variable after normalization"));
      auto key = describe_format(f.items[0], registry, stack);
      if (!key) return key;
      auto value = describe_format(f.items[1], registry, stack);
      if (!value) return value;
      return TypeShape::map(std::move(*key), std::move(*value));
    }
    // A tuple without items stays a tuple with an empty list; it is not turned into unit.
    case F::Tuple: {
      auto items = describe_items(f.items, registry, stack);
      if (!items) return std::unexpected(std::move(items.error()));
      return TypeShape::tuple(std::move(*items));
    }
    case F::Array: {
      auto inner = wrapped(f, registry, stack);
      if (!inner) return inner;
      // Checked before the cast, which would silently wrap: a length of 4294967296 would become 0.
      // The element is described first, so its error takes precedence over one about the length.
      if (f.size > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(fmt::format("array length {} exceeds u32", f.size));
      return TypeShape::array(std::move(*inner), static_cast<std::uint32_t>(f.size));
    }
  }
  // As in describe_container, this catches a kind outside the enumerators and keeps each path
  // returning a value.
  return std::unexpected(std::string("unresolved format variable after normalization"));
}

}  // namespace scrivanta::korrin_driver::command_builder
