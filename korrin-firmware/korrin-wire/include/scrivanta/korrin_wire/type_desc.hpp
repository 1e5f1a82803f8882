#pragma once

// The single description of every keyboard wire type: its kind, its fields or variants and how to
// reach them in memory. The binary codec, the JSON forms, the debug texts and the endpoint type
// tracers all walk these descriptions, so a type is written down once, in its .cpp, as data; no
// codec template is instantiated per type.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace korrin::wire {

enum class Kind : std::uint8_t {
  Unit,  // nothing on the wire
  Bool,
  U8,
  I8,
  U16,
  I16,
  U32,
  I32,
  U64,
  Option,       // `element` present or absent
  Array,        // exactly `count` elements of `element`, no length on the wire
  Tuple,        // `fields` in order (the pair of a keymap page entry)
  Text,         // UTF-8 text without bound, a view into the payload
  BoundedText,  // UTF-8 text of at most `count` bytes held inline
  Bytes,        // byte sequence without bound, a view into the payload
  BoundedSeq,   // at most `count` elements of `element` held inline
  Struct,       // `fields` in declaration order
  Enum,         // `variants` in index order
};

struct TypeDesc;

struct FieldDesc {
  std::string_view name;  // the field's wire and JSON name
  const TypeDesc* type;
  const void* (*get)(const void* object);
  void* (*get_mut)(void* object);
};

enum class VariantShape : std::uint8_t {
  Unit,     // no content
  Newtype,  // one carried value: the content struct's single field
  Struct,   // named fields: the content struct
};

struct VariantDesc {
  std::string_view name;
  VariantShape shape;
  const TypeDesc* content;  // a Struct description; null for Unit
};

// Access to the storage of the kinds whose layout the description alone does not give.
struct OptionOps {
  const void* (*value)(const void* option);  // null when absent
  void* (*emplace)(void* option);            // makes it present, returns the value
  void (*reset)(void* option);
};
struct SequenceOps {
  std::size_t (*size)(const void* seq);
  const void* (*at)(const void* seq, std::size_t index);
  void* (*at_mut)(void* seq, std::size_t index);
  void (*resize)(void* seq, std::size_t size);  // BoundedSeq only; size <= count
};
struct TextOps {
  std::span<const std::uint8_t> (*get)(const void* text);
  void (*set)(void* text, std::span<const std::uint8_t> bytes);  // bytes fit the capacity
};
struct EnumOps {
  std::uint32_t (*index)(const void* value);
  const void* (*content)(const void* value);           // the active variant's content struct
  void* (*emplace)(void* value, std::uint32_t index);  // switches variant, returns its content
};

// Holds one value of a described type when the type is only known at run time.
using ErasedValue = std::unique_ptr<void, void (*)(void*)>;

struct TypeDesc {
  Kind kind = Kind::Unit;
  std::string_view name{};                  // type name ("KeymapSetRequest"); empty for built-in kinds
  std::span<const FieldDesc> fields{};      // Struct, Tuple
  std::span<const VariantDesc> variants{};  // Enum
  const TypeDesc* element = nullptr;        // Option, Array, BoundedSeq
  std::size_t count = 0;                    // Array length, BoundedText / BoundedSeq capacity
  bool unit_struct = false;                 // a struct declared without a member list
  const OptionOps* option = nullptr;
  const SequenceOps* sequence = nullptr;  // Array, BoundedSeq
  const TextOps* text = nullptr;          // Text, BoundedText, Bytes
  const EnumOps* enumeration = nullptr;
  ErasedValue (*make)() = nullptr;  // named types: a default value

  bool all_unit_variants() const;
  const FieldDesc* field(std::string_view field_name) const;
  const VariantDesc* variant(std::string_view variant_name, std::uint32_t* index = nullptr) const;
};

// Declares the description of a wire type; defined next to the other descriptions in the .cpp.
#define KORRIN_WIRE_DESCRIBED(T) const ::korrin::wire::TypeDesc& describe(const T*)

// The description of T, for a described wire type (found by argument-dependent lookup).
template <class T>
const TypeDesc& describe_type() {
  return describe(static_cast<const T*>(nullptr));
}

}  // namespace korrin::wire
