/*
 * Encodes and decodes values by walking their TypeDesc, with no code per message type. put_value
 * and read_value recurse over the same description and must stay mirror images, since the bytes
 * carry no field names or type tags. encode_described adds the writer's CRC after the value;
 * decode_described reads the value and then checks the CRC, while read_described leaves that check
 * out.
 */
#include "scrivanta/korrin_wire/codec.hpp"

#include <cstring>

#include "scrivanta/korrin_wire/wire_io.hpp"
#include "scrivanta/protocol/utf8.hpp"

namespace korrin::wire {

namespace {

// The description's nesting is fixed by the type declarations (no type contains itself), so the
// recursion below is bounded by the deepest message, not by the input.
bool put_value(WireWriter& w, const TypeDesc& t, const void* p) {
  switch (t.kind) {
    case Kind::Unit: return true;
    case Kind::Bool: return w.put(*static_cast<const bool*>(p) ? 1 : 0);
    case Kind::U8: return w.put(*static_cast<const std::uint8_t*>(p));
    case Kind::I8: return w.put(static_cast<std::uint8_t>(*static_cast<const std::int8_t*>(p)));
    case Kind::U16: return w.put_varint(*static_cast<const std::uint16_t*>(p));
    case Kind::I16: return w.put_zigzag(*static_cast<const std::int16_t*>(p), 16);
    case Kind::U32: return w.put_varint(*static_cast<const std::uint32_t*>(p));
    case Kind::I32: return w.put_zigzag(*static_cast<const std::int32_t*>(p), 32);
    case Kind::U64: return w.put_varint(*static_cast<const std::uint64_t*>(p));
    case Kind::Option: {
      // A null pointer from the ops means the option is empty. The tag byte is 0 for empty, or 1
      // followed by the element.
      const void* v = t.option->value(p);
      if (!v) return w.put(0);
      return w.put(1) && put_value(w, *t.element, v);
    }
    case Kind::Array: {
      // The length is not written, because both sides take it from t.count.
      for (std::size_t i = 0; i < t.count; ++i) {
        if (!put_value(w, *t.element, t.sequence->at(p, i))) return false;
      }
      return true;
    }
    case Kind::BoundedSeq: {
      std::size_t n = t.sequence->size(p);
      if (!w.put_varint(n)) return false;
      for (std::size_t i = 0; i < n; ++i) {
        if (!put_value(w, *t.element, t.sequence->at(p, i))) return false;
      }
      return true;
    }
    case Kind::Text:
    case Kind::BoundedText:
    case Kind::Bytes: {
      auto bytes = t.text->get(p);
      return w.put_varint(bytes.size()) && w.put_bytes(bytes);
    }
    case Kind::Tuple:
    case Kind::Struct: {
      // Fields follow each other in description order with nothing between them, so reordering a
      // description changes the wire format.
      for (const auto& f : t.fields) {
        if (!put_value(w, *f.type, f.get(p))) return false;
      }
      return true;
    }
    case Kind::Enum: {
      std::uint32_t index = t.enumeration->index(p);
      if (index >= t.variants.size()) {
        // A plain enum holding a number outside its variants; it has no encoding.
        w.set_invalid();
        return false;
      }
      if (!w.put_varint(index)) return false;
      const VariantDesc& v = t.variants[index];
      // Must come before the dereference below: unit variants may have a null content description.
      if (v.shape == VariantShape::Unit) return true;
      return put_value(w, *v.content, t.enumeration->content(p));
    }
  }
  return false;
}

// Fills an object that already exists. On an error the parts read so far remain changed, so the
// caller should not use the value after a failure.
std::expected<void, WireError> read_value(WireReader& r, const TypeDesc& t, void* p) {
  auto fail = [](WireError e) -> std::expected<void, WireError> { return std::unexpected(e); };
  switch (t.kind) {
    case Kind::Unit: return {};
    case Kind::Bool: {
      auto b = r.byte();
      if (!b) return fail(b.error());
      // Accepts just 0 and 1, the two bytes that put_value writes.
      if (*b > 1) return fail(WireError::DeserializeBadBool);
      *static_cast<bool*>(p) = *b == 1;
      return {};
    }
    case Kind::U8:
    case Kind::I8: {
      auto b = r.byte();
      if (!b) return fail(b.error());
      // Copies the bit pattern, which serves both kinds: byte FF becomes 255 as U8 and -1 as I8.
      std::memcpy(p, &*b, 1);
      return {};
    }
    case Kind::U16: {
      auto v = r.varint_u16();
      if (!v) return fail(v.error());
      *static_cast<std::uint16_t*>(p) = *v;
      return {};
    }
    case Kind::I16: {
      auto v = r.zigzag_i16();
      if (!v) return fail(v.error());
      *static_cast<std::int16_t*>(p) = *v;
      return {};
    }
    case Kind::U32: {
      auto v = r.varint_u32();
      if (!v) return fail(v.error());
      *static_cast<std::uint32_t*>(p) = *v;
      return {};
    }
    case Kind::I32: {
      auto v = r.zigzag_i32();
      if (!v) return fail(v.error());
      *static_cast<std::int32_t*>(p) = *v;
      return {};
    }
    case Kind::U64: {
      auto v = r.varint_u64();
      if (!v) return fail(v.error());
      *static_cast<std::uint64_t*>(p) = *v;
      return {};
    }
    case Kind::Option: {
      auto tag = r.byte();
      if (!tag) return fail(tag.error());
      if (*tag == 0) {
        t.option->reset(p);
        return {};
      }
      if (*tag != 1) return fail(WireError::DeserializeBadOption);
      // The option is engaged before its element is read, so a failure in the element leaves it
      // holding a partly read value.
      return read_value(r, *t.element, t.option->emplace(p));
    }
    case Kind::Array: {
      for (std::size_t i = 0; i < t.count; ++i) {
        if (auto e = read_value(r, *t.element, t.sequence->at_mut(p, i)); !e) return e;
      }
      return {};
    }
    case Kind::BoundedSeq: {
      auto n = r.varint_u64();
      if (!n) return fail(n.error());
      // Here t.count is the capacity. Checking the 64-bit count first keeps the cast and the
      // resize below within it: with a capacity of 4, a count of 5 is refused before any element
      // is read.
      if (*n > t.count) return fail(WireError::DeserializeCustom);
      // Elements are read in place through at_mut, so they have to exist first.
      t.sequence->resize(p, static_cast<std::size_t>(*n));
      for (std::size_t i = 0; i < *n; ++i) {
        if (auto e = read_value(r, *t.element, t.sequence->at_mut(p, i)); !e) return e;
      }
      return {};
    }
    case Kind::Text:
    case Kind::BoundedText:
    case Kind::Bytes: {
      auto n = r.varint_u64();
      if (!n) return fail(n.error());
      auto bytes = r.bytes(*n);
      if (!bytes) return fail(bytes.error());
      // A result that tests true means the bytes are not valid UTF-8. Bytes fields skip this
      // check.
      if (t.kind != Kind::Bytes && scrivanta::protocol::validate_utf8(*bytes)) {
        return fail(WireError::DeserializeBadUtf8);
      }
      // The limit is in bytes, not characters: "é" uses two. It has to be tested before set, which
      // does not check the length in the ops of describe_support.hpp.
      if (t.kind == Kind::BoundedText && bytes->size() > t.count) return fail(WireError::DeserializeCustom);
      // For string_view and byte span members, set stores the view without copying, so the decoded
      // value refers to the reader's input and must not outlive it.
      t.text->set(p, *bytes);
      return {};
    }
    case Kind::Tuple:
    case Kind::Struct: {
      for (const auto& f : t.fields) {
        if (auto e = read_value(r, *f.type, f.get_mut(p)); !e) return e;
      }
      return {};
    }
    case Kind::Enum: {
      auto index = r.varint_u32();
      if (!index) return fail(index.error());
      // Has to precede emplace, which for variant enums uses the index to look up a function table
      // without a bounds check.
      if (*index >= t.variants.size()) return fail(WireError::DeserializeCustom);
      void* content = t.enumeration->emplace(p, *index);
      const VariantDesc& v = t.variants[*index];
      if (v.shape == VariantShape::Unit) return {};
      return read_value(r, *v.content, content);
    }
  }
  return fail(WireError::DeserializeCustom);
}

}  // namespace

std::expected<void, WireError> read_described(WireReader& reader, const TypeDesc& type, void* value) {
  return read_value(reader, type, value);
}

std::expected<std::span<std::uint8_t>, WireError> encode_described(const TypeDesc& type, const void* value,
                                                                   std::span<std::uint8_t> out) {
  WireWriter w(out);
  if (!put_value(w, type, value)) {
    // Both failures come back from put_value as false; the writer's invalid flag tells a value
    // without an encoding from a full buffer.
    return std::unexpected(w.invalid() ? WireError::SerializeCustom : WireError::SerializeBufferFull);
  }
  // Taken before the put, so that it covers the value's bytes and not itself.
  std::uint8_t crc = w.crc();
  if (!w.put(crc)) return std::unexpected(WireError::SerializeBufferFull);
  return w.written();
}

std::expected<void, WireError> decode_described(const TypeDesc& type, void* value,
                                                std::span<const std::uint8_t> payload) {
  WireReader r(payload);
  // The value is filled in before the CRC is checked, so a mismatch is reported with value already
  // overwritten.
  if (auto e = read_value(r, type, value); !e) return e;
  return r.check_crc();
}

}  // namespace korrin::wire
