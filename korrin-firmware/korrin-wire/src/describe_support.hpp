/*
 * Builds the TypeDesc tables through which generic code reads and writes values behind void
 * pointers. desc_of maps a member's C++ type to its description: it builds those of scalars, views
 * and containers itself and calls describe for other types. The KW_ macros define these describe
 * overloads and call desc_of for each field, so nested descriptions are linked by pointer. They
 * are held in function-local statics, built on first use and then shared, which keeps the pointers
 * valid. A type must not contain itself, as its static would be needed during its own
 * initialisation.
 */
#pragma once

// Building blocks for writing the wire type descriptions. Only the description .cpp files include
// this; the templates here are instantiated there once per type and nowhere else.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "scrivanta/korrin_wire/bounded.hpp"
#include "scrivanta/korrin_wire/type_desc.hpp"

namespace korrin::wire::detail {

// These traits let desc_of choose a branch by template shape. They match the exact type, so a
// const-qualified or derived type does not match.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsArray : std::false_type {};
template <class T, std::size_t N>
struct IsArray<std::array<T, N>> : std::true_type {};
template <class T>
struct IsBoundedVec : std::false_type {};
template <class T, std::size_t N>
struct IsBoundedVec<BoundedVec<T, N>> : std::true_type {};
template <class T>
struct IsBoundedString : std::false_type {};
template <std::size_t N>
struct IsBoundedString<BoundedString<N>> : std::true_type {};
template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};

// Creates a value-initialised T on the heap, paired with the deleter that knows its real type. T
// must be default constructible.
template <class T>
ErasedValue make_erased() {
  return ErasedValue(new T{}, [](void* p) { delete static_cast<T*>(p); });
}

// Both conversions only reinterpret the pointer; the result borrows the caller's bytes.
inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Declared early because container branches call desc_of for their element types.
template <class T>
const TypeDesc& desc_of();

// T gives each named text type its own statics, even where two share the same N. The name is
// stored by the first call for a given T and N, and later calls with another name get the first
// description back.
template <class T, std::size_t N>
const TypeDesc& bounded_text_desc(std::string_view name) {
  // The casts go to BoundedString<N>, so p must point to one. set does not look at the length;
  // read_value compares it with count beforehand.
  static const TextOps ops{
      [](const void* p) { return as_bytes(static_cast<const BoundedString<N>*>(p)->view()); },
      [](void* p, std::span<const std::uint8_t> b) { static_cast<BoundedString<N>*>(p)->assign(as_text(b)); }};
  static const TypeDesc d{.kind = Kind::BoundedText, .name = name, .count = N, .text = &ops};
  return d;
}

