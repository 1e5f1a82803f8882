// The drum motor controller's operations: the queries (health, magnetic encoder, version, drum
// LEDs), the power commands (halt, reset) and the drum motions (display, jog). The motor sits
// behind the primary controller on the same link; its frames go to node 2.

#include <fmt/format.h>

#include <array>

#include "scrivanta/korrin_driver/korrin_session.hpp"
#include "scrivanta/korrin_host_core/motor.hpp"
#include "scrivanta/korrin_wire/codec.hpp"
#include "scrivanta/korrin_wire/endpoints.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::korrin_driver {

namespace kw = korrin::wire;
namespace km = korrin::wire::motor;
namespace host = korrin::host;

namespace {

// Limit for a whole display or jog operation; the other operations that go through run_op use
// kOpLimit.
constexpr auto kMotionLimit = std::chrono::seconds(30);
// motor_query tries once, so each of these attempt times is the entire wait for an answer.
constexpr auto kHealthAttempt = std::chrono::milliseconds(500);
constexpr auto kEncoderAttempt = std::chrono::milliseconds(1500);
constexpr auto kLedAttempt = std::chrono::milliseconds(500);
// How long a display waits for the motor's report; the run's own limit usually ends it first.
constexpr auto kHomeOutcomeLimit = std::chrono::seconds(190);
constexpr auto kMoveOutcomeLimit = std::chrono::seconds(600);

// Ready-made Power payloads: power_exchange copies them into the request as they stand, with no
// encoding step in between.
constexpr std::uint8_t kHaltPower[] = {0x04, 0x1C};
constexpr std::uint8_t kResetPower[] = {0x00, 0x00};

ExchangeError host_failure(host::HostError error) { return ExchangeError{std::move(error)}; }

// One request to the motor, one attempt, its answer decoded as `Answer`.
template <class Answer>
Exchange<Answer> motor_query(host::ActorHandle h, kw::MotorEndpoint endpoint, std::vector<std::uint8_t> payload,
                             host::Duration attempt) {
  // The caller must pair the endpoint with the right `Answer` type, as nothing here ties the two
  // together. A lost answer is not asked for again; it comes back as an error, with a different
  // context from one that arrived but did not decode.
  auto answer = co_await h.request(kw::kMotorNode, kw::wire_id(endpoint), std::move(payload), attempt);
  if (!answer)
    co_return std::unexpected(host_failure(std::move(answer.error()).context("Failed to receive motor response")));
  auto decoded = kw::decode<Answer>(answer->payload);
  if (!decoded)
    co_return std::unexpected(
        host_failure(host::error::with_context(decoded.error(), "Failed to deserialize motor response")));
  co_return std::move(*decoded);
}

template <class Request>
std::expected<std::vector<std::uint8_t>, host::HostError> encode_motor(const Request& request) {
  // The encoded bytes lie in this local buffer, so they are copied into a vector before the
  // function returns.
  std::array<std::uint8_t, kw::kPayloadBufferSize> buffer{};
  auto encoded = kw::encode(request, buffer);
  if (!encoded) return std::unexpected(host::error::with_context(encoded.error(), "Failed to serialize request"));
  return std::vector<std::uint8_t>(encoded->begin(), encoded->end());
}

// The field-less requests encode as one zero byte.
std::vector<std::uint8_t> no_fields() { return std::vector<std::uint8_t>(1, 0x00); }

kw::HSV wire_hsv(const dd::DrumHsv& c) { return kw::HSV{c.h, c.s, c.v}; }

// Gives all LEDs of one drum the same colour. The two drums have separate commands, and any drum
// other than tallyglass takes the timer's.
Exchange<void> led_exchange(host::ActorHandle h, protocol::Drum drum, dd::DrumHsv color) {
  km::LedRequest request;
  if (drum == protocol::Drum::tallyglass) {
    km::LedCommand::SetTallyglassLedColors all{};
    all.colors.fill(wire_hsv(color));
    request.command.v = all;
  } else {
    km::LedCommand::SetTimerLedColors all{};
    all.colors.fill(wire_hsv(color));
    request.command.v = all;
  }
  auto payload = encode_motor(request);
  if (!payload) co_return std::unexpected(host_failure(std::move(payload.error())));
  SCRIVANTA_CO_TRY(auto answer,
                   co_await motor_query<km::LedResponse>(h, kw::MotorEndpoint::Led, std::move(*payload), kLedAttempt));
  // A well-formed answer can still carry a refusal, so `success` is checked apart from the link
  // and decoding errors above.
  if (!answer.success) co_return std::unexpected(ExchangeError{dd::message_error("firmware rejected drum led")});
  co_return std::expected<void, ExchangeError>();
}

// Success means the frame was confirmed as sent, not that the motor acted on it, since no answer
// is read. `mode` is only a view: its bytes must still exist when the coroutine copies them, which
// holds for the constant arrays passed here.
Exchange<void> power_exchange(host::ActorHandle h, std::span<const std::uint8_t> mode) {
  auto sent = co_await h.send_confirmed(kw::kMotorNode, kw::wire_id(kw::MotorEndpoint::Power),
                                        std::vector<std::uint8_t>(mode.begin(), mode.end()));
  if (!sent)
    co_return std::unexpected(host_failure(std::move(sent.error()).context("Failed to send motor power request")));
  co_return std::expected<void, ExchangeError>();
}

// An unknown position becomes 0, so a 0 in an outcome does not prove that the drum stands at 0.
std::uint32_t known_or_zero(const km::Position& position) {
  if (auto* known = std::get_if<km::Position::Known>(&position.v)) return known->value;
  return 0;
}

// The visitor has one overload per command and no catch-all, so a new alternative in
// DrumDisplayCommand fails to compile until it is mapped here.
km::DisplayCommand wire_display(const dd::DrumDisplayCommand& command) {
  struct Visitor {
    km::DisplayCommand operator()(const dd::DrumAdopt& a) const { return {km::DisplayCommand::Adopt{a.value}}; }
    km::DisplayCommand operator()(const dd::DrumSetValue& s) const { return {km::DisplayCommand::SetValue{s.value}}; }
    km::DisplayCommand operator()(const dd::DrumHome&) const { return {km::DisplayCommand::Home{}}; }
  };
  return std::visit(Visitor{}, command);
}

// Sends the command and reduces the reply to a status and a position. The reply is either the
// motion's final report or, if there is none, the motor's acknowledgement, and the two are read
// differently. Only link and host failures become errors; a stall or refusal is a normal outcome.
Exchange<dd::DrumDisplayOutcome> display_exchange(host::ActorHandle h, dd::DrumDisplayCommand command) {
  const bool home = std::holds_alternative<dd::DrumHome>(command);
  // Homing waits up to 190 seconds for the report, adopting or setting a value up to 600.
  const host::Duration limit = home ? host::Duration(kHomeOutcomeLimit) : host::Duration(kMoveOutcomeLimit);
  auto result = co_await host::drum_display(h, wire_display(command), limit);
  if (!result) co_return std::unexpected(host_failure(std::move(result.error())));
  if (auto* outcome = std::get_if<km::MotionOutcome>(&*result)) {
    // Every outcome but Done counts as stalled, and the position is still passed on if the motor
    // knows it.
    const auto status =
        outcome->outcome == km::Outcome::Done ? dd::DrumDisplayStatus::ok : dd::DrumDisplayStatus::stalled;
    co_return dd::DrumDisplayOutcome{status, known_or_zero(outcome->position)};
  }
  // Without a report the admission decides. Done is a success, with the position taken from the
  // acknowledgement itself.
  const auto& ack = std::get<km::MotionAck>(*result);
  if (std::holds_alternative<km::Admission::Done>(ack.admission.v))
    co_return dd::DrumDisplayOutcome{dd::DrumDisplayStatus::ok, known_or_zero(ack.position)};
  // Kept apart from a stall so the caller can see that the drum has no known position. The 0 here
  // and in the last return is a filler, not a reading.
  if (std::holds_alternative<km::Admission::PositionUnknown>(ack.admission.v))
    co_return dd::DrumDisplayOutcome{dd::DrumDisplayStatus::not_adopted, 0};
  // Refused (no session, halted, busy); an accepted motion always ends with its report above.
  co_return dd::DrumDisplayOutcome{dd::DrumDisplayStatus::stalled, 0};
}

Exchange<dd::DrumJogOutcome> jog_exchange(host::ActorHandle h, protocol::Drum drum, std::int32_t ticks) {
  const km::Drum wire_drum = drum == protocol::Drum::tallyglass ? km::Drum::Tallyglass : km::Drum::Timer;
  // A jog never waits for the motion's report.
  auto result = co_await host::drum_jog(h, wire_drum, ticks, std::nullopt);
  if (!result) co_return std::unexpected(host_failure(std::move(result.error())));
  // Busy is an outcome and not an error, so a caller has to look at the flag even when the call
  // succeeds. The 0 is the same in both cases and says nothing about the drum.
  if (std::holds_alternative<host::JogBusy>(*result)) co_return dd::DrumJogOutcome{0, true};
  co_return dd::DrumJogOutcome{0, false};
}

}  // namespace

