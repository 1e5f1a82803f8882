/*
 * Turns a typed wire value into JSON by walking its type descriptor, and supplies the phrases and
 * variant lookups that JSON error messages need. to_json passes an untyped pointer to render,
 * which uses the accessors held in the descriptor to reach each element, field or enum payload,
 * and calls itself on what it finds. The first part without a JSON form stops the walk, and its
 * error is handed up unchanged. In the other direction, variant_index and
 * read_keyboard_matrix_response turn a variant name or number back into a table position, which
 * ties both directions to the order of the variant tables.
 */
#include "scrivanta/korrin_wire/json_response.hpp"

#include <vector>

#include "scrivanta/protocol/json/messages.hpp"
#include "scrivanta/protocol/utf8.hpp"

namespace korrin::wire {

namespace json = scrivanta::protocol::json;
namespace m = json::messages;

namespace {

using Result = std::expected<json::Value, json::Error>;

json::Error no_form(std::string message) { return json::Error(std::move(message)); }

// A true result from validate_utf8 means a problem was found, so the copy below it runs only for
// valid text. The JSON value gets its own std::string and does not point into the message.
Result text_value(std::span<const std::uint8_t> bytes) {
  if (scrivanta::protocol::validate_utf8(bytes)) return std::unexpected(no_form("text is not valid UTF-8"));
  return json::Value(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Declared early because render_fields and render call each other.
Result render(const TypeDesc& t, const void* p);

Result render_fields(std::span<const FieldDesc> fields, const void* p) {
  json::Members members;
  members.reserve(fields.size());
  for (const auto& f : fields) {
    auto v = render(*f.type, f.get(p));
    // A failing field discards the members gathered so far; a partial object is never returned.
    if (!v) return v;
    members.push_back(json::Member{std::string(f.name), std::move(*v)});
  }
  return json::Value(json::Object::from_members(std::move(members)));
}

// The nesting follows the type declarations, which are fixed and shallow (no type contains
// itself), so the recursion is bounded by the deepest message, not by any input.
Result render(const TypeDesc& t, const void* p) {
  switch (t.kind) {
    case Kind::Unit: return json::Value();
    case Kind::Bool: return json::Value(*static_cast<const bool*>(p));
    case Kind::U8: return json::Value(*static_cast<const std::uint8_t*>(p));
    case Kind::I8: return json::Value(*static_cast<const std::int8_t*>(p));
    case Kind::U16: return json::Value(*static_cast<const std::uint16_t*>(p));
    case Kind::I16: return json::Value(*static_cast<const std::int16_t*>(p));
    case Kind::U32: return json::Value(*static_cast<const std::uint32_t*>(p));
    case Kind::I32: return json::Value(*static_cast<const std::int32_t*>(p));
    case Kind::U64: return json::Value(*static_cast<const std::uint64_t*>(p));
    // An absent option becomes null and a present one renders as its bare element. An option
    // around a unit is therefore null in both cases.
    case Kind::Option: {
      const void* v = t.option->value(p);
      if (!v) return json::Value();
      return render(*t.element, v);
    }
    case Kind::Array:
    case Kind::BoundedSeq: {
      // The length comes from the value, not from t.count, so a bounded sequence with room for 8
      // that holds 3 items yields 3.
      std::size_t n = t.sequence->size(p);
      json::Array items;
      items.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        auto v = render(*t.element, t.sequence->at(p, i));
        if (!v) return v;
        items.push_back(std::move(*v));
      }
      return json::Value(std::move(items));
    }
    // Tuple members are told apart by position alone; their descriptor names do not reach the
    // JSON.
    case Kind::Tuple: {
      json::Array items;
      items.reserve(t.fields.size());
      for (const auto& f : t.fields) {
        auto v = render(*f.type, f.get(p));
        if (!v) return v;
        items.push_back(std::move(*v));
      }
      return json::Value(std::move(items));
    }
    case Kind::Text:
    case Kind::BoundedText: return text_value(t.text->get(p));
    // Bytes become an array of numbers, so they need no UTF-8 check: 0x01 0xFF renders as [1,255].
    case Kind::Bytes: {
      auto bytes = t.text->get(p);
      json::Array items;
      items.reserve(bytes.size());
      for (std::uint8_t b : bytes) items.emplace_back(b);
      return json::Value(std::move(items));
    }
    case Kind::Struct:
      // A unit struct is null, while a struct that merely lists no fields goes through
      // render_fields and becomes an empty object.
      if (t.unit_struct) return json::Value();
      return render_fields(t.fields, p);
    case Kind::Enum: {
      std::uint32_t index = t.enumeration->index(p);
      // The index comes from the value, so it is checked before it is used as a subscript into the
      // table.
      if (index >= t.variants.size()) {
        return std::unexpected(
            no_form("variant index " + std::to_string(index) + " of " + std::string(t.name) + " has no name"));
      }
      const VariantDesc& v = t.variants[index];
      const void* content = t.enumeration->content(p);
      // Unit variants return at once as a bare name. The other two shapes fill inner and share the
      // wrapping below: a newtype gives {"Known": value}, a struct variant gives {"Ping":
      // {"stamp": value}}.
      Result inner;
      switch (v.shape) {
        case VariantShape::Unit: return json::Value(v.name);
        case VariantShape::Newtype:
          inner = render(*v.content->fields[0].type, v.content->fields[0].get(content));
          break;
        case VariantShape::Struct: inner = render_fields(v.content->fields, content); break;
      }
      if (!inner) return inner;
      json::Members one;
      one.push_back(json::Member{std::string(v.name), std::move(*inner)});
      return json::Value(json::Object::from_members(std::move(one)));
    }
  }
  // Reached only when t.kind matches no case above, since each case returns.
  return std::unexpected(no_form("type has no JSON form"));
}

std::vector<std::string_view> variant_names(const TypeDesc& t) {
  std::vector<std::string_view> names;
  names.reserve(t.variants.size());
  for (const auto& v : t.variants) names.push_back(v.name);
  return names;
}

}  // namespace

// The pointer must address an object of exactly the described type, because render casts it
// without any check.
std::expected<json::Value, json::Error> to_json(const TypeDesc& type, const void* value) { return render(type, value); }

// Array, tuple and bounded text phrases include their number, such as "an array of length 4"; a
// bounded sequence does not state its limit.
std::string expected_phrase(const TypeDesc& t) {
  switch (t.kind) {
    case Kind::Unit: return "unit";
    case Kind::Bool: return "a boolean";
    case Kind::U8: return "u8";
    case Kind::I8: return "i8";
    case Kind::U16: return "u16";
    case Kind::I16: return "i16";
    case Kind::U32: return "u32";
    case Kind::I32: return "i32";
    case Kind::U64: return "u64";
    case Kind::Option: return "option";
    case Kind::Array: return "an array of length " + std::to_string(t.count);
    case Kind::Tuple: return "a tuple of size " + std::to_string(t.fields.size());
    case Kind::Text: return "a borrowed string";
    case Kind::BoundedText: return "a string no more than " + std::to_string(t.count) + " bytes long";
    case Kind::Bytes: return "a borrowed byte array";
    case Kind::BoundedSeq: return "a sequence";
    case Kind::Struct: return t.unit_struct ? "unit struct " + std::string(t.name) : "struct " + std::string(t.name);
    case Kind::Enum: return "enum " + std::string(t.name);
  }
  return "a value";
}

std::string variant_phrase(const TypeDesc& enumeration, std::uint32_t index) {
  // An index outside the table falls back to the generic phrase instead of failing, so a message
  // can still be built.
  if (index >= enumeration.variants.size()) return std::string(kVariantIdentifierPhrase);
  const VariantDesc& v = enumeration.variants[index];
  switch (v.shape) {
    case VariantShape::Unit: return "unit variant";
    case VariantShape::Newtype: return "newtype variant";
    case VariantShape::Struct: return "struct variant " + std::string(enumeration.name) + "::" + std::string(v.name);
  }
  return std::string(kVariantIdentifierPhrase);
}

std::expected<std::uint32_t, json::Error> variant_index(const TypeDesc& enumeration, std::string_view name) {
  std::uint32_t index = 0;
  if (enumeration.variant(name, &index)) return index;
  // The list of accepted names is needed only for the error, so it is built after the lookup has
  // failed.
  auto names = variant_names(enumeration);
  return std::unexpected(m::unknown_variant(name, names));
}

std::expected<std::uint32_t, json::Error> timer_primary_command_index(std::string_view name) {
  return variant_index(describe_type<TimerPrimaryCommand>(), name);
}

std::expected<KeyboardMatrixResponse, json::Error> read_keyboard_matrix_response(const VariantKey& variant,
                                                                                 json::Source& content) {
  const TypeDesc& t = describe_type<KeyboardMatrixResponse>();
  std::uint32_t index = 0;
  if (const auto* name = std::get_if<std::string_view>(&variant)) {
    auto i = variant_index(t, *name);
    if (!i) return std::unexpected(i.error());
    index = *i;
  } else {
    std::uint64_t i = std::get<std::uint64_t>(variant);
    // Compared at 64 bits before narrowing. With two variants, 0 and 1 pass and 2 is refused;
    // 4294967296 is refused too, where narrowing first would have turned it into 0.
    if (i >= t.variants.size()) {
      return std::unexpected(
          m::invalid_value(m::found_unsigned(i), "variant index 0 <= i < " + std::to_string(t.variants.size())));
    }
    index = static_cast<std::uint32_t>(i);
  }
  // The variant is settled before the content is read, so an unknown variant is reported first.
  // Neither variant has a payload, hence a unit.
  if (auto s = content.read_unit(); !s) return std::unexpected(s.error());
  // This cast needs the enumerators to be numbered in the order of the names in the variant table.
  return static_cast<KeyboardMatrixResponse>(index);
}

}  // namespace korrin::wire
