#pragma once

// The error kinds shared by the frame codec and the payload codec.

#include <cstdint>
#include <string_view>

namespace korrin::wire {

// Numbered as the firmware numbers them, so a code printed on either side means the same.
enum class WireError : std::uint8_t {
  WontImplement = 0,
  NotYetImplemented = 1,
  SerializeBufferFull = 2,
  SerializeSeqLengthUnknown = 3,
  DeserializeUnexpectedEnd = 4,
  DeserializeBadVarint = 5,
  DeserializeBadBool = 6,
  DeserializeBadChar = 7,
  DeserializeBadUtf8 = 8,
  DeserializeBadOption = 9,
  DeserializeBadEnum = 10,
  DeserializeBadEncoding = 11,
  DeserializeBadCrc = 12,
  SerializeCustom = 13,
  DeserializeCustom = 14,
  CollectStrError = 15,
};

// The kind's name, as diagnostics print it ("frame did not parse: DeserializeBadCrc").
std::string_view name(WireError error);
// The kind's display text ("The serialize buffer is full").
std::string_view message(WireError error);

}  // namespace korrin::wire