dd::AsyncOp<km::HealthResponse> KorrinSession::motor_health_report() {
  // Checked before anything is sent. Over BLE without the routing bit the call ends here; over USB
  // it goes on whatever the bits say.
  if (auto refused = require_ble_motor_routing(capability_bits(), transport_))
    co_return std::unexpected(std::move(*refused));
  // The copy lives in the coroutine frame, so the handle and the clock taken from it do not depend
  // on the session's member during the wait.
  auto h = host_;
  co_return co_await run_op<km::HealthResponse>(
      "motor health", kOpLimit, h.clock(),
      motor_query<km::HealthResponse>(h, kw::MotorEndpoint::Health, no_fields(), kHealthAttempt));
}

// The BLE check, the limit and the error handling all come from motor_health_report; this only
// reshapes its result.
dd::AsyncOp<dd::MotorHealth> KorrinSession::motor_health() {
  SCRIVANTA_CO_TRY(auto report, co_await motor_health_report());
  // The values are matched by position, so this order must follow the fields of dd::MotorHealth.
  // Swapping two of the same type, such as the stall counts, would still compile.
  co_return dd::MotorHealth{
      report.timer_displaying, report.timer_adopted, report.timer_stalls,      report.tallyglass_stalls,
      report.deep_idle,        report.timer_moving,  report.tallyglass_moving, report.tallyglass_pending_ticks};
}

