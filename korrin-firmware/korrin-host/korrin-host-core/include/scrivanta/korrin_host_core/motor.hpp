#pragma once

// Motor commands and drum motion. The motor controller (node 2) shares the link with the primary
// processor. Every motor request is handed to the actor exactly once; a drum motion obtains the
// motor's halt generation, sends the motion armed with it, reads the immediate acknowledgement
// and, when asked, waits for the report of how the motion ended, matched by a fresh stamp.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "scrivanta/korrin_host_core/actor.hpp"
#include "scrivanta/korrin_wire/motor_messages.hpp"
#include "scrivanta/runtime/clock.hpp"

namespace korrin::host {

inline constexpr Duration kMotorVersionTimeout = 500ms;
inline constexpr Duration kMotorAnswerTimeout = 3s;
// The Power request with PowerMode Ping {stamp 0}: the halt-generation query.
inline constexpr std::uint8_t kHaltGenerationQuery[] = {0x02, 0x00, 0x2A};

asio::awaitable<std::expected<wire::VersionResponse, HostError>> motor_version(const ActorHandle& host);
asio::awaitable<std::expected<bool, HostError>> motor_dfu(const ActorHandle& host, const wire::DfuRequest& request,
                                                          std::uint16_t endpoint, Duration timeout);
// (session, halt_gen) from a PowerResponse.
asio::awaitable<std::expected<std::pair<std::uint16_t, std::uint16_t>, HostError>> await_session_answer(
    const ActorHandle& host, std::vector<std::uint8_t> payload, std::uint16_t endpoint);
asio::awaitable<std::expected<wire::motor::MotionAck, HostError>> await_motion_ack(const ActorHandle& host,
                                                                                   std::vector<std::uint8_t> payload,
                                                                                   std::uint16_t endpoint);

// "Motor refused the request" over a RemoteError, else "Failed to receive the motor's answer".
HostError motor_receive_error(HostError error);

// A fresh operation id, never 0.
std::uint32_t next_stamp();
// The low 32 bits of a stamp hash, 1 in place of 0.
std::uint32_t stamp_from_hash(std::uint64_t hash);

// Runs `op` with a deadline of now plus `duration`; without a deadline when that sum overflows.
// The deadline holds for the whole of `op`, also when it waits several times.
template <class T>
asio::awaitable<std::expected<T, scrivanta::runtime::TimedOut>> with_timeout(scrivanta::runtime::Clock& clock,
                                                                             Duration duration, asio::awaitable<T> op) {
  const Instant now = clock.now();
  if (duration > Instant::max() - now) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      co_return std::expected<void, scrivanta::runtime::TimedOut>();
    } else {
      co_return co_await std::move(op);
    }
  }
  co_return co_await scrivanta::runtime::timeout_at(clock, now + duration, std::move(op));
}

// What a motion exchange ends with: the acknowledgement, or the motion's outcome report.
using MotionResult = std::variant<wire::motor::MotionAck, wire::motor::MotionOutcome>;

// The whole exchange: halt-generation query, motion request built by `build` from the stamp and
// the halt generation, acknowledgement, and the outcome wait when a limit is given.
using MotionBuilder = std::move_only_function<std::expected<std::vector<std::uint8_t>, HostError>(
    std::uint32_t stamp, std::uint16_t halt_gen)>;
asio::awaitable<std::expected<MotionResult, HostError>> motion_exchange(const ActorHandle& host, std::uint16_t endpoint,
                                                                        MotionBuilder build,
                                                                        std::optional<Duration> outcome_limit);

// The result of a jog the motor did not refuse.
struct JogAccepted {
  wire::motor::MotionAck ack;  // Accepted without an outcome wait, or Done
};
struct JogBusy {
  wire::motor::MotionAck ack;  // the motor is busy; not an error
};
using JogResult = std::variant<JogAccepted, JogBusy, wire::motor::MotionOutcome>;

asio::awaitable<std::expected<JogResult, HostError>> drum_jog(const ActorHandle& host, wire::motor::Drum drum,
                                                              std::int32_t ticks,
                                                              std::optional<Duration> outcome_limit);
asio::awaitable<std::expected<MotionResult, HostError>> drum_display(const ActorHandle& host,
                                                                     const wire::motor::DisplayCommand& command,
                                                                     std::optional<Duration> outcome_limit);

// The debug form of an admission ("NoSession", "Halted { halt_gen: 7 }", "PositionUnknown").
std::string admission_debug(const wire::motor::Admission& admission);

}  // namespace korrin::host
