/*
 * Turns keys and key bindings into wire bytes: encode_key_id writes one key through the caller's
 * writer, and encode_binding_entries makes one KeymapSetRequest body per usable entry.
 */
#include "scrivanta/korrin_driver/key_encoding.hpp"

#include <array>

#include "scrivanta/korrin_wire/codec.hpp"
#include "scrivanta/korrin_wire/primary_messages.hpp"

namespace scrivanta::korrin_driver {

namespace kw = korrin::wire;

std::expected<void, kw::WireError> encode_key_id(kw::WireWriter& writer, const kw::KeyId& key) {
  std::array<std::uint8_t, 3> bytes{};
  std::size_t count = 1;
  // The variant's index is the tag byte, so the order of KeyId's alternatives is part of the wire
  // format. A matrix key at row 2, column 5 becomes the tag, 2, 5.
  bytes[0] = static_cast<std::uint8_t>(key.v.index());
  if (auto* matrix = std::get_if<kw::KeyId::Matrix>(&key.v)) {
    bytes[1] = matrix->row;
    bytes[2] = matrix->col;
    count = 3;
  } else if (auto* direction = std::get_if<kw::KeyId::JoystickDirection>(&key.v)) {
    bytes[1] = static_cast<std::uint8_t>(direction->value);
    count = 2;
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (!writer.put(bytes[i])) return std::unexpected(kw::WireError::SerializeBufferFull);
  }
  return {};
}

std::vector<std::vector<std::uint8_t>> encode_binding_entries(std::span<const DeviceBindingEntry> entries) {
  std::vector<std::vector<std::uint8_t>> out;
  std::array<std::uint8_t, kw::kPayloadBufferSize> buffer{};
  for (const DeviceBindingEntry& entry : entries) {
    // Skipped entries leave no gap, so positions in the result need not match positions in the
    // input.
    if (std::holds_alternative<kw::Binding::None>(entry.binding.v)) continue;
    auto encoded = kw::encode(kw::KeymapSetRequest{entry.layer, entry.key, entry.binding}, buffer);
    // A single entry is far below the request buffer; an entry that cannot be encoded has no
    // byte form and is left out.
    if (!encoded || encoded->empty()) continue;
    // The copy is needed because the next entry overwrites the same buffer.
    out.emplace_back(encoded->begin(), encoded->end() - 1);  // without the CRC byte
  }
  return out;
}

}  // namespace scrivanta::korrin_driver