// The descriptions nest as the types do: an optional array of four std::uint8_t gives Option, then
// Array with count 4, then U8.
template <class T>
const TypeDesc& desc_of() {
  if constexpr (std::is_same_v<T, bool>) {
    static const TypeDesc d{.kind = Kind::Bool};
    return d;
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    static const TypeDesc d{.kind = Kind::U8};
    return d;
  } else if constexpr (std::is_same_v<T, std::int8_t>) {
    static const TypeDesc d{.kind = Kind::I8};
    return d;
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    static const TypeDesc d{.kind = Kind::U16};
    return d;
  } else if constexpr (std::is_same_v<T, std::int16_t>) {
    static const TypeDesc d{.kind = Kind::I16};
    return d;
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    static const TypeDesc d{.kind = Kind::U32};
    return d;
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    static const TypeDesc d{.kind = Kind::I32};
    return d;
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    static const TypeDesc d{.kind = Kind::U64};
    return d;
  } else if constexpr (std::is_same_v<T, std::string_view>) {
    // Setting stores a view of the bytes it is given, so their buffer has to outlive the member.
    static const TextOps ops{
        [](const void* p) { return as_bytes(*static_cast<const std::string_view*>(p)); },
        [](void* p, std::span<const std::uint8_t> b) { *static_cast<std::string_view*>(p) = as_text(b); }};
    static const TypeDesc d{.kind = Kind::Text, .text = &ops};
    return d;
  } else if constexpr (std::is_same_v<T, std::span<const std::uint8_t>>) {
    // Borrows in the same way as the string_view branch, but has kind Bytes, so read_value applies
    // no UTF-8 check.
    static const TextOps ops{
        [](const void* p) { return *static_cast<const std::span<const std::uint8_t>*>(p); },
        [](void* p, std::span<const std::uint8_t> b) { *static_cast<std::span<const std::uint8_t>*>(p) = b; }};
    static const TypeDesc d{.kind = Kind::Bytes, .text = &ops};
    return d;
  } else if constexpr (IsOptional<T>::value) {
    using V = typename T::value_type;
    // value returns the address of the contained object, or null when there is none. emplace
    // discards any old content and returns a fresh default element for the reader to fill.
    static const OptionOps ops{[](const void* p) -> const void* {
                                 auto* o = static_cast<const T*>(p);
                                 return o->has_value() ? &**o : nullptr;
                               },
                               [](void* p) -> void* { return &static_cast<T*>(p)->emplace(); },
                               [](void* p) { static_cast<T*>(p)->reset(); }};
    static const TypeDesc d{.kind = Kind::Option, .element = &desc_of<V>(), .option = &ops};
    return d;
  } else if constexpr (IsArray<T>::value) {
    using V = typename T::value_type;
    // The size comes from the type, so the value pointer is ignored and resize does nothing.
    static const SequenceOps ops{
        [](const void*) -> std::size_t { return std::tuple_size_v<T>; },
        [](const void* p, std::size_t i) -> const void* { return &(*static_cast<const T*>(p))[i]; },
        [](void* p, std::size_t i) -> void* { return &(*static_cast<T*>(p))[i]; }, [](void*, std::size_t) {}};
    // For this kind count is the exact length.
    static const TypeDesc d{
        .kind = Kind::Array, .element = &desc_of<V>(), .count = std::tuple_size_v<T>, .sequence = &ops};
    return d;
  } else if constexpr (IsBoundedVec<T>::value) {
    using V = std::remove_cvref_t<decltype(std::declval<T&>()[0])>;
    // Indexing needs i below the current size, so a reader calls resize before it asks for element
    // addresses.
    static const SequenceOps ops{
        [](const void* p) -> std::size_t { return static_cast<const T*>(p)->size(); },
        [](const void* p, std::size_t i) -> const void* { return &(*static_cast<const T*>(p))[i]; },
        [](void* p, std::size_t i) -> void* { return &(*static_cast<T*>(p))[i]; },
        [](void* p, std::size_t n) { static_cast<T*>(p)->resize(n); }};
    // For this kind count is the capacity, an upper limit; the current length comes from the size
    // op.
    static const TypeDesc d{.kind = Kind::BoundedSeq, .element = &desc_of<V>(), .count = T::capacity, .sequence = &ops};
    return d;
  } else if constexpr (IsBoundedString<T>::value) {
    // With an empty name debug_text prints just the quoted text; a named one is wrapped as
    // Name("...").
    return bounded_text_desc<T, T::capacity>("");
  } else if constexpr (IsPair<T>::value) {
    // A pair is described as two fields in order, so it is encoded as first and then second with
    // no count. debug_text leaves the names out and prints (1, true).
    static const FieldDesc f[] = {{"0", &desc_of<typename T::first_type>(),
                                   [](const void* o) -> const void* { return &static_cast<const T*>(o)->first; },
                                   [](void* o) -> void* { return &static_cast<T*>(o)->first; }},
                                  {"1", &desc_of<typename T::second_type>(),
                                   [](const void* o) -> const void* { return &static_cast<const T*>(o)->second; },
                                   [](void* o) -> void* { return &static_cast<T*>(o)->second; }}};
    static const TypeDesc d{.kind = Kind::Tuple, .fields = f};
    return d;
  } else {
    // The null pointer serves only to select the overload by type and is not read. A type with no
    // branch above compiles only if a matching describe can be found, for instance through
    // argument-dependent lookup in the type's own namespace.
    return describe(static_cast<const T*>(nullptr));
  }
}

