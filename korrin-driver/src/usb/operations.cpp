// The keyboard's one-question operations: timer, word count, power timing, drum colours,
// storage counters, USB power delivery, key LEDs and the host OS profile of a transport.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "scrivanta/korrin_driver/korrin_session.hpp"
#include "scrivanta/korrin_host_core/command.hpp"
#include "scrivanta/korrin_wire/debug_text.hpp"
#include "scrivanta/korrin_wire/endpoints.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::korrin_driver {

namespace kw = korrin::wire;
namespace host = korrin::host;
using TimerCmd = kw::TimerPrimaryCommand;

namespace {

// Passed as the time for one attempt, with kPrimaryAttempts as the number of tries. It is separate
// from the kOpLimit that usb_pd_status gives to run_op.
constexpr auto kUsbPdAttemptTime = std::chrono::seconds(3);

// Puts a finished text in the OperationError arm of ExchangeError. exchange_failure hands that arm
// on unchanged, while a HostError gets a prefix there, so the text must make sense by itself.
ExchangeError own(std::string text) { return ExchangeError{dd::message_error(std::move(text))}; }

// The exchange's answer in the device-class form.
template <class Out, class In, class F>
Exchange<Out> mapped(Exchange<In> exchange, F convert) {
  // An error leaves the coroutine here unchanged, so convert runs only on a real answer. Both
  // parameters are taken by value and so live in the coroutine frame across the await.
  SCRIVANTA_CO_TRY(auto answer, co_await std::move(exchange));
  co_return convert(answer);
}

dd::DrumHsv drum_hsv(const kw::HSV& c) { return dd::DrumHsv{c.h, c.s, c.v}; }
dd::PowerConfig power_of(const kw::PowerConfigWire& p) { return dd::PowerConfig{p.dim_secs, p.sleep_secs}; }

// The exchanges borrow the operation's own copy of the handle, which outlives them.
Exchange<KorrinTimerState> timer_exchange(const host::ActorHandle& h, kw::TimerPrimaryRequest request) {
  // The reply to a timer command is read as a complete timer state whatever the command was, so
  // querying, controlling and configuring can share this one path.
  auto state = co_await host::timer(h, request);
  if (!state) co_return std::unexpected(ExchangeError{std::move(state.error())});
  co_return timer_state_from(*state);
}

// The set command answers with its own type. Repacking it as the get response lets reading,
// resetting and enabling return the same thing to callers.
Exchange<kw::TallyglassGetResponse> tallyglass_exchange(const host::ActorHandle& h, kw::TallyglassSetRequest request) {
  auto answer = co_await host::tallyglass_set(h, request);
  if (!answer) co_return std::unexpected(ExchangeError{std::move(answer.error())});
  co_return kw::TallyglassGetResponse{answer->enabled, answer->word_count};
}

// The serial is not asked of the keyboard: the caller passes in what the transport knew, and it is
// moved into the result beside the colours.
Exchange<DrumColorsResult> colors_exchange(const host::ActorHandle& h, kw::DrumColorsRequest request,
                                           std::optional<std::string> serial) {
  auto answer = co_await host::drum_colors(h, request);
  if (!answer) co_return std::unexpected(ExchangeError{std::move(answer.error())});
  // Filled by position. The five colours share one type, so swapping two of them would still
  // compile and show the wrong colour for a state.
  co_return DrumColorsResult{
      std::move(serial),           drum_hsv(answer->pomodoro_work), drum_hsv(answer->pomodoro_break),
      drum_hsv(answer->countdown), drum_hsv(answer->countup),       drum_hsv(answer->tallyglass)};
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when one is added.
std::string_view pd_error_name(kw::UsbPdError error) {
  switch (error) {
    case kw::UsbPdError::Timeout: return "Timeout";
    case kw::UsbPdError::NotConnected: return "NotConnected";
    case kw::UsbPdError::InvalidIndex: return "InvalidIndex";
    case kw::UsbPdError::RequestFailed: return "RequestFailed";
  }
  // Reached only by a number outside the four named values, which is then reported as
  // RequestFailed.
  return "RequestFailed";
}

Exchange<kw::PdContractStatus> usb_pd_exchange(const host::ActorHandle& h) {
  // A failure to get an answer and an answer that carries an error are different cases: the first
  // stays a HostError, the second becomes a text of our own below.
  auto answer = co_await host::primary_command<kw::UsbPdResponse>(
      h, kw::PrimaryEndpoint::UsbPd, kw::UsbPdRequest{kw::UsbPdCommand{kw::UsbPdCommand::GetStatus{}}},
      kUsbPdAttemptTime, kPrimaryAttempts);
  if (!answer) co_return std::unexpected(ExchangeError{std::move(answer.error())});
  if (auto* status = std::get_if<kw::UsbPdResponse::Status>(&answer->v)) co_return status->value;
  if (auto* error = std::get_if<kw::UsbPdResponse::Error>(&answer->v))
    co_return std::unexpected(own(fmt::format("device PD controller error: {}", pd_error_name(error->value))));
  // Any other alternative of the response is an error too, and its debug text goes into the
  // message so that the odd answer can be recognised in a log.
  co_return std::unexpected(own(fmt::format("unexpected usb_pd response: {}", kw::debug_text(*answer))));
}

// Folds two layers into one result: a host error is passed on, a delivered answer of false becomes
// the rejected text, and true becomes plain success. The command is taken by value and moved into
// the await.
Exchange<void> flag_exchange(host::Command<bool> command, std::string rejected) {
  auto ok = co_await std::move(command);
  if (!ok) co_return std::unexpected(ExchangeError{std::move(ok.error())});
  if (!*ok) co_return std::unexpected(own(std::move(rejected)));
  co_return std::expected<void, ExchangeError>();
}

// The index goes out as given. An answer with ok false becomes an error that names the index, so a
// caller setting several transports can tell which one was refused.
Exchange<void> os_profile_exchange(const host::ActorHandle& h, std::uint8_t index, kw::OsKind os) {
  auto answer = co_await host::primary_command<kw::OsProfileSetResponse>(h, kw::PrimaryEndpoint::OsProfileSet,
                                                                         kw::OsProfileSetRequest{index, os});
  if (!answer) co_return std::unexpected(ExchangeError{std::move(answer.error())});
  if (!answer->ok)
    co_return std::unexpected(own(fmt::format("firmware rejected os_profile_set for transport index {}", index)));
  co_return std::expected<void, ExchangeError>();
}

// Maps by name, so the two enums need not share numbers. Unset is a value that can be sent like
// the others, and it also serves for a number outside the enum.
kw::OsKind os_kind_of(protocol::OsProfile os) {
  switch (os) {
    case protocol::OsProfile::macos: return kw::OsKind::Macos;
    case protocol::OsProfile::windows: return kw::OsKind::Windows;
    case protocol::OsProfile::linux_os: return kw::OsKind::Linux;
    case protocol::OsProfile::ios: return kw::OsKind::Ios;
    case protocol::OsProfile::android: return kw::OsKind::Android;
    case protocol::OsProfile::unset: return kw::OsKind::Unset;
  }
  return kw::OsKind::Unset;
}

// The protocol has one flat list of modes, while the wire nests the phase inside Pomodoro:
// pomodoro_break becomes Pomodoro holding Break. timer_state_from does the reverse, so a new mode
// has to be added in both.
kw::TimerMode wire_mode(protocol::TimerMode mode) {
  switch (mode) {
    case protocol::TimerMode::pomodoro_work: return kw::TimerMode{kw::TimerMode::Pomodoro{kw::PomodoroPhase::Work}};
    case protocol::TimerMode::pomodoro_break: return kw::TimerMode{kw::TimerMode::Pomodoro{kw::PomodoroPhase::Break}};
    case protocol::TimerMode::count_up: return kw::TimerMode{kw::TimerMode::CountUp{}};
    case protocol::TimerMode::count_down: return kw::TimerMode{kw::TimerMode::CountDown{}};
  }
  return kw::TimerMode{kw::TimerMode::CountUp{}};
}

// Two names change on the way: Pause is sent as Stop and CycleMode as NextTimerMode.
kw::TimerPrimaryCommand control_command(TimerControl action) {
  switch (action) {
    case TimerControl::Start: return {TimerCmd::Start{}};
    case TimerControl::Pause: return {TimerCmd::Stop{}};
    case TimerControl::Reset: return {TimerCmd::Reset{}};
    case TimerControl::CycleMode: return {TimerCmd::NextTimerMode{}};
    case TimerControl::Rehome: return {TimerCmd::Rehome{}};
  }
  // A number outside the enum turns into a state query rather than an action. timer_control
  // already refuses such numbers before it casts.
  return {TimerCmd::GetState{}};
}

// The key LEDs take hue (degrees), saturation and value; the service's colours are red, green, blue.
kw::HSV hsv_of(dd::LedColour rgb) {
  const double r = rgb.red / 255.0, g = rgb.green / 255.0, b = rgb.blue / 255.0;
  // The largest channel gives the value, and the spread between largest and smallest gives
  // saturation and hue. All three channels are in the range 0 to 1 by now.
  const double max = std::max({r, g, b}), min = std::min({r, g, b}), delta = max - min;
  double hue = 0;
  // Greys have no spread, so they skip the divisions by delta and keep hue 0.
  if (delta > 0) {
    // Each branch measures from the strongest channel: red at 0 degrees, green at 120, blue at
    // 240. When two channels tie for the maximum, either formula gives the same hue, so the order
    // of the tests does not matter.
    if (max == r)
      hue = 60 * std::fmod((g - b) / delta, 6.0);
    else if (max == g)
      hue = 60 * ((b - r) / delta + 2);
    else
      hue = 60 * ((r - g) / delta + 4);
  }
  // fmod keeps the sign of its first argument, so reds that lean to blue come out negative. Red
  // 255, green 0, blue 128 gives about -30.1, which becomes 329.9 and is rounded to 330.
  if (hue < 0) hue += 360;
  // Black has a maximum of 0, and the test avoids dividing 0 by 0.
  const double saturation = max > 0 ? delta / max : 0;
  // Rounding can reach 360: red 255, green 0, blue 1 gives about 359.8. The remainder brings that
  // back to 0, which keeps the hue in 0 to 359.
  return kw::HSV{static_cast<std::uint16_t>(std::lround(hue) % 360),
                 static_cast<std::uint8_t>(std::lround(saturation * 255)),
                 static_cast<std::uint8_t>(std::lround(max * 255))};
}

}  // namespace

// Flattens the wire's nested mode into one enum plus two derived fields, counts_down and
// target_minutes, so that callers need not know which of the three configured durations applies.
KorrinTimerState timer_state_from(const kw::TimerState& wire) {
  KorrinTimerState out;
  if (auto* pomodoro = std::get_if<kw::TimerMode::Pomodoro>(&wire.mode.v)) {
    const bool work = pomodoro->value == kw::PomodoroPhase::Work;
    out.mode = work ? protocol::TimerMode::pomodoro_work : protocol::TimerMode::pomodoro_break;
    out.counts_down = true;
    // The target follows the phase: with 25 work minutes and 5 break minutes, the Break phase
    // gives 5.
    out.target_minutes = work ? wire.work_minutes : wire.break_minutes;
  } else if (std::holds_alternative<kw::TimerMode::CountDown>(wire.mode.v)) {
    out.mode = protocol::TimerMode::count_down;
    out.counts_down = true;
    out.target_minutes = wire.countdown_minutes;
  } else {
    // Counting up has no target, so counts_down and target_minutes keep the defaults of
    // KorrinTimerState.
    out.mode = protocol::TimerMode::count_up;
  }
  out.running = wire.running;
  out.total_seconds = wire.total_seconds;
  // The three durations are copied in any mode, so a caller can show or resend the whole
  // configuration while another mode is running.
  out.work_minutes = wire.work_minutes;
  out.break_minutes = wire.break_minutes;
  out.countdown_minutes = wire.countdown_minutes;
  return out;
}

dd::AsyncOp<dd::StorageStats> KorrinSession::storage_stats() {
  auto h = host_;
  // The operations below share this shape: run_op gets a label, the limit, the clock and the
  // exchange to await. The lambda here fills StorageStats by position from the wire answer.
  co_return co_await run_op<dd::StorageStats>(
      "storage_stats", kOpLimit, h.clock(),
      primary<kw::StorageStatsResponse>(
          h, kw::PrimaryEndpoint::StorageStats, kw::StorageStatsRequest{}, [](const kw::StorageStatsResponse& r) {
            return dd::StorageStats{r.device_storage_erases, r.bootloader_state_erases, r.uptime_seconds};
          }));
}

dd::AsyncOp<KorrinTimerState> KorrinSession::timer_state() {
  auto h = host_;
  co_return co_await run_op<KorrinTimerState>("timer GetState", kOpLimit, h.clock(),
                                              timer_exchange(h, kw::TimerPrimaryRequest{{TimerCmd::GetState{}}}));
}

// The reply already holds a timer state, so no separate query follows the action.
dd::AsyncOp<KorrinTimerState> KorrinSession::timer_action(TimerControl action) {
  auto h = host_;
  co_return co_await run_op<KorrinTimerState>("timer control", kOpLimit, h.clock(),
                                              timer_exchange(h, kw::TimerPrimaryRequest{control_command(action)}));
}

dd::AsyncOp<KorrinTimerState> KorrinSession::timer_configure(protocol::TimerMode mode, std::uint16_t work_minutes,
                                                             std::uint16_t break_minutes,
                                                             std::uint16_t countdown_minutes) {
  auto h = host_;
  // Mode and durations travel in a single command. The three durations are sent even when the mode
  // uses none of them, so a caller changing one value must supply the others as well.
  const kw::TimerConfig config{wire_mode(mode), work_minutes, break_minutes, countdown_minutes};
  co_return co_await run_op<KorrinTimerState>(
      "timer configure", kOpLimit, h.clock(),
      timer_exchange(h, kw::TimerPrimaryRequest{{TimerCmd::Configure{config}}}));
}

// No conversion is passed to primary here, so the wire answer itself is the result; tallyglass_get
// turns it into the device-class type.
dd::AsyncOp<kw::TallyglassGetResponse> KorrinSession::tallyglass_state() {
  auto h = host_;
  co_return co_await run_op<kw::TallyglassGetResponse>(
      "tallyglass_get", kOpLimit, h.clock(),
      primary<kw::TallyglassGetResponse>(h, kw::PrimaryEndpoint::TallyglassGet, kw::TallyglassGetRequest{}));
}

dd::AsyncOp<kw::TallyglassGetResponse> KorrinSession::tallyglass_reset_count() {
  auto h = host_;
  co_return co_await run_op<kw::TallyglassGetResponse>(
      "tallyglass reset", kOpLimit, h.clock(),
      tallyglass_exchange(h, kw::TallyglassSetRequest{{kw::TallyglassSetCommand::ResetCount{}}}));
}

dd::AsyncOp<kw::TallyglassGetResponse> KorrinSession::tallyglass_enable(bool enabled) {
  auto h = host_;
  co_return co_await run_op<kw::TallyglassGetResponse>(
      "tallyglass set-enabled", kOpLimit, h.clock(),
      tallyglass_exchange(h, kw::TallyglassSetRequest{{kw::TallyglassSetCommand::SetEnabled{enabled}}}));
}

// Reading and writing share one endpoint: an empty optional asks for the values, and
// power_config_set fills it to change them.
dd::AsyncOp<dd::PowerConfig> KorrinSession::power_config_get() {
  auto h = host_;
  co_return co_await run_op<dd::PowerConfig>(
      "power config get", kOpLimit, h.clock(),
      primary<kw::PowerConfigResponse>(h, kw::PrimaryEndpoint::PowerConfig, kw::PowerConfigRequest{std::nullopt},
                                       [](const kw::PowerConfigResponse& r) { return power_of(r.config); }));
}

// The result is built from the keyboard's answer and not from the arguments, so callers should
// display what comes back.
dd::AsyncOp<dd::PowerConfig> KorrinSession::power_config_set(std::uint16_t dim_secs, std::uint16_t sleep_secs) {
  auto h = host_;
  co_return co_await run_op<dd::PowerConfig>(
      "power config set", kOpLimit, h.clock(),
      primary<kw::PowerConfigResponse>(h, kw::PrimaryEndpoint::PowerConfig,
                                       kw::PowerConfigRequest{kw::PowerConfigWire{dim_secs, sleep_secs}},
                                       [](const kw::PowerConfigResponse& r) { return power_of(r.config); }));
}

dd::AsyncOp<DrumColorsResult> KorrinSession::drum_colors_get() {
  auto h = host_;
  co_return co_await run_op<DrumColorsResult>(
      "drum colors get", kOpLimit, h.clock(),
      colors_exchange(h, kw::DrumColorsRequest{{kw::DrumColorsCommand::Get{}}}, transport_serial_));
}

dd::AsyncOp<DrumColorsResult> KorrinSession::drum_colors_set(protocol::DrumColorSlot slot, dd::DrumHsv color) {
  auto h = host_;
  // The slot is cast by number, unlike the OS profile, which is mapped by name. DrumColorSlot and
  // DrumState must therefore keep the same numbering. The answer carries all five colours and not
  // just the one set.
  const kw::DrumColorsCommand::Set set{static_cast<kw::DrumState>(slot), kw::HSV{color.h, color.s, color.v}};
  co_return co_await run_op<DrumColorsResult>("drum colors set", kOpLimit, h.clock(),
                                              colors_exchange(h, kw::DrumColorsRequest{{set}}, transport_serial_));
}

dd::AsyncOp<dd::UsbPdStatus> KorrinSession::usb_pd_status() {
  auto h = host_;
  co_return co_await run_op<dd::UsbPdStatus>(
      "usb_pd GetStatus", kOpLimit, h.clock(),
      mapped<dd::UsbPdStatus>(usb_pd_exchange(h), [](const kw::PdContractStatus& p) {
        // Another fill by position: two flags come first, then four electrical readings in
        // millivolts and milliamperes, where a swapped pair would go unnoticed by the compiler.
        return dd::UsbPdStatus{p.contract_exists, p.connected,          p.vbus_mv,
                               p.pdo_voltage_mv,  p.pdo_max_current_ma, p.operating_current_ma};
      }));
}

dd::AsyncOp<void> KorrinSession::os_profile_set_for(std::uint8_t transport_index, protocol::OsProfile os) {
  auto h = host_;
  co_return co_await run_op<void>("os_profile_set", kOpLimit, h.clock(),
                                  os_profile_exchange(h, transport_index, os_kind_of(os)));
}

// Takes a colour that is already in the LEDs' own form. The two whole-keyboard entry points
// further down both end here.
dd::AsyncOp<void> KorrinSession::led_set_all_hsv(kw::HSV color) {
  auto h = host_;
  co_return co_await run_op<void>("led set-all", kOpLimit, h.clock(),
                                  flag_exchange(host::led(h, kw::LedRequest{{kw::LedCommand::SetAllLedColors{color}}}),
                                                "firmware rejected led set-all"));
}

dd::AsyncOp<void> KorrinSession::led_set_hsv(std::uint8_t row, std::uint8_t col, kw::HSV color) {
  auto h = host_;
  co_return co_await run_op<void>(
      "led set", kOpLimit, h.clock(),
      flag_exchange(host::led(h, kw::LedRequest{{kw::LedCommand::SetLedColor{row, col, color}}}),
                    "firmware rejected led set"));
}

// ---- the device manager's forms of the same operations ----

// The keyboard numbers its transports as the slots are numbered: 0 USB, 1 to 3 Bluetooth.
dd::AsyncOp<void> KorrinSession::os_profile_set(std::uint8_t slot_index, protocol::OsProfile os_profile) {
  return os_profile_set_for(slot_index, os_profile);
}
dd::AsyncOp<void> KorrinSession::led_set_all(dd::LedColour colour) { return led_set_all_hsv(hsv_of(colour)); }
// The manager numbers the keys row by row, 16 to a row.
dd::AsyncOp<void> KorrinSession::led_set(std::uint8_t led, dd::LedColour colour) {
  // Splits the running number into row and column: LED 37 is row 2, column 5. The casts lose
  // nothing, as a std::uint8_t gives at most 15 for either part.
  return led_set_hsv(static_cast<std::uint8_t>(led / 16), static_cast<std::uint8_t>(led % 16), hsv_of(colour));
}

// The colour is already hue, saturation and value, so it is repacked without going through hsv_of
// and its rounding.
dd::AsyncOp<void> KorrinSession::key_led_set(std::uint8_t row, std::uint8_t col, dd::DrumHsv colour) {
  return led_set_hsv(row, col, kw::HSV{colour.h, colour.s, colour.v});
}
dd::AsyncOp<void> KorrinSession::key_led_set_all(dd::DrumHsv colour) {
  return led_set_all_hsv(kw::HSV{colour.h, colour.s, colour.v});
}

namespace {
dd::TimerState manager_timer(const KorrinTimerState& s) {
  // total_seconds is used twice. In a mode that counts down it is also the time remaining, so 90
  // gives base 90 and remaining 90; counting up, the same 90 gives base 90 and remaining 0.
  return dd::TimerState{.running = s.running,
                        .mode = static_cast<std::uint8_t>(s.mode),
                        .base_seconds = s.total_seconds,
                        .remaining_seconds = s.counts_down ? s.total_seconds : 0,
                        .counts_down = s.counts_down,
                        .target_minutes = s.target_minutes,
                        .work_minutes = s.work_minutes,
                        .break_minutes = s.break_minutes,
                        .countdown_minutes = s.countdown_minutes};
}
}  // namespace

dd::AsyncOp<dd::TimerState> KorrinSession::timer_get_state() {
  SCRIVANTA_CO_TRY(auto state, co_await timer_state());
  co_return manager_timer(state);
}
dd::AsyncOp<dd::TimerState> KorrinSession::timer_control(std::uint8_t command) {
  // Checked before the cast, so nothing is sent for an unknown number. The test relies on Rehome
  // having the highest value in TimerControl: an action added after it is refused until this bound
  // moves.
  if (command > static_cast<std::uint8_t>(TimerControl::Rehome))
    co_return std::unexpected(dd::message_error(fmt::format("unknown timer action {}", command)));
  SCRIVANTA_CO_TRY(auto state, co_await timer_action(static_cast<TimerControl>(command)));
  co_return manager_timer(state);
}
dd::AsyncOp<dd::TallyglassState> KorrinSession::tallyglass_get() {
  SCRIVANTA_CO_TRY(auto state, co_await tallyglass_state());
  co_return dd::TallyglassState{state.enabled, state.word_count};
}
dd::AsyncOp<dd::TallyglassState> KorrinSession::tallyglass_reset() {
  // As in the other manager forms, a failure returns here with the error of the inner operation,
  // and only a real answer is repacked.
  SCRIVANTA_CO_TRY(auto state, co_await tallyglass_reset_count());
  co_return dd::TallyglassState{state.enabled, state.word_count};
}
dd::AsyncOp<dd::TallyglassState> KorrinSession::tallyglass_set_enabled(bool enabled) {
  SCRIVANTA_CO_TRY(auto state, co_await tallyglass_enable(enabled));
  co_return dd::TallyglassState{state.enabled, state.word_count};
}

}  // namespace scrivanta::korrin_driver
