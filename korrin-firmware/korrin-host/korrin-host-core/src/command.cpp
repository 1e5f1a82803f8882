#include "scrivanta/korrin_host_core/command.hpp"

#include <fmt/format.h>

#include "scrivanta/runtime/try.hpp"

namespace korrin::host {

asio::awaitable<std::expected<InboundFrame, HostError>> send_with_retry(const ActorHandle& host, std::uint32_t dst,
                                                                        std::uint16_t endpoint, SharedBytes payload,
                                                                        Duration timeout, std::uint32_t attempts) {
  const ActorHandle actor = host;  // held for the whole exchange
  std::optional<HostError> last_error;
  for (std::uint32_t attempt = 1; attempt <= attempts; ++attempt) {
    auto answer = co_await actor.request(dst, endpoint, payload, timeout);
    if (answer) co_return std::move(*answer);
    const auto* remote = answer.error().find<RemoteError>();
    if (remote && !remote->is_retryable()) co_return std::unexpected(std::move(answer.error()));
    last_error = std::move(answer.error());
  }
  if (!last_error) co_return std::unexpected(HostError(Message{"request not sent: zero attempts"}));
  co_return std::unexpected(std::move(*last_error));
}

HostError primary_receive_error(HostError error) {
  if (error.find<RemoteError>()) return std::move(error).context("Primary refused the request");
  return std::move(error).context("Failed to receive primary response");
}

using wire::PrimaryEndpoint;

Command<wire::GetLimitsResponse> get_limits(const ActorHandle& host) {
  co_return co_await primary_command<wire::GetLimitsResponse>(host, PrimaryEndpoint::GetLimits,
                                                              wire::GetLimitsRequest{});
}

Command<bool> led(const ActorHandle& host, wire::LedRequest request) {
  SCRIVANTA_CO_TRY(auto answer, co_await primary_command<wire::LedResponse>(host, PrimaryEndpoint::Led, request));
  co_return answer.success;
}

Command<wire::PowerConfigWire> power_config(const ActorHandle& host, std::optional<wire::PowerConfigWire> set) {
  SCRIVANTA_CO_TRY(auto answer, co_await primary_command<wire::PowerConfigResponse>(host, PrimaryEndpoint::PowerConfig,
                                                                                    wire::PowerConfigRequest{set}));
  co_return answer.config;
}

namespace {

template <class Response, class Request>
Command<bool> subscribe_command(const ActorHandle& host, PrimaryEndpoint endpoint, bool enable) {
  SCRIVANTA_CO_TRY(auto answer, co_await primary_command<Response>(host, endpoint, Request{enable}));
  co_return answer.ok;
}

}  // namespace

Command<bool> dfu(const ActorHandle& host, const wire::DfuRequest& request, std::uint16_t endpoint, Duration timeout,
                  std::uint32_t attempts) {
  SCRIVANTA_CO_TRY(auto answer,
                   co_await primary_command_at<wire::DfuResponse>(host, endpoint, request, timeout, attempts));
  co_return answer.success;
}

Command<wire::KeyboardMatrixResponse> keyboard_matrix(const ActorHandle& host, wire::KeyboardMatrixRequest request,
                                                      std::uint16_t endpoint, Duration timeout,
                                                      std::uint32_t attempts) {
  co_return co_await primary_command_at<wire::KeyboardMatrixResponse>(host, endpoint, request, timeout, attempts);
}

Command<wire::KeymapDocHashResponse> keymap_doc_hash(const ActorHandle& host, const wire::KeymapDocHashRequest& request,
                                                     std::uint16_t endpoint, Duration timeout, std::uint32_t attempts) {
  co_return co_await primary_command_at<wire::KeymapDocHashResponse>(host, endpoint, request, timeout, attempts);
}

Command<wire::KeymapDocHashResponse> keymap_doc_hash_set(const ActorHandle& host,
                                                         const std::array<std::uint8_t, 32>& hash) {
  wire::KeymapDocHashRequest request{wire::KeymapDocHashCommand{wire::KeymapDocHashCommand::Set{hash}}};
  co_return co_await keymap_doc_hash(host, request, wire::wire_id(PrimaryEndpoint::KeymapDocHash), kPrimaryTimeout,
                                     kPrimaryAttempts);
}

Command<wire::TimerState> timer(const ActorHandle& host, wire::TimerPrimaryRequest request) {
  // Stepping or adjusting twice would move the timer twice: those go out once.
  const bool steps = request.command.v.index() >= 8;
  SCRIVANTA_CO_TRY(auto answer,
                   co_await primary_command<wire::TimerPrimaryResponse>(host, PrimaryEndpoint::Timer, request,
                                                                        kPrimaryTimeout, steps ? 1 : kPrimaryAttempts));
  co_return answer.state;
}

Command<std::vector<std::pair<wire::KeyId, wire::Binding>>> keymap_get_all(const ActorHandle& host,
                                                                           std::uint8_t layer) {
  std::vector<std::pair<wire::KeyId, wire::Binding>> entries;
  for (std::size_t page = 1;; ++page) {
    wire::KeymapGetAllRequest request{layer, static_cast<std::uint8_t>(entries.size())};
    SCRIVANTA_CO_TRY(auto answer, co_await primary_command<wire::KeymapGetAllResponse>(
                                      host, PrimaryEndpoint::KeymapGetAll, request));
    if (!answer.ok) {
      co_return std::unexpected(
          HostError(Message{fmt::format("firmware rejected KeymapGetAll for layer {} (out of range)", layer)}));
    }
    for (const auto& entry : answer.entries) entries.push_back(entry);
    if (entries.size() >= answer.total) co_return entries;
    if (page == kKeymapGetAllMaxPages) {
      co_return std::unexpected(HostError(Message{fmt::format(
          "KeymapGetAll pagination for layer {} did not terminate after {} pages (malformed firmware pagination?)",
          layer, kKeymapGetAllMaxPages)}));
    }
  }
}

Command<wire::TallyglassSetResponse> tallyglass_set(const ActorHandle& host, wire::TallyglassSetRequest request) {
  co_return co_await primary_command<wire::TallyglassSetResponse>(host, PrimaryEndpoint::TallyglassSet, request);
}

Command<wire::DrumColorsResponse> drum_colors(const ActorHandle& host, wire::DrumColorsRequest request) {
  co_return co_await primary_command<wire::DrumColorsResponse>(host, PrimaryEndpoint::DrumColors, request);
}

Command<wire::SerialNumberResponse> serial_number(const ActorHandle& host, wire::SerialNumberRequest request) {
  co_return co_await primary_command<wire::SerialNumberResponse>(host, PrimaryEndpoint::SerialNumber, request);
}

Command<bool> vendor_signal_subscribe(const ActorHandle& host, bool enable) {
  co_return co_await subscribe_command<wire::VendorSignalSubscribeResponse, wire::VendorSignalSubscribeRequest>(
      host, PrimaryEndpoint::VendorSignalSubscribe, enable);
}

Command<bool> aux_button_subscribe(const ActorHandle& host, bool enable) {
  co_return co_await subscribe_command<wire::AuxButtonSubscribeResponse, wire::AuxButtonSubscribeRequest>(
      host, PrimaryEndpoint::AuxButtonSubscribe, enable);
}

Command<bool> key_matrix_subscribe(const ActorHandle& host, bool enable) {
  co_return co_await subscribe_command<wire::KeyMatrixSubscribeResponse, wire::KeyMatrixSubscribeRequest>(
      host, PrimaryEndpoint::KeyMatrixSubscribe, enable);
}

Command<bool> device_state_subscribe(const ActorHandle& host, bool enable) {
  co_return co_await subscribe_command<wire::DeviceStateSubscribeResponse, wire::DeviceStateSubscribeRequest>(
      host, PrimaryEndpoint::DeviceStateSubscribe, enable);
}

Command<wire::VersionResponse> version(const ActorHandle& host) {
  co_return co_await primary_command<wire::VersionResponse>(host, PrimaryEndpoint::Version, wire::VersionRequest{});
}

asio::awaitable<std::expected<void, HostError>> host_heartbeat(const ActorHandle& host) {
  const ActorHandle actor = host;  // held for the whole exchange
  auto fail = [](const HostError& error) {
    return std::unexpected(HostError(Message{"host_heartbeat: " + error.full_display()}));
  };
  auto answer = co_await primary_exchange(actor, PrimaryEndpoint::HostHeartbeat, wire::HostHeartbeatRequest{},
                                          kPrimaryTimeout, kPrimaryAttempts);
  if (!answer) co_return fail(answer.error());
  // The answer has no fields: it is the CRC byte of the empty value; what follows is not read.
  const auto payload = answer->payload.span();
  static constexpr const char* kDidNotParse =
      "Primary response did not parse \u2014 the command may have been applied (firmware/host version mismatch?)";
  if (payload.empty()) co_return fail(error::with_context(wire::WireError::DeserializeUnexpectedEnd, kDidNotParse));
  if (payload[0] != 0x00) co_return fail(error::with_context(wire::WireError::DeserializeBadCrc, kDidNotParse));
  co_return std::expected<void, HostError>();
}

}  // namespace korrin::host