// The description keeps a view of fields, so the array needs static storage, as it has in the
// macros below. make may be null for descriptions of variant content, which exists only inside its
// enum.
inline TypeDesc struct_desc(std::string_view name, std::span<const FieldDesc> fields, ErasedValue (*make)()) {
  return TypeDesc{.kind = Kind::Struct, .name = name, .fields = fields, .make = make};
}

// A plain enum: the value is stored in one byte and every variant is a unit variant.
template <std::size_t N>
std::array<VariantDesc, N> unit_variants(const std::string_view (&names)[N]) {
  std::array<VariantDesc, N> out{};
  // The position in names becomes the variant index that goes on the wire, so inserting or
  // reordering names changes the encoding.
  for (std::size_t i = 0; i < N; ++i) out[i] = VariantDesc{names[i], VariantShape::Unit, nullptr};
  return out;
}

// The stored number is used directly as the index into variants, so the enumerators must run from
// 0 without gaps, in the order of the names. With names "Off" and "On", value 1 is "On"; value 5
// has no entry, so put_value refuses it and debug_text prints the number.
template <class E>
TypeDesc plain_enum_desc(std::string_view name, std::span<const VariantDesc> variants) {
  // The index op reads a single byte, which is correct only for a one-byte enum.
  static_assert(std::is_enum_v<E> && sizeof(E) == 1);
  static const EnumOps ops{[](const void* p) -> std::uint32_t { return *static_cast<const std::uint8_t*>(p); },
                           [](const void*) -> const void* { return nullptr; },
                           [](void* p, std::uint32_t i) -> void* {
                             *static_cast<E*>(p) = static_cast<E>(i);
                             // There is no content to fill; read_value returns for a unit variant
                             // before using this pointer.
                             return nullptr;
                           }};
  return TypeDesc{.kind = Kind::Enum, .name = name, .variants = variants, .enumeration = &ops, .make = &make_erased<E>};
}

// Replaces the current alternative with a value-initialised one. Selecting by position works even
// if two alternatives have the same type.
template <class W, std::size_t I>
void* emplace_at(W& w) {
  return &w.v.template emplace<I>();
}

// Turns a run-time index into a compile-time one through a table with one function per
// alternative: index 2 calls emplace_at<W, 2>. The index is not checked here and must be below the
// number of alternatives.
template <class W, std::size_t... I>
void* emplace_index(W& w, std::uint32_t index, std::index_sequence<I...>) {
  using Fn = void* (*)(W&);
  static constexpr Fn table[] = {&emplace_at<W, I>...};
  return table[index](w);
}

// An enum with content: W holds `v`, a std::variant of one struct per variant.
template <class W, std::size_t N>
TypeDesc variant_enum_desc(std::string_view name, const VariantDesc (&variants)[N]) {
  using V = decltype(W::v);
  // Only the number is checked. The order matters too: variants[i] has to describe alternative i,
  // because its accessors cast the content pointer to that alternative's type.
  static_assert(std::variant_size_v<V> == N, "one description per variant");
  // A variant left valueless by an exception has index npos, which the cast turns into 0xFFFFFFFF.
  // put_value and debug_text compare the index with the variant count before they ask for content,
  // so std::visit is not reached in that state.
  static const EnumOps ops{
      [](const void* p) -> std::uint32_t { return static_cast<std::uint32_t>(static_cast<const W*>(p)->v.index()); },
      [](const void* p) -> const void* {
        return std::visit([](const auto& alt) -> const void* { return &alt; }, static_cast<const W*>(p)->v);
      },
      [](void* p, std::uint32_t i) -> void* {
        // The returned address is that of the new alternative, into which read_value then decodes
        // the content.
        return emplace_index(*static_cast<W*>(p), i, std::make_index_sequence<N>{});
      }};
  return TypeDesc{.kind = Kind::Enum, .name = name, .variants = variants, .enumeration = &ops, .make = &make_erased<W>};
}

}  // namespace korrin::wire::detail

