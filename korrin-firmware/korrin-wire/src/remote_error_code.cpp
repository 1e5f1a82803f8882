#include "scrivanta/korrin_wire/remote_error_code.hpp"

#include <fmt/format.h>

#include "scrivanta/korrin_wire/wire_io.hpp"

namespace korrin::wire {

RemoteErrorCode RemoteErrorCode::from_code(std::uint16_t code) {
  switch (code) {
    case 1: return {Kind::UnknownEndpoint, 0};
    case 2: return {Kind::MalformedRequest, 0};
    case 3: return {Kind::Refused, 0};
    case 4: return {Kind::Busy, 0};
    default: return {Kind::Other, code};
  }
}

RemoteErrorCode RemoteErrorCode::decode(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return {Kind::Other, 0};
  auto body = payload.first(payload.size() - 1);
  if (crc8(body) != payload.back()) return {Kind::Other, 0};
  // The varint must lie wholly before the CRC byte; whatever follows it is ignored.
  WireReader r(body);
  auto code = r.varint_u16();
  if (!code) return {Kind::Other, 0};
  return from_code(*code);
}

std::uint16_t RemoteErrorCode::code() const {
  switch (kind) {
    case Kind::UnknownEndpoint: return 1;
    case Kind::MalformedRequest: return 2;
    case Kind::Refused: return 3;
    case Kind::Busy: return 4;
    case Kind::Other: return other;
  }
  return other;
}

std::string RemoteErrorCode::debug() const {
  switch (kind) {
    case Kind::UnknownEndpoint: return "UnknownEndpoint";
    case Kind::MalformedRequest: return "MalformedRequest";
    case Kind::Refused: return "Refused";
    case Kind::Busy: return "Busy";
    case Kind::Other: return fmt::format("Other({})", other);
  }
  return {};
}

}  // namespace korrin::wire
