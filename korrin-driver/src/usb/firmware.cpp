// Firmware images into the primary and the motor controller, resets, the factory reset, the
// transport switch and the raw frame pass-through.

#include <fmt/format.h>

#include <array>
#include <limits>

#include "scrivanta/korrin_driver/korrin_session.hpp"
#include "scrivanta/korrin_host_core/command.hpp"
#include "scrivanta/korrin_host_core/motor.hpp"
#include "scrivanta/korrin_wire/endpoints.hpp"
#include "scrivanta/korrin_wire/frame.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::korrin_driver {

namespace kw = korrin::wire;
namespace host = korrin::host;

namespace {

// The limit given to run_op for a whole firmware operation. It has to leave room for the retries
// inside: five chunk attempts of 2 s take 10 s, and three motor tries of 3 s with a 150 ms pause
// after each take about 9.5 s.
constexpr auto kDfuLimit = std::chrono::seconds(30);
constexpr auto kChunkAttemptTime = std::chrono::seconds(2);
constexpr std::uint32_t kChunkAttempts = 5;
constexpr auto kFinalizeAttemptTime = std::chrono::seconds(30);
constexpr std::uint32_t kFinalizeAttempts = 2;
constexpr auto kMotorDfuTime = std::chrono::seconds(3);
constexpr int kMotorChunkTries = 3;
constexpr auto kMotorRetryPause = std::chrono::milliseconds(150);
constexpr auto kOneAttemptTime = std::chrono::seconds(2);
// The one-byte body sent with both the reset and the factory reset.
constexpr std::uint8_t kEmptyBody[] = {0x00};

ExchangeError own(std::string text) { return ExchangeError{dd::message_error(std::move(text))}; }

// Raises the high-water mark to the chunk's end; it never goes down.
void raise_image(std::atomic<std::uint64_t>& image, std::uint64_t offset, std::size_t length) {
  // Computes the chunk's end without wrapping: the sum is compared by subtraction first and held
  // at the largest value if it would overflow. An offset of 1024 with 256 bytes ends at 1280.
  const std::uint64_t end = offset > std::numeric_limits<std::uint64_t>::max() - length
                                ? std::numeric_limits<std::uint64_t>::max()
                                : offset + length;
  std::uint64_t current = image.load();
  // A failed compare_exchange_weak loads the present value into current, so the loop tries again
  // against the newer mark and stops as soon as the mark has reached end.
  while (current < end && !image.compare_exchange_weak(current, end)) {}
}

// The offset checks shared by both images; `what` is "dfu chunk" or "motor dfu chunk".
std::optional<ExchangeError> check_offset(std::string_view what, std::atomic<std::uint64_t>& image,
                                          std::uint64_t offset) {
  // This check has to come before the cast to 32 bits in the chunk exchanges. Without it an offset
  // of 4294967296 would turn into 0 and look like the start of an image.
  if (offset > std::numeric_limits<std::uint32_t>::max())
    return own(fmt::format("{} offset {} exceeds u32::MAX (DFU wire offset is u32)", what, offset));
  // Offset 0 is accepted whatever the mark says, so an image that was broken off can be sent again
  // from its beginning.
  if (offset == 0) {
    image.store(0);  // a new image begins
    return std::nullopt;
  }
  const std::uint64_t written = image.load();
  // After accepted chunks up to 512 the mark is 512: a chunk at 512 continues the image, and one
  // at 256 is refused. A chunk that failed did not raise the mark, so it can be sent again at the
  // same offset.
  if (offset < written) {
    return own(fmt::format(
        "{} @ {} rewinds below already-written offset {} (non-monotonic/overlapping); refusing to corrupt the staged "
        "image",
        what, offset, written));
  }
  return std::nullopt;
}

// The exchanges borrow the operation's own copy of the handle, which outlives them.
Exchange<void> chunk_exchange(const host::ActorHandle& h, std::shared_ptr<KorrinShared> shared, std::uint64_t offset,
                              std::vector<std::uint8_t> data) {
  // The lock is held until the exchange ends, so checking the offset, sending the chunk and
  // raising the mark act as one step. Without it two chunks sent at once could both pass the check
  // against the same mark.
  auto guard = co_await shared->firmware_image_lock.lock();
  if (auto refused = check_offset("dfu chunk", shared->firmware_image, offset)) co_return std::unexpected(*refused);
  const kw::DfuRequest request{kw::DfuRequest::Chunk{static_cast<std::uint32_t>(offset), data}};
  // The retries happen inside this call, which gets the time per attempt and the number of
  // attempts. The motor path below runs its own loop instead.
  auto accepted = co_await host::primary_command_at<kw::DfuResponse>(h, kw::wire_id(kw::PrimaryEndpoint::Dfu), request,
                                                                     kChunkAttemptTime, kChunkAttempts);
  if (!accepted)
    co_return std::unexpected(own(fmt::format("dfu chunk @ {}: {}", offset, accepted.error().full_display())));
  // The controller answered but did not take the chunk. This has its own message, so it can be
  // told from a transport failure.
  if (!accepted->success) co_return std::unexpected(own(fmt::format("firmware rejected dfu chunk @ {}", offset)));
  // Raised after acceptance and not before, so a chunk that was refused or lost does not block its
  // own repetition.
  raise_image(shared->firmware_image, offset, data.size());
  co_return std::expected<void, ExchangeError>();
}

// Takes no image lock and so does not wait for a chunk still under way. Callers need to await the
// last chunk write before they finalize.
Exchange<void> finalize_exchange(const host::ActorHandle& h) {
  auto accepted = co_await host::dfu(h, kw::DfuRequest{kw::DfuRequest::Done{}}, kw::wire_id(kw::PrimaryEndpoint::Dfu),
                                     kFinalizeAttemptTime, kFinalizeAttempts);
  if (!accepted) co_return std::unexpected(own("dfu finalize: " + accepted.error().full_display()));
  if (!*accepted) co_return std::unexpected(own("firmware rejected dfu finalize"));
  co_return std::expected<void, ExchangeError>();
}

// Follows the same steps as chunk_exchange, with a lock and a mark of its own, so progress on one
// image does not affect the offsets of the other.
Exchange<void> motor_chunk_exchange(const host::ActorHandle& h, std::shared_ptr<KorrinShared> shared,
                                    std::uint64_t offset, std::vector<std::uint8_t> data) {
  auto guard = co_await shared->motor_image_lock.lock();
  if (auto refused = check_offset("motor dfu chunk", shared->motor_image, offset)) co_return std::unexpected(*refused);
  const kw::DfuRequest request{kw::DfuRequest::Chunk{static_cast<std::uint32_t>(offset), data}};
  std::string last_error;
  // Transport errors are the one thing retried here. If the first two tries fail that way and the
  // third is accepted, two pauses of 150 ms have passed and the mark is raised once.
  for (int attempt = 1; attempt <= kMotorChunkTries; ++attempt) {
    auto accepted = co_await host::motor_dfu(h, request, kw::wire_id(kw::MotorEndpoint::Dfu), kMotorDfuTime);
    if (accepted) {
      // A rejection is an answer, not a lost message, so it ends the exchange at once instead of
      // using up the remaining tries.
      if (!*accepted) co_return std::unexpected(own(fmt::format("motor firmware rejected dfu chunk @ {}", offset)));
      raise_image(shared->motor_image, offset, data.size());
      co_return std::expected<void, ExchangeError>();
    }
    const std::string chain = accepted.error().full_display();
    dd::trace::log(platform::LogLevel::Warn, kUsbTarget, "motor dfu chunk transport error; retrying",
                   {{"offset", offset}, {"attempt", attempt}, {"error", chain}});
    // Each failure overwrites the one before, so the caller gets the error of the last try. The
    // earlier ones are found in the log.
    last_error = fmt::format("motor dfu chunk @ {}: {}", offset, chain);
    co_await runtime::sleep_for(h.clock(), kMotorRetryPause);
  }
  co_return std::unexpected(own(std::move(last_error)));
}

// Makes a single call without the retry loop used for chunks. An error reports a failed exchange
// or a rejection, each with its own text.
Exchange<void> motor_finalize_exchange(const host::ActorHandle& h) {
  auto accepted = co_await host::motor_dfu(h, kw::DfuRequest{kw::DfuRequest::Done{}},
                                           kw::wire_id(kw::MotorEndpoint::Dfu), kMotorDfuTime);
  if (!accepted) co_return std::unexpected(own("motor dfu finalize: " + accepted.error().full_display()));
  if (!*accepted) co_return std::unexpected(own("motor firmware rejected dfu finalize"));
  co_return std::expected<void, ExchangeError>();
}

// Success means that the request was sent. No response is read, so it does not show that the
// controller has restarted.
Exchange<void> reset_exchange(const host::ActorHandle& h) {
  auto sent = co_await h.send_confirmed(kw::kPrimaryNode, kw::wire_id(kw::PrimaryEndpoint::Reset),
                                        std::vector<std::uint8_t>(std::begin(kEmptyBody), std::end(kEmptyBody)));
  if (!sent)
    co_return std::unexpected(own("primary reset: Failed to send reset request: " + sent.error().full_display()));
  co_return std::expected<void, ExchangeError>();
}

Exchange<bool> factory_reset_exchange(const host::ActorHandle& h) {
  // One attempt, so a missing answer does not make the driver send the factory reset a second
  // time.
  auto answer = co_await host::send_with_retry(h, kw::kPrimaryNode, kw::wire_id(kw::PrimaryEndpoint::FactoryReset),
                                               host::SharedBytes::copy_of(kEmptyBody), kOneAttemptTime, 1);
  if (!answer) co_return std::unexpected(ExchangeError{host::primary_receive_error(std::move(answer.error()))});
  // The answer is decoded here because send_with_retry returns the raw payload. A receive failure
  // and a decode failure are both errors, while a decoded refusal comes back as false.
  auto decoded = host::decode_primary_response<kw::FactoryResetResponse>(answer->payload);
  if (!decoded) co_return std::unexpected(ExchangeError{std::move(decoded.error())});
  co_return decoded->success;
}

// Takes a complete encoded frame, but passes on just its destination, endpoint and payload through
// a new request. The response payload is returned as raw bytes, without decoding.
Exchange<std::vector<std::uint8_t>> passthrough_exchange(const host::ActorHandle& h, std::vector<std::uint8_t> frame) {
  auto header = kw::FrameHeader::decode(frame);
  std::string problem;
  if (!header) {
    problem = std::string(kw::message(header.error()));
  } else {
    // The frame must end at its CRC byte.
    std::vector<std::uint8_t> again(frame.size() + 16);
    // Encoding the decoded header again shows how long the frame really is. A 20-byte frame with 2
    // bytes appended encodes to 20, which differs from the 22 given, and is refused. The 16 spare
    // bytes leave room for a result longer than the input.
    auto encoded = header->encode(again);
    if (!encoded || encoded->size() != frame.size()) problem = "bytes after the frame's CRC byte";
  }
  if (!problem.empty()) co_return std::unexpected(own("passthrough: passthrough frame did not parse: " + problem));
  // The decoded payload is copied into a vector of its own, which the request can then take over.
  std::vector<std::uint8_t> payload(header->payload.begin(), header->payload.end());
  auto answer = co_await h.request(header->dst, header->endpoint, std::move(payload), kOneAttemptTime);
  if (!answer)
    co_return std::unexpected(
        own("passthrough: Failed to receive passthrough response: " + answer.error().full_display()));
  const std::span<const std::uint8_t> bytes = answer->payload.span();
  // The span merely borrows from the answer, which ends with this coroutine, so the bytes are
  // copied out for the caller.
  co_return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// False means that the keyboard answered and did not accept the slot. An error means that no
// usable answer was received.
Exchange<bool> activate_exchange(const host::ActorHandle& h, std::uint8_t slot) {
  auto answer = co_await host::primary_command<kw::ActivateTransportResponse>(h, kw::PrimaryEndpoint::ActivateTransport,
                                                                              kw::ActivateTransportRequest{slot});
  if (!answer) co_return std::unexpected(ExchangeError{std::move(answer.error())});
  co_return answer->ok;
}

}  // namespace

// Forwards to the 64-bit form, so both entry points share the same checks, lock and mark.
dd::AsyncOp<void> KorrinSession::firmware_chunk_write(std::uint32_t position, std::vector<std::uint8_t> chunk) {
  return firmware_chunk_write_at(position, std::move(chunk));
}

dd::AsyncOp<void> KorrinSession::firmware_chunk_write_at(std::uint64_t offset, std::vector<std::uint8_t> data) {
  // The transport is checked before an exchange is started, so a refused write sends nothing and
  // leaves the high-water mark as it was.
  if (auto refused = dfu_transport_refusal(transport_)) co_return std::unexpected(std::move(*refused));
  auto h = host_;
  co_return co_await run_op<void>("dfu chunk", kDfuLimit, h.clock(),
                                  chunk_exchange(h, shared_, offset, std::move(data)));
}

dd::AsyncOp<void> KorrinSession::firmware_finalize() {
  if (auto refused = dfu_transport_refusal(transport_)) co_return std::unexpected(std::move(*refused));
  auto h = host_;
  co_return co_await run_op<void>("dfu finalize", kDfuLimit, h.clock(), finalize_exchange(h));
}

dd::AsyncOp<void> KorrinSession::motor_dfu_chunk(std::uint64_t offset, std::vector<std::uint8_t> data) {
  // The routing check comes first, so when both checks would refuse, the caller sees the routing
  // error. The finalize below keeps the same order.
  if (auto refused = require_ble_motor_routing(capability_bits(), transport_))
    co_return std::unexpected(std::move(*refused));
  if (auto refused = dfu_transport_refusal(transport_)) co_return std::unexpected(std::move(*refused));
  auto h = host_;
  co_return co_await run_op<void>("motor dfu chunk", kDfuLimit, h.clock(),
                                  motor_chunk_exchange(h, shared_, offset, std::move(data)));
}

dd::AsyncOp<void> KorrinSession::motor_dfu_finalize() {
  // Checked again here rather than relying on the chunk calls, since each call is an operation of
  // its own.
  if (auto refused = require_ble_motor_routing(capability_bits(), transport_))
    co_return std::unexpected(std::move(*refused));
  if (auto refused = dfu_transport_refusal(transport_)) co_return std::unexpected(std::move(*refused));
  auto h = host_;
  co_return co_await run_op<void>("motor dfu finalize", kDfuLimit, h.clock(), motor_finalize_exchange(h));
}

dd::AsyncOp<void> KorrinSession::primary_reset() {
  // The primary reset is held to the same transport rule as the firmware writes.
  if (auto refused = dfu_transport_refusal(transport_)) co_return std::unexpected(std::move(*refused));
  auto h = host_;
  co_return co_await run_op<void>("primary reset", kOpLimit, h.clock(), reset_exchange(h));
}

dd::AsyncOp<bool> KorrinSession::factory_reset_answer() {
  auto h = host_;
  co_return co_await run_op<bool>("factory_reset", kOpLimit, h.clock(), factory_reset_exchange(h));
}

dd::AsyncOp<void> KorrinSession::factory_reset() {
  SCRIVANTA_CO_TRY_VOID(co_await factory_reset_answer());
  co_return dd::OpResult<void>();
}

dd::AsyncOp<std::vector<std::uint8_t>> KorrinSession::debug_passthrough(std::vector<std::uint8_t> frame) {
  auto h = host_;
  co_return co_await run_op<std::vector<std::uint8_t>>("debug passthrough", kOpLimit, h.clock(),
                                                       passthrough_exchange(h, std::move(frame)));
}

dd::AsyncOp<bool> KorrinSession::activate_transport(std::uint8_t slot) {
  auto h = host_;
  co_return co_await run_op<bool>("activate transport", kOpLimit, h.clock(), activate_exchange(h, slot));
}

}  // namespace scrivanta::korrin_driver
