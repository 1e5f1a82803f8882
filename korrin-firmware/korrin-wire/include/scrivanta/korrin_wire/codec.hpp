#pragma once

// The compact binary payload encoding: a message value followed by the inner CRC-8 of its bytes.
// Encoders write into the caller's buffer; decoders read in place and give the whole value or the
// first error. Both are driven by the type's description, so these templates are one-line
// forwarders.

#include <cstdint>
#include <expected>
#include <span>

#include "scrivanta/korrin_wire/type_desc.hpp"
#include "scrivanta/korrin_wire/wire_error.hpp"
#include "scrivanta/korrin_wire/wire_io.hpp"

namespace korrin::wire {

// The encoder sizes the command layer and the link use.
inline constexpr std::size_t kPayloadBufferSize = 512;

// Writes the value described by `type` and its CRC byte; returns the used prefix of `out`.
std::expected<std::span<std::uint8_t>, WireError> encode_described(const TypeDesc& type, const void* value,
                                                                   std::span<std::uint8_t> out);
// Reads a value of `type` into `value` (a default value of the type), then the CRC byte. On
// failure `value` may hold a partly decoded value, which callers discard.
std::expected<void, WireError> decode_described(const TypeDesc& type, void* value,
                                                std::span<const std::uint8_t> payload);

// Reads one value of `type` at the reader's position, folding every byte into its running CRC, and
// leaves the reader just after it; the caller checks the CRC byte and what follows. The failure
// kinds: DeserializeUnexpectedEnd, DeserializeBadVarint, DeserializeBadBool, DeserializeBadOption,
// DeserializeBadUtf8, and DeserializeCustom for a value outside its type (a variant index at or
// above the variant count, a list or text over its capacity).
std::expected<void, WireError> read_described(WireReader& reader, const TypeDesc& type, void* value);

template <class T>
std::expected<std::span<std::uint8_t>, WireError> encode(const T& value, std::span<std::uint8_t> out) {
  return encode_described(describe(&value), &value, out);
}

template <class T>
std::expected<T, WireError> decode(std::span<const std::uint8_t> payload) {
  T value{};
  if (auto r = decode_described(describe(&value), &value, payload); !r) return std::unexpected(r.error());
  return value;
}

}  // namespace korrin::wire
