#pragma once

// The command layer: `send_with_retry` sends one encoded request with a time limit per attempt
// and a number of attempts, and the typed primary commands encode a request, send it to the
// primary node and decode the answer, wrapping failures in texts that say whether the device
// refused, did not answer, or answered in a form the host does not understand.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "scrivanta/korrin_host_core/actor.hpp"
#include "scrivanta/korrin_wire/codec.hpp"
#include "scrivanta/korrin_wire/endpoints.hpp"
#include "scrivanta/korrin_wire/primary_messages.hpp"
#include "scrivanta/runtime/try.hpp"

namespace korrin::host {

inline constexpr Duration kPrimaryTimeout = 500ms;
inline constexpr std::uint32_t kPrimaryAttempts = 5;

// The timings the callers of the caller-timed commands use.
inline constexpr Duration kDfuChunkTimeout = 2s;
inline constexpr std::uint32_t kDfuChunkAttempts = 5;
inline constexpr Duration kDfuDoneTimeout = 30s;
inline constexpr std::uint32_t kDfuDoneAttempts = 2;
inline constexpr std::uint32_t kKeyboardMatrixEnterAttempts = 5;
inline constexpr std::uint32_t kKeyboardMatrixExitAttempts = 3;

inline constexpr std::size_t kKeymapGetAllMaxPages = 64;

// Sends `payload` up to `attempts` times, `timeout` each; the answering frame or the last error.
// A refusal other than Busy ends the call at once. Every attempt shares the payload's bytes.
asio::awaitable<std::expected<InboundFrame, HostError>> send_with_retry(const ActorHandle& host, std::uint32_t dst,
                                                                        std::uint16_t endpoint, SharedBytes payload,
                                                                        Duration timeout, std::uint32_t attempts);

// "Primary refused the request" over a RemoteError, else "Failed to receive primary response".
HostError primary_receive_error(HostError error);

// Encodes a request into the 512-byte buffer and keeps the bytes as shared bytes, one
// allocation, for the payload of a request's attempts; "Failed to serialize primary request" on
// failure.
template <class Request>
std::expected<SharedBytes, HostError> encode_primary_request(const Request& request) {
  std::array<std::uint8_t, wire::kPayloadBufferSize> buffer{};
  auto encoded = wire::encode(request, buffer);
  if (!encoded) return std::unexpected(error::with_context(encoded.error(), "Failed to serialize primary request"));
  return SharedBytes::copy_of(*encoded);
}

// Decodes an answer payload; a failure is never retried, the device may have carried it out.
template <class Response>
std::expected<Response, HostError> decode_primary_response(std::span<const std::uint8_t> payload) {
  auto decoded = wire::decode<Response>(payload);
  if (!decoded) {
    return std::unexpected(error::with_context(
        decoded.error(),
        "Primary response did not parse \u2014 the command may have been applied (firmware/host version mismatch?)"));
  }
  return std::move(*decoded);
}

// Encode, send to the primary node with retries, and give the answering frame.
template <class Request>
asio::awaitable<std::expected<InboundFrame, HostError>> primary_exchange(const ActorHandle& host,
                                                                         wire::PrimaryEndpoint endpoint,
                                                                         const Request& request, Duration timeout,
                                                                         std::uint32_t attempts) {
  SCRIVANTA_CO_TRY(auto payload, encode_primary_request(request));
  auto answer = co_await send_with_retry(host, wire::kPrimaryNode, wire::wire_id(endpoint), std::move(payload), timeout,
                                         attempts);
  if (!answer) co_return std::unexpected(primary_receive_error(std::move(answer.error())));
  co_return std::move(*answer);
}

// A whole typed command to the primary node's endpoint `endpoint` (a wire id), for response
// types that hold no views into the payload: encode, send with retries, decode, in one step of
// the caller's task. The request is kept in the command, so it may start after the caller's
// temporaries are gone.
template <class Response, class Request>
asio::awaitable<std::expected<Response, HostError>> primary_command_at(const ActorHandle& host, std::uint16_t endpoint,
                                                                       Request request, Duration timeout,
                                                                       std::uint32_t attempts) {
  auto payload = encode_primary_request(request);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  auto answer = co_await send_with_retry(host, wire::kPrimaryNode, endpoint, std::move(*payload), timeout, attempts);
  if (!answer) co_return std::unexpected(primary_receive_error(std::move(answer.error())));
  co_return decode_primary_response<Response>(answer->payload);
}

// The same by endpoint name.
template <class Response, class Request>
asio::awaitable<std::expected<Response, HostError>> primary_command(const ActorHandle& host,
                                                                    wire::PrimaryEndpoint endpoint,
                                                                    const Request& request,
                                                                    Duration timeout = kPrimaryTimeout,
                                                                    std::uint32_t attempts = kPrimaryAttempts) {
  return primary_command_at<Response>(host, wire::wire_id(endpoint), request, timeout, attempts);
}

template <class T>
using Command = asio::awaitable<std::expected<T, HostError>>;

// Commands are lazy coroutines that may start after the caller's temporaries are gone, so
// their requests are taken by value.
Command<wire::GetLimitsResponse> get_limits(const ActorHandle& host);
Command<bool> led(const ActorHandle& host, wire::LedRequest request);
// Reads the power configuration when `set` is absent, writes it when present.
Command<wire::PowerConfigWire> power_config(const ActorHandle& host, std::optional<wire::PowerConfigWire> set);
Command<bool> dfu(const ActorHandle& host, const wire::DfuRequest& request, std::uint16_t endpoint, Duration timeout,
                  std::uint32_t attempts);
Command<wire::KeyboardMatrixResponse> keyboard_matrix(const ActorHandle& host, wire::KeyboardMatrixRequest request,
                                                      std::uint16_t endpoint, Duration timeout, std::uint32_t attempts);
Command<wire::KeymapDocHashResponse> keymap_doc_hash(const ActorHandle& host, const wire::KeymapDocHashRequest& request,
                                                     std::uint16_t endpoint, Duration timeout, std::uint32_t attempts);
Command<wire::KeymapDocHashResponse> keymap_doc_hash_set(const ActorHandle& host,
                                                         const std::array<std::uint8_t, 32>& hash);
// Step and adjust commands are sent once; the others get the default attempts.
Command<wire::TimerState> timer(const ActorHandle& host, wire::TimerPrimaryRequest request);
Command<std::vector<std::pair<wire::KeyId, wire::Binding>>> keymap_get_all(const ActorHandle& host, std::uint8_t layer);
Command<wire::TallyglassSetResponse> tallyglass_set(const ActorHandle& host, wire::TallyglassSetRequest request);
Command<wire::DrumColorsResponse> drum_colors(const ActorHandle& host, wire::DrumColorsRequest request);
Command<wire::SerialNumberResponse> serial_number(const ActorHandle& host, wire::SerialNumberRequest request);
Command<bool> vendor_signal_subscribe(const ActorHandle& host, bool enable);
Command<bool> aux_button_subscribe(const ActorHandle& host, bool enable);
Command<bool> key_matrix_subscribe(const ActorHandle& host, bool enable);
Command<bool> device_state_subscribe(const ActorHandle& host, bool enable);
Command<wire::VersionResponse> version(const ActorHandle& host);

// The host heartbeat of a drafting session: HostHeartbeat with the default timing; any failure
// is the text error "host_heartbeat: " followed by the whole chain.
asio::awaitable<std::expected<void, HostError>> host_heartbeat(const ActorHandle& host);

}  // namespace korrin::host
