#pragma once

// The JSON form of wire values, as the endpoint explorer shows a decoded answer: structs as
// objects named by their fields (members in byte order of their names), unit variants as their
// name, other variants as an object of one member named by the variant, absent optional values
// as null, fixed arrays, byte sequences and lists as arrays (bytes as numbers), integers with
// every digit. Driven by the type descriptions, so every described type has a form.
//
//   to_text(*to_json(MotionAck{...}))
//       == R"({"admission":{"Halted":{"halt_gen":7}},"position":"Unknown"})"
//
// Also here: the phrases that name a wire type in reading errors, and the two variant look-ups
// whose names are read back from JSON text.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "scrivanta/korrin_wire/primary_messages.hpp"
#include "scrivanta/korrin_wire/type_desc.hpp"
#include "scrivanta/protocol/json/error.hpp"
#include "scrivanta/protocol/json/source.hpp"
#include "scrivanta/protocol/json/value.hpp"

namespace korrin::wire {

// Fails only for a value that has no form: an enum holding an index outside its variants, or
// text that is not UTF-8.
std::expected<scrivanta::protocol::json::Value, scrivanta::protocol::json::Error> to_json(const TypeDesc& type,
                                                                                          const void* value);

template <class T>
std::expected<scrivanta::protocol::json::Value, scrivanta::protocol::json::Error> to_json(const T& value) {
  return to_json(describe_type<T>(), &value);
}

// The phrase naming a type in the "expected" part of a reading error: "struct KeymapSetRequest",
// "u8", "a boolean", "an array of length 6", "a string no more than 10 bytes long", ...
std::string expected_phrase(const TypeDesc& type);
// "struct variant BenchCommand::DriveSpeed" for a struct variant; the variant's own kind
// ("unit variant", "newtype variant") for the others.
std::string variant_phrase(const TypeDesc& enumeration, std::uint32_t index);
// Where a variant name or index is read.
inline constexpr std::string_view kVariantIdentifierPhrase = "variant identifier";

// The index of a variant given by name, compared byte for byte; another name fails with
// "unknown variant `x`, expected ..." listing the variants in index order.
std::expected<std::uint32_t, scrivanta::protocol::json::Error> variant_index(const TypeDesc& enumeration,
                                                                             std::string_view name);

// `Start` 0 ... `Rehome` 13.
std::expected<std::uint32_t, scrivanta::protocol::json::Error> timer_primary_command_index(std::string_view name);

// A variant identifier as a format hands it over: the variant's name or its index.
using VariantKey = std::variant<std::string_view, std::uint64_t>;

// Selects the KeyboardMatrixResponse variant (`Ok`/0 or `Err`/1), then reads its content, a unit
// value, from `content`; an error of that read is passed on unchanged.
std::expected<KeyboardMatrixResponse, scrivanta::protocol::json::Error> read_keyboard_matrix_response(
    const VariantKey& variant, scrivanta::protocol::json::Source& content);

}  // namespace korrin::wire
