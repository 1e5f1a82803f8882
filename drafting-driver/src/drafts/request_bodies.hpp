#pragma once
// Request bodies of the drafts procs, encoded in the request exchange's fixed buffer so that a
// body too large for it fails before anything is sent, and the decoding of their answers.

#include <cstdint>
#include <expected>
#include <span>
#include <utility>

#include "scrivanta/device_driver/operation_error.hpp"
#include "scrivanta/drafting_driver/payloads.hpp"
#include "scrivanta/drafting_driver/proc_request.hpp"

namespace scrivanta::drafting_driver::drafts_bodies {

// The body `encode` writes (without the CRC byte, which the exchange adds again), or "proc {proc}
// encode: The serialize buffer is full" when body and CRC byte do not fit the 512-byte buffer.
inline std::expected<Bytes, dd::OperationError> encode(std::uint16_t proc, const BodyEncoder& encode) {
  auto payload = encode_payload(encode);
  if (!payload) {
    return std::unexpected(dd::message_error("proc " + std::to_string(proc) +
                                             " encode: " + std::string(read_error_text(payload.error()))));
  }
  payload->pop_back();
  return std::move(*payload);
}

// The answer body read by `reader`, or "proc {proc} decode: {text}".
template <class R>
std::expected<R, dd::OperationError> decode(std::uint16_t proc, std::span<const std::uint8_t> body,
                                            ReadResult<R> (*reader)(std::span<const std::uint8_t>)) {
  auto record = reader(body);
  if (!record) return std::unexpected(decode_error(proc, record.error()));
  return std::move(*record);
}

}  // namespace scrivanta::drafting_driver::drafts_bodies
