#pragma once

// Byte forms of keymap pieces that more than one operation writes: a key id inside a request
// being encoded, and the device binding entries the keymap digest runs over.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "scrivanta/korrin_wire/shared_types.hpp"
#include "scrivanta/korrin_wire/wire_error.hpp"
#include "scrivanta/korrin_wire/wire_io.hpp"

namespace scrivanta::korrin_driver {

// One bound key of one layer, as the keyboard holds it.
struct DeviceBindingEntry {
  std::uint8_t layer = 0;
  korrin::wire::KeyId key{};
  korrin::wire::Binding binding{};
  bool operator==(const DeviceBindingEntry&) const = default;
};

// Appends the key id (variant byte, then its fields) to `writer`, which keeps the running CRC;
// SerializeBufferFull when the buffer ends first.
std::expected<void, korrin::wire::WireError> encode_key_id(korrin::wire::WireWriter& writer,
                                                           const korrin::wire::KeyId& key);

// For every entry whose binding is not None, in order: layer, key id and binding in the compact
// form, i.e. the body of its KeymapSet request without the CRC byte.
std::vector<std::vector<std::uint8_t>> encode_binding_entries(std::span<const DeviceBindingEntry> entries);

}  // namespace scrivanta::korrin_driver
