/*
 * Sends requests to the motor node through the actor handle and turns the answers into typed
 * results or errors with context. A motion takes two round trips: a query on the Power endpoint
 * fetches the current halt generation, then the motion request carries that generation and a fresh
 * stamp. If the caller gave an outcome limit and the motor accepted, the code goes on to wait for
 * the broadcast report that names the same stamp. The drum functions only supply the endpoint and
 * a builder for the payload; the order of steps is kept in one place, the exchange they share.
 */
#include "scrivanta/korrin_host_core/motor.hpp"

#include <sys/random.h>

#include <array>
#include <atomic>
#include <cstring>

#include <fmt/format.h>

#include "scrivanta/korrin_wire/codec.hpp"
#include "scrivanta/korrin_wire/endpoints.hpp"
#include "scrivanta/platform/crypto/siphash.hpp"
#include "scrivanta/runtime/try.hpp"

namespace korrin::host {

namespace motor = wire::motor;
namespace rt = scrivanta::runtime;

namespace {

// The decode error stays in the chain and the context is put on top of it, so a log shows both
// which step failed and why.
template <class Response>
std::expected<Response, HostError> decode_answer(std::span<const std::uint8_t> payload, const char* context) {
  auto decoded = wire::decode<Response>(payload);
  if (!decoded) return std::unexpected(error::with_context(decoded.error(), context));
  return std::move(*decoded);
}

template <class Request>
std::expected<std::vector<std::uint8_t>, HostError> encode_request(const Request& request) {
  // Encoding works in this fixed stack buffer, which bounds the size of a request. The encoded
  // bytes are then copied into a vector, since the buffer ends with this call and the actor takes
  // over the payload.
  std::array<std::uint8_t, wire::kPayloadBufferSize> buffer{};
  auto encoded = wire::encode(request, buffer);
  if (!encoded) return std::unexpected(error::with_context(encoded.error(), "Failed to serialize request"));
  return std::vector<std::uint8_t>(encoded->begin(), encoded->end());
}

constexpr const char* kMotorDidNotParse = "Motor answer did not parse (firmware/host version mismatch?)";
constexpr const char* kMotorNoResponse = "Failed to receive motor response";
constexpr const char* kMotorUndecodable = "Failed to deserialize motor response";

// Hash keys for one thread, read from the kernel's random source when the object is built.
struct StampKeys {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
  StampKeys() {
    std::array<std::uint64_t, 2> keys{};
    std::size_t filled = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(keys.data());
    // getrandom may deliver fewer bytes than asked for, so each pass continues behind the bytes
    // already filled.
    while (filled < sizeof(keys)) {
      const ssize_t got = ::getrandom(bytes + filled, sizeof(keys) - filled, 0);
      if (got <= 0) break;
      filled += static_cast<std::size_t>(got);
    }
    k0 = keys[0];
    k1 = keys[1];
  }
};

// Shared by all threads, so two threads never hash the same count before the counter wraps.
// Relaxed order is enough: only the increment must be atomic, and no other data is published
// through it.
std::atomic<std::uint64_t> stamp_counter{0};

}  // namespace

// Hashes a process-wide count under keys private to the thread. The result is 32 bits wide, so
// stamps are very unlikely to collide but are not guaranteed unique.
std::uint32_t next_stamp() {
  thread_local StampKeys keys;
  const std::uint64_t count = stamp_counter.fetch_add(1, std::memory_order_relaxed);
  const std::uint64_t hash = scrivanta::platform::crypto::siphash13(keys.k0, keys.k1, count);
  // The next call on this thread therefore differs in its key as well as in its count.
  ++keys.k0;
  return stamp_from_hash(hash);
}

// Keeps the low 32 bits and maps zero to 1, so a stamp is never 0: 0x500000000 has low bits 0 and
// gives 1, 0x500000007 gives 7.
std::uint32_t stamp_from_hash(std::uint64_t hash) {
  const auto stamp = static_cast<std::uint32_t>(hash);
  return stamp == 0 ? 1 : stamp;
}

// A RemoteError anywhere in the chain means that the motor did answer, with a refusal; everything
// else is reported as a failure to receive.
HostError motor_receive_error(HostError error) {
  if (error.find<RemoteError>()) return std::move(error).context("Motor refused the request");
  return std::move(error).context("Failed to receive the motor's answer");
}

asio::awaitable<std::expected<wire::VersionResponse, HostError>> motor_version(const ActorHandle& host) {
  std::vector<std::uint8_t> payload(1, 0x00);  // VersionRequest has no fields
  auto answer = co_await host.request(wire::kMotorNode, wire::wire_id(wire::MotorEndpoint::Version), std::move(payload),
                                      kMotorVersionTimeout);
  if (!answer) co_return std::unexpected(std::move(answer.error()).context(kMotorNoResponse));
  co_return decode_answer<wire::VersionResponse>(answer->payload, kMotorUndecodable);
}

// There are two levels of failure: an error means that no usable answer came, while a value of
// false is the motor's own report that the step did not succeed.
asio::awaitable<std::expected<bool, HostError>> motor_dfu(const ActorHandle& host, const wire::DfuRequest& request,
                                                          std::uint16_t endpoint, Duration timeout) {
  SCRIVANTA_CO_TRY(auto payload, encode_request(request));
  auto answer = co_await host.request(wire::kMotorNode, endpoint, std::move(payload), timeout);
  if (!answer) co_return std::unexpected(std::move(answer.error()).context(kMotorNoResponse));
  SCRIVANTA_CO_TRY(auto decoded, decode_answer<wire::DfuResponse>(answer->payload, kMotorUndecodable));
  co_return decoded.success;
}

// Returns the session first and the halt generation second. Both are 16-bit numbers, so the
// compiler will not notice a caller that swaps them.
asio::awaitable<std::expected<std::pair<std::uint16_t, std::uint16_t>, HostError>> await_session_answer(
    const ActorHandle& host, std::vector<std::uint8_t> payload, std::uint16_t endpoint) {
  auto answer = co_await host.request(wire::kMotorNode, endpoint, std::move(payload), kMotorAnswerTimeout);
  if (!answer) co_return std::unexpected(motor_receive_error(std::move(answer.error())));
  SCRIVANTA_CO_TRY(auto decoded, decode_answer<motor::PowerResponse>(answer->payload, kMotorDidNotParse));
  co_return std::make_pair(decoded.session, decoded.halt_gen);
}

asio::awaitable<std::expected<motor::MotionAck, HostError>> await_motion_ack(const ActorHandle& host,
                                                                             std::vector<std::uint8_t> payload,
                                                                             std::uint16_t endpoint) {
  auto answer = co_await host.request(wire::kMotorNode, endpoint, std::move(payload), kMotorAnswerTimeout);
  if (!answer) co_return std::unexpected(motor_receive_error(std::move(answer.error())));
  co_return decode_answer<motor::MotionAck>(answer->payload, kMotorDidNotParse);
}

namespace {

// The first MotionOutcome from the motor that names `stamp`; lag and foreign frames are skipped.
// The caller's deadline covers the whole loop, so skipped frames never extend it.
asio::awaitable<std::expected<motor::MotionOutcome, HostError>> await_outcome(
    rt::BroadcastReceiver<InboundFrame>& reports, std::uint32_t stamp) {
  const std::uint16_t outcome_endpoint = wire::wire_id(wire::MotorEndpoint::MotionOutcome);
  for (;;) {
    auto frame = co_await reports.receive();
    if (!frame) {
      // Lagging means that this receiver lost some frames but can go on reading. The awaited
      // report may be among the lost ones, in which case only the caller's deadline ends the wait.
      if (frame.error().status == rt::BroadcastStatus::Lagged) continue;
      co_return std::unexpected(HostError(Message{"transport closed awaiting the motor's outcome"}));
    }
    if (frame->src != wire::kMotorNode || frame->endpoint != outcome_endpoint) continue;
    auto outcome = wire::decode<motor::MotionOutcome>(frame->payload);
    // A report that does not decode is passed over like one for another motion, so it cannot end
    // this wait.
    if (!outcome || outcome->op != stamp) continue;
    co_return *outcome;
  }
}

}  // namespace

// Returns the motor's acknowledgement, or the outcome when one was asked for and the motion was
// accepted. A refusal by admission is still a value here, not an error; callers must look into the
// acknowledgement.
asio::awaitable<std::expected<MotionResult, HostError>> motion_exchange(const ActorHandle& host, std::uint16_t endpoint,
                                                                        MotionBuilder build,
                                                                        std::optional<Duration> outcome_limit) {
  // A copy in the coroutine frame, so that the steps after a suspension do not rely on the
  // caller's reference.
  const ActorHandle actor = host;
  const std::uint32_t stamp = next_stamp();
  SCRIVANTA_CO_TRY(
      auto session,
      co_await await_session_answer(
          actor, std::vector<std::uint8_t>(std::begin(kHaltGenerationQuery), std::end(kHaltGenerationQuery)),
          wire::wire_id(wire::MotorEndpoint::Power)));
  const std::uint16_t halt_gen = session.second;

  // Subscribed before the motion goes out, so a quick report is not missed.
  std::optional<rt::BroadcastReceiver<InboundFrame>> reports;
  if (outcome_limit) reports.emplace(actor.subscribe());

  // Built only now because the request must carry the halt generation just reported. A builder
  // that fails ends the exchange before any motion is sent.
  SCRIVANTA_CO_TRY(auto payload, build(stamp, halt_gen));
  SCRIVANTA_CO_TRY(auto ack, co_await await_motion_ack(actor, std::move(payload), endpoint));

  // Only Accepted leads to a later report worth waiting for. Done, Busy and the refusals return
  // the acknowledgement at once, even with a limit set.
  if (std::holds_alternative<motor::Admission::Accepted>(ack.admission.v) && outcome_limit && reports) {
    // The result has two layers: the outer one tells whether the time limit was met, the inner one
    // is what the wait itself returned.
    auto raced = co_await with_timeout(actor.clock(), *outcome_limit, await_outcome(*reports, stamp));
    if (!raced) co_return std::unexpected(error::from_literal());
    SCRIVANTA_CO_TRY(auto outcome, std::move(*raced));
    co_return MotionResult(std::move(outcome));
  }
  co_return MotionResult(std::move(ack));
}

// Halted is the one case that prints a value, for example "Halted { halt_gen: 7 }".
std::string admission_debug(const motor::Admission& admission) {
  struct Visitor {
    std::string operator()(const motor::Admission::Accepted&) const { return "Accepted"; }
    std::string operator()(const motor::Admission::Done&) const { return "Done"; }
    std::string operator()(const motor::Admission::NoSession&) const { return "NoSession"; }
    std::string operator()(const motor::Admission::Halted& h) const {
      return fmt::format("Halted {{ halt_gen: {} }}", h.halt_gen);
    }
    std::string operator()(const motor::Admission::PositionUnknown&) const { return "PositionUnknown"; }
    std::string operator()(const motor::Admission::Busy&) const { return "Busy"; }
  };
  return std::visit(Visitor{}, admission.v);
}

// Sorts the exchange's result for the caller: NoSession, Halted and PositionUnknown become errors,
// Busy stays a value so that the caller can decide to try again, and both Accepted and Done count
// as accepted.
asio::awaitable<std::expected<JogResult, HostError>> drum_jog(const ActorHandle& host, motor::Drum drum,
                                                              std::int32_t ticks,
                                                              std::optional<Duration> outcome_limit) {
  const bool tallyglass = drum == motor::Drum::Tallyglass;
  const std::uint16_t endpoint =
      wire::wire_id(tallyglass ? wire::MotorEndpoint::Tallyglass : wire::MotorEndpoint::Timer);
  // The stamp's place differs by drum: inside the Jog command for Tallyglass, in the request
  // itself for the timer. The captures are by value because the builder is moved into the
  // exchange.
  MotionBuilder build = [tallyglass, ticks](std::uint32_t stamp, std::uint16_t halt_gen) {
    if (tallyglass)
      return encode_request(motor::TallyglassRequest{halt_gen, {motor::TallyglassCommand::Jog{stamp, ticks}}});
    return encode_request(motor::TimerRequest{stamp, halt_gen, {motor::TimerCommand::Tick{ticks}}});
  };
  SCRIVANTA_CO_TRY(auto result, co_await motion_exchange(host, endpoint, std::move(build), outcome_limit));
  if (auto* outcome = std::get_if<motor::MotionOutcome>(&result)) co_return JogResult(*outcome);
  const auto& ack = std::get<motor::MotionAck>(result);
  const auto& admission = ack.admission.v;
  if (std::holds_alternative<motor::Admission::NoSession>(admission) ||
      std::holds_alternative<motor::Admission::Halted>(admission) ||
      std::holds_alternative<motor::Admission::PositionUnknown>(admission)) {
    co_return std::unexpected(HostError(Message{"motor refused the jog: " + admission_debug(ack.admission)}));
  }
  if (std::holds_alternative<motor::Admission::Busy>(admission)) co_return JogResult(JogBusy{ack});
  co_return JogResult(JogAccepted{ack});
}

// Hands the exchange's result on unsorted, so unlike a jog, a refusal such as Halted arrives here
// as an acknowledgement and not as an error.
asio::awaitable<std::expected<MotionResult, HostError>> drum_display(const ActorHandle& host,
                                                                     const motor::DisplayCommand& command,
                                                                     std::optional<Duration> outcome_limit) {
  MotionBuilder build = [command](std::uint32_t stamp, std::uint16_t halt_gen) {
    return encode_request(motor::DisplayRequest{stamp, halt_gen, command});
  };
  co_return co_await motion_exchange(host, wire::wire_id(wire::MotorEndpoint::Display), std::move(build),
                                     outcome_limit);
}

}  // namespace korrin::host
