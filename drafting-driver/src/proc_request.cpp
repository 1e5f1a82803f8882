/*
 * Turns one procedure call into a request payload and the answer back into a checked body. A
 * BodyEncoder writes the fields, encode_payload adds a CRC and copies the result out, and
 * proc_exchange sends it to the device node, checks the answer and returns the bytes. Encode,
 * request and decode failures each become an OperationError, so callers deal with one error type.
 */
#include "scrivanta/drafting_driver/proc_request.hpp"

#include <fmt/format.h>

#include "scrivanta/drafting_driver/drafts_errors.hpp"
#include "scrivanta/korrin_host_core/typed_errors.hpp"

namespace scrivanta::drafting_driver {

namespace host = korrin::host;
namespace wire = korrin::wire;

// The lambda owns the bytes, so the encoder does not depend on the caller's buffer; it stops at
// the first byte that does not fit.
BodyEncoder fixed_body(std::vector<std::uint8_t> bytes) {
  return [bytes = std::move(bytes)](BodyWriter& out) {
    for (std::uint8_t b : bytes) {
      if (!out.byte(b)) return false;
    }
    return true;
  };
}

BodyEncoder zero_byte_body() {
  return [](BodyWriter& out) { return out.byte(0); };
}

std::expected<Bytes, ReadError> encode_payload(const BodyEncoder& body) {
  std::array<std::uint8_t, kProcBufferSize> buffer{};
  BodyWriter writer(buffer);
  // An empty BodyEncoder is allowed and means a body without fields, leaving the CRC alone in the
  // payload.
  if (body && !body(writer)) return std::unexpected(ReadError::SerializeBufferFull);
  // Taken before it is written, so the CRC covers the body only. The body must leave room for it,
  // or the put fails like an overlong body.
  const std::uint8_t crc = writer.raw().crc();
  if (!writer.raw().put(crc)) return std::unexpected(ReadError::SerializeBufferFull);
  auto used = writer.raw().written();
  return Bytes(used.begin(), used.end());
}

std::optional<std::string_view> drafts_op_name(std::uint16_t p) {
  switch (p) {
    case proc::kDraftsList: return "list";
    case proc::kDraftGet: return "get";
    case proc::kDraftPut: return "put";
    case proc::kDraftArchive: return "archive";
    case proc::kDraftShred: return "shred";
    case proc::kDraftOpen: return "open";
    default: return std::nullopt;
  }
}

dd::OperationError map_request_error(std::uint16_t p, const host::HostError& error) {
  using Kind = wire::RemoteErrorCode::Kind;
  // Draft procedures get a typed refusal for Busy, and kDraftGet also for Refused. A Refused
  // answer to kDraftPut falls through to the general text.
  if (auto op = drafts_op_name(p)) {
    if (const auto* remote = error.find<host::RemoteError>()) {
      if (remote->code.kind == Kind::Busy) return DraftRefused{*op, DeviceRefusal::Busy, {}}.to_operation_error();
      if (p == proc::kDraftGet && remote->code.kind == Kind::Refused) {
        return DraftRefused{*op, DeviceRefusal::Unreadable, {}}.to_operation_error();
      }
    }
  }
  return dd::message_error(fmt::format("proc {} request: {}", p, error.full_display()));
}

dd::OperationError decode_error(std::uint16_t p, ReadError error) {
  return dd::message_error(fmt::format("proc {} decode: {}", p, read_error_text(error)));
}

asio::awaitable<std::expected<Bytes, dd::OperationError>> proc_exchange(const host::ActorHandle& actor, std::uint16_t p,
                                                                        BodyEncoder body, host::Duration timeout) {
  auto payload = encode_payload(body);
  if (!payload) {
    co_return std::unexpected(
        dd::message_error(fmt::format("proc {} encode: {}", p, read_error_text(payload.error()))));
  }
  // One attempt: a busy answer is the caller's to retry (or to report), never resent here.
  auto answer = co_await actor.request(kDeviceNode, p, std::move(*payload), timeout, host::BusyAnswer::Return);
  if (!answer) co_return std::unexpected(map_request_error(p, answer.error()));
  auto checked = checked_body(answer->payload.span());
  if (!checked) co_return std::unexpected(decode_error(p, checked.error()));
  co_return Bytes(checked->begin(), checked->end());
}

}  // namespace scrivanta::drafting_driver
