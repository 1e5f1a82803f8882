#pragma once

// Readers of one value as the next element of an enclosing struct or tuple whose length the caller
// fixed: the keymap answers and the driver's keymap read take one binding this way, the drum
// colour answer five colours, the bond answer its three slot records. `remaining` is the count of elements the
// enclosing value still expects; a read with none left takes no byte and gives no element, which callers report as a
// value outside its type (DeserializeCustom). Every byte read is folded into the reader's running
// CRC, nothing is allocated, and a failed read gives no partial value.

#include <cstddef>
#include <expected>
#include <optional>

#include "scrivanta/korrin_wire/primary_messages.hpp"
#include "scrivanta/korrin_wire/shared_types.hpp"
#include "scrivanta/korrin_wire/wire_error.hpp"
#include "scrivanta/korrin_wire/wire_io.hpp"

namespace korrin::wire {

// One `Binding`: the variant index (at most 5 LEB128 bytes), then its fields; a macro always
// reads its four steps, whatever its `len`. Fails with DeserializeUnexpectedEnd,
// DeserializeBadVarint, or DeserializeCustom for a variant index above 6 or a layer mode above 2.
std::expected<std::optional<Binding>, WireError> read_binding_element(WireReader& reader, std::size_t& remaining);

// One `HSV`: `h` as a LEB128 u16 of at most 3 bytes, then `s` and `v` as one byte each.
std::expected<std::optional<HSV>, WireError> read_hsv_element(WireReader& reader, std::size_t& remaining);

// One slot record of the bond answer: four bools around the six peer address bytes, 9 bytes in
// all. Fails with DeserializeUnexpectedEnd or DeserializeBadBool.
std::expected<std::optional<BleSlotBondStatus>, WireError> read_bond_status_element(WireReader& reader,
                                                                                    std::size_t& remaining);

// One optional 16-bit field of the diagnostics answer: tag 0 absent, tag 1 and a LEB128 u16 of at
// most 3 bytes. The outer optional is "an element was read"; the inner one is the field. Fails with
// DeserializeUnexpectedEnd, DeserializeBadOption (a tag above 1) or DeserializeBadVarint.
std::expected<std::optional<std::optional<std::uint16_t>>, WireError> read_optional_u16_element(WireReader& reader,
                                                                                                std::size_t& remaining);

}  // namespace korrin::wire
