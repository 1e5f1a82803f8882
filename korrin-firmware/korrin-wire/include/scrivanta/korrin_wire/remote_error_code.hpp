#pragma once

// The code an Error frame carries: why the device did not carry out a request.

#include <cstdint>
#include <span>
#include <string>

namespace korrin::wire {

struct RemoteErrorCode {
  enum class Kind : std::uint8_t { UnknownEndpoint, MalformedRequest, Refused, Busy, Other };
  Kind kind = Kind::Other;
  std::uint16_t other = 0;  // the code, for Other

  static RemoteErrorCode from_code(std::uint16_t code);
  // Decodes an Error frame's whole payload (a u16 varint and its inner CRC). Never fails: an
  // empty, cut or corrupted payload reads as Other(0).
  static RemoteErrorCode decode(std::span<const std::uint8_t> payload);
  std::uint16_t code() const;
  // "UnknownEndpoint", ..., "Other(7)".
  std::string debug() const;

  bool operator==(const RemoteErrorCode&) const = default;
};

}  // namespace korrin::wire
