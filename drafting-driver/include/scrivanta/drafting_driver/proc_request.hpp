#pragma once

// The one request path of every drafting operation: a numbered procedure (the proc, sent as the
// frame's endpoint) to the device's main controller (node 1), a body in the compact encoding
// closed by its CRC-8/SMBUS byte, 2 seconds, one attempt; the answer's CRC is checked and its body
// read by the request kind's reader. Failures read "proc {} encode: {}", "proc {} request: {}" and
// "proc {} decode: {}"; a drafts proc refused as busy (or a draft read refused as unreadable)
// becomes a refusal the drafts operations tell apart.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "scrivanta/device_driver/operation_error.hpp"
#include "scrivanta/drafting_driver/payloads.hpp"
#include "scrivanta/korrin_host_core/actor.hpp"
#include "scrivanta/korrin_wire/wire_io.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::drafting_driver {

namespace asio = boost::asio;
namespace dd = scrivanta::device_driver;
using namespace std::chrono_literals;

inline constexpr std::uint32_t kDeviceNode = 1;
inline constexpr auto kProcTimeout = 2s;
inline constexpr std::size_t kProcBufferSize = 512;

// The procs, as the device numbers them.
namespace proc {
inline constexpr std::uint16_t kDeviceState = 5;
inline constexpr std::uint16_t kStateSubscribe = 6;
inline constexpr std::uint16_t kClockHint = 17;
inline constexpr std::uint16_t kConfig = 80;
inline constexpr std::uint16_t kStats = 81;
inline constexpr std::uint16_t kAccountMatch = 82;
inline constexpr std::uint16_t kSettings = 83;
inline constexpr std::uint16_t kDraftsList = 84;
inline constexpr std::uint16_t kDraftGet = 85;
inline constexpr std::uint16_t kDraftPut = 86;
inline constexpr std::uint16_t kDraftArchive = 87;
inline constexpr std::uint16_t kDraftShred = 88;
inline constexpr std::uint16_t kIdentity = 89;
inline constexpr std::uint16_t kPairing = 90;
inline constexpr std::uint16_t kBond = 91;
inline constexpr std::uint16_t kDraftOpen = 92;
inline constexpr std::uint16_t kDriveMode = 97;
inline constexpr std::uint16_t kKeycodesArm = 98;
inline constexpr std::uint16_t kFirmwareVersion = 99;
inline constexpr std::uint16_t kDeviceName = 100;
}  // namespace proc

// The notification endpoints a drafting device sends on.
namespace notice {
inline constexpr std::uint16_t kDeviceName = 0xfff4;
inline constexpr std::uint16_t kKeycode = 0xfff5;
inline constexpr std::uint16_t kDraftsChange = 0xfffa;
inline constexpr std::uint16_t kDeviceState = 0xfffb;
}  // namespace notice

// Writes a request body into the request's fixed buffer, feeding the CRC-8 with every byte.
// Each call is false once the buffer is full.
class BodyWriter {
 public:
  explicit BodyWriter(std::span<std::uint8_t> buffer) : out_(buffer) {}
  [[nodiscard]] bool byte(std::uint8_t value) { return out_.put(value); }
  [[nodiscard]] bool u32(std::uint32_t value) { return out_.put_varint(value); }
  [[nodiscard]] bool u64(std::uint64_t value) { return out_.put_varint(value); }
  [[nodiscard]] bool bytes(std::span<const std::uint8_t> value) {
    return out_.put_varint(value.size()) && out_.put_bytes(value);
  }
  [[nodiscard]] bool text(std::string_view value) {
    return bytes({reinterpret_cast<const std::uint8_t*>(value.data()), value.size()});
  }
  // The form index of a request with several forms.
  [[nodiscard]] bool form(std::uint32_t index) { return u32(index); }

  korrin::wire::WireWriter& raw() { return out_; }

 private:
  korrin::wire::WireWriter out_;
};

using BodyEncoder = std::function<bool(BodyWriter&)>;

// A body of fixed bytes (the constant 0x00 of the state, name and version requests).
BodyEncoder fixed_body(std::vector<std::uint8_t> bytes);
// The one byte 0x00.
BodyEncoder zero_byte_body();

// Body and CRC byte, or the encoder's failure ("The serialize buffer is full" once body and CRC
// would pass 512 bytes).
std::expected<Bytes, ReadError> encode_payload(const BodyEncoder& body);

// The operation name of a drafts proc (84 "list" ... 92 "open"); none for the others.
std::optional<std::string_view> drafts_op_name(std::uint16_t proc);

// A failed exchange with the actor as the driver reports it: the DraftRefused of a drafts proc
// the device answered as busy (Busy) or of a draft read it refused to run (Unreadable), else the
// message "proc {} request: {}" with the actor's error and its causes.
dd::OperationError map_request_error(std::uint16_t proc, const korrin::host::HostError& error);

// Encode, send, check and give the answer body (the bytes before the CRC byte).
asio::awaitable<std::expected<Bytes, dd::OperationError>> proc_exchange(const korrin::host::ActorHandle& host,
                                                                        std::uint16_t proc, BodyEncoder body,
                                                                        korrin::host::Duration timeout = kProcTimeout);

// The decode failure's message.
dd::OperationError decode_error(std::uint16_t proc, ReadError error);

// One proc request read by `reader`. Callers that are coroutines pass the body as a named
// encoder, never as a temporary inside the co_await expression: GCC 12 destroys such a
// temporary twice.
template <class R>
asio::awaitable<std::expected<R, dd::OperationError>> proc_request(
    const korrin::host::ActorHandle& host, std::uint16_t proc, BodyEncoder body,
    ReadResult<R> (*reader)(std::span<const std::uint8_t>), korrin::host::Duration timeout = kProcTimeout) {
  SCRIVANTA_CO_TRY(auto answer, co_await proc_exchange(host, proc, body, timeout));
  auto record = reader(answer);
  if (!record) co_return std::unexpected(decode_error(proc, record.error()));
  co_return std::move(*record);
}

}  // namespace scrivanta::drafting_driver