dd::AsyncOp<dd::MagneticEncoderReading> KorrinSession::magnetic_encoder() {
  if (auto refused = require_ble_motor_routing(capability_bits(), transport_))
    co_return std::unexpected(std::move(*refused));
  auto h = host_;
  SCRIVANTA_CO_TRY(auto reading, co_await run_op<km::MagneticEncoderResponse>(
                                     "magnetic encoder", kOpLimit, h.clock(),
                                     motor_query<km::MagneticEncoderResponse>(h, kw::MotorEndpoint::MagneticEncoder,
                                                                              no_fields(), kEncoderAttempt)));
  // Also matched by position: the sector first, then the raw x, y and z values.
  co_return dd::MagneticEncoderReading{reading.sector, reading.x_raw, reading.y_raw, reading.z_raw};
}

dd::AsyncOp<std::string> KorrinSession::motor_version() {
  if (auto refused = require_ble_motor_routing(capability_bits(), transport_))
    co_return std::unexpected(std::move(*refused));
  auto h = host_;
  SCRIVANTA_CO_TRY(auto version,
                   co_await run_op<kw::VersionResponse>("motor version", kOpLimit, h.clock(),
                                                        host_exchange<kw::VersionResponse>(host::motor_version(h))));
  // Plain decimal numbers without padding: major 1, minor 4, patch 12 gives "1.4.12".
  co_return fmt::format("{}.{}.{}", version.major, version.minor, version.patch);
}

dd::AsyncOp<void> KorrinSession::drum_led(protocol::Drum drum, dd::DrumHsv color) {
  auto h = host_;
  co_return co_await run_op<void>("drum led", kOpLimit, h.clock(), led_exchange(h, drum, color));
}

dd::AsyncOp<dd::DrumDisplayOutcome> KorrinSession::motor_display(dd::DrumDisplayCommand command) {
  if (auto refused = require_ble_motor_routing(capability_bits(), transport_))
    co_return std::unexpected(std::move(*refused));
  auto h = host_;
  // The 30 seconds of kMotionLimit are shorter than either wait that display_exchange sets for the
  // report, 190 or 600 seconds.
  co_return co_await run_op<dd::DrumDisplayOutcome>("motor display", kMotionLimit, h.clock(),
                                                    display_exchange(h, command));
}

dd::AsyncOp<dd::DrumJogOutcome> KorrinSession::motor_jog(protocol::Drum drum, std::int32_t ticks) {
  auto h = host_;
  // Since the jog does not wait for a report, success says that the request was handled, not that
  // the drum has finished moving.
  co_return co_await run_op<dd::DrumJogOutcome>("motor jog", kMotionLimit, h.clock(), jog_exchange(h, drum, ticks));
}

dd::AsyncOp<void> KorrinSession::motor_halt() {
  // A halt is still subject to the BLE check, so without the routing bit it is refused and nothing
  // is sent.
  if (auto refused = require_ble_motor_routing(capability_bits(), transport_))
    co_return std::unexpected(std::move(*refused));
  // A halt must go out whatever else is running: no operation run, only the writer's confirmation.
  auto h = host_;
  auto sent = co_await power_exchange(h, kHaltPower);
  // With no run_op around the exchange, the failure has to be given its operation name here.
  if (!sent) co_return std::unexpected(exchange_failure("motor halt", std::move(sent.error())));
  co_return dd::OpResult<void>();
}

dd::AsyncOp<void> KorrinSession::motor_reset() {
  if (auto refused = require_ble_motor_routing(capability_bits(), transport_))
    co_return std::unexpected(std::move(*refused));
  // The two checks cover different cases: the first can refuse only on BLE, this one only on
  // transports other than USB and BLE. BLE with the routing bit passes both.
  if (auto refused = dfu_transport_refusal(transport_)) co_return std::unexpected(std::move(*refused));
  auto h = host_;
  // Unlike the halt, the reset goes through run_op and its limit. Its success likewise confirms
  // only the sending.
  co_return co_await run_op<void>("motor reset", kOpLimit, h.clock(), power_exchange(h, kResetPower));
}

}  // namespace scrivanta::korrin_driver