// One field of struct T, named as the member.
#define KW_FIELD_NAMED(T, member, wire_name)                                            \
  ::korrin::wire::FieldDesc {                                                           \
    wire_name, &::korrin::wire::detail::desc_of<decltype(T::member)>(),                 \
        [](const void* o) -> const void* { return &static_cast<const T*>(o)->member; }, \
        [](void* o) -> void* { return &static_cast<T*>(o)->member; }                    \
  }
// The name is the member's spelling, so renaming a member changes what debug_text prints but not
// the encoded bytes, which depend on field order alone.
#define KW_FIELD(T, member) KW_FIELD_NAMED(T, member, #member)

// A described struct with fields.
#define KW_STRUCT(T, ...)                                                                         \
  const ::korrin::wire::TypeDesc& describe(const T*) {                                            \
    static const ::korrin::wire::FieldDesc fields[] = {__VA_ARGS__};                              \
    static const ::korrin::wire::TypeDesc d =                                                     \
        ::korrin::wire::detail::struct_desc(#T, fields, &::korrin::wire::detail::make_erased<T>); \
    return d;                                                                                     \
  }
// A struct declared with an empty member list (renders {}).
#define KW_EMPTY_STRUCT(T)                                                                    \
  const ::korrin::wire::TypeDesc& describe(const T*) {                                        \
    static const ::korrin::wire::TypeDesc d =                                                 \
        ::korrin::wire::detail::struct_desc(#T, {}, &::korrin::wire::detail::make_erased<T>); \
    return d;                                                                                 \
  }
// A struct declared without a member list (renders null).
#define KW_UNIT_STRUCT(T)                                                                            \
  const ::korrin::wire::TypeDesc& describe(const T*) {                                               \
    static const ::korrin::wire::TypeDesc d = [] {                                                   \
      auto t = ::korrin::wire::detail::struct_desc(#T, {}, &::korrin::wire::detail::make_erased<T>); \
      t.unit_struct = true;                                                                          \
      return t;                                                                                      \
    }();                                                                                             \
    return d;                                                                                        \
  }

// The null content is allowed because code that walks an enum looks at the shape first.
#define KW_UNIT(name) \
  ::korrin::wire::VariantDesc { name, ::korrin::wire::VariantShape::Unit, nullptr }

// Content of a struct variant Alt of enum E: a local description named after the variant.
#define KW_ALT(var, Alt, ...)                                            \
  static const ::korrin::wire::FieldDesc var##_fields[] = {__VA_ARGS__}; \
  static const ::korrin::wire::TypeDesc var = ::korrin::wire::detail::struct_desc(#Alt, var##_fields, nullptr)
// Takes the address of the static that KW_ALT defines, so KW_ALT must come earlier in the same
// scope. debug_text prints the name given here, not that of the content description.
#define KW_STRUCT_VARIANT(name, var) \
  ::korrin::wire::VariantDesc { name, ::korrin::wire::VariantShape::Struct, &var }

// Content of a variant carrying one value: the alternative struct's `value` member.
#define KW_NEWTYPE_ALT(var, AltType)                                                             \
  static const ::korrin::wire::FieldDesc var##_fields[] = {KW_FIELD_NAMED(AltType, value, "0")}; \
  static const ::korrin::wire::TypeDesc var = ::korrin::wire::detail::struct_desc("", var##_fields, nullptr)
// The content is a struct with one field, which adds no bytes: the variant index is followed
// directly by the value. debug_text looks through the wrapper and prints Name(value).
#define KW_NEWTYPE_VARIANT(name, var) \
  ::korrin::wire::VariantDesc { name, ::korrin::wire::VariantShape::Newtype, &var }

// List the names in enumerator order, starting with the one for 0. The arrays are static because
// the description only views them. This expands to a non-inline function, so use it once per enum,
// in a single .cpp file.
#define KW_PLAIN_ENUM(E, ...)                                                                           \
  const ::korrin::wire::TypeDesc& describe(const E*) {                                                  \
    static constexpr std::string_view names[] = {__VA_ARGS__};                                          \
    static const auto variants = ::korrin::wire::detail::unit_variants(names);                          \
    static const ::korrin::wire::TypeDesc d = ::korrin::wire::detail::plain_enum_desc<E>(#E, variants); \
    return d;                                                                                           \
  }
