// The read-only questions: ping, the snapshot's six probes, diag, the build, the radio.

#include <fmt/format.h>

#include "scrivanta/korrin_driver/korrin_session.hpp"
#include "scrivanta/korrin_host_core/command.hpp"
#include "scrivanta/korrin_host_core/motor.hpp"
#include "scrivanta/korrin_wire/endpoints.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::korrin_driver {

namespace kw = korrin::wire;
namespace host = korrin::host;
using protocol::json::Value;

namespace {

// Used for the diag request alone; the other probes take the default attempt time of probe.
constexpr auto kDiagAttemptTime = 1500ms;

std::string version_text(const kw::VersionResponse& v) { return fmt::format("{}.{}.{}", v.major, v.minor, v.patch); }

template <class Response, class Request>
asio::awaitable<std::expected<Response, host::HostError>> probe(const host::ActorHandle& h, kw::PrimaryEndpoint ep,
                                                                Request request,
                                                                host::Duration attempt = kPrimaryAttemptTime) {
  // The request is a by-value parameter and lives in this frame until the command ends. The handle
  // is only a reference, so the caller must keep it alive across the await.
  co_return co_await host::primary_command<Response>(h, ep, request, attempt, kPrimaryAttempts);
}

void warn(std::string_view message, std::initializer_list<platform::LogField> fields) {
  dd::trace::log(platform::LogLevel::Warn, kUsbTarget, message, fields);
}

// Each Latin-1 byte is also its Unicode code point, so bytes from 0x80 up need two UTF-8 bytes:
// 0xE9 becomes 0xC3 0xA9. The result is valid UTF-8 for any input.
std::string latin1_to_utf8(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::uint8_t b : bytes) {
    // A zero byte ends the text, so padding after a short string in a fixed array is dropped.
    if (b == 0) break;
    if (b < 0x80) {
      out += static_cast<char>(b);
    } else {
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

std::string_view channel_name(kw::BuildChannel channel) {
  switch (channel) {
    case kw::BuildChannel::Release: return "Release";
    case kw::BuildChannel::Beta: return "Beta";
    case kw::BuildChannel::Alpha: return "Alpha";
  }
  return "Release";
}

// Sends its questions one after another. Only the version is required; a later question that fails
// leaves its fields at their defaults, so callers must expect partial information. The parameters
// are taken by value because the coroutine outlives the call expression.
Exchange<dd::DeviceInfo> snapshot_exchange(host::ActorHandle h, std::uint64_t bits, dd::Transport transport,
                                           std::optional<std::string> transport_serial) {
  dd::DeviceInfo info;
  auto version = co_await host::version(h);
  // Without a version there is no snapshot, and the remaining questions are not asked.
  if (!version) co_return std::unexpected(ExchangeError{std::move(version.error())});
  info.firmware_version = version_text(*version);

  auto serial = co_await probe<kw::SerialNumberResponse>(h, kw::PrimaryEndpoint::SerialNumber,
                                                         kw::SerialNumberRequest{kw::SerialNumberRequest::Get{}});
  // Three cases are kept apart: a failed probe and an answer that belongs to a set request are
  // logged, while NotSet is normal and stays silent. In each of them info.serial stays empty for
  // the fallback at the end.
  if (!serial) {
    warn("serial-number probe failed", {{"error", serial.error().full_display()}});
  } else if (auto* text = std::get_if<kw::SerialNumberResponse::Serial>(&serial->v)) {
    // Copied into a string of its own, because the view points into the answer, which is gone when
    // the coroutine ends.
    info.serial = std::string(text->value.text.view());
  } else if (!std::holds_alternative<kw::SerialNumberResponse::NotSet>(serial->v)) {
    const bool ok = std::holds_alternative<kw::SerialNumberResponse::SetOk>(serial->v);
    warn("unexpected serial-number response; treating as not-set", {{"other", ok ? "SetOk" : "SetError"}});
  }

  auto battery = co_await probe<kw::BatteryResponse>(h, kw::PrimaryEndpoint::Battery, kw::BatteryRequest{});
  if (!battery) {
    warn("battery probe failed", {{"error", battery.error().full_display()}});
  } else if (auto* status = std::get_if<kw::BatteryResponse::Status>(&battery->v)) {
    info.battery.percent = status->rsoc;
    info.battery.voltage_mv = status->voltage_mv;
  }

  auto charger = co_await probe<kw::ChargerResponse>(
      h, kw::PrimaryEndpoint::Charger, kw::ChargerRequest{kw::ChargerCommand{kw::ChargerCommand::GetCurrent{}}});
  // Stays false unless the charger reports a current above 0. A failed charger probe is not logged
  // and reads the same as not charging.
  bool charging = false;
  if (charger) {
    if (auto* current = std::get_if<kw::ChargerResponse::Current>(&charger->v)) charging = current->value > 0;
  }
  info.battery.charging = charging;

  // Over Bluetooth the motor's version is asked only if the keyboard advertises routing for it; on
  // other transports it is asked regardless of the bit.
  if (transport != dd::Transport::Ble || has_bit(bits, cap_bit::kBleMotorRouting)) {
    auto motor = co_await host::motor_version(h);
    if (motor)
      info.motor_firmware_version = version_text(*motor);
    else
      warn("motor version probe failed", {{"error", motor.error().full_display()}});
  }

  // Asked only when advertised, so a keyboard without this endpoint causes neither a request nor a
  // warning.
  if (has_bit(bits, cap_bit::kHardwareId)) {
    auto id = co_await probe<kw::HardwareIdResponse>(h, kw::PrimaryEndpoint::HardwareId, kw::HardwareIdRequest{});
    if (id) {
      info.nrf_device_id = nrf_device_id_text(*id);
      info.ble_mac = ble_mac_text(*id);
    } else {
      warn("hardware-id probe failed", {{"error", id.error().full_display()}});
    }
  }

  // The keyboard's own serial wins, and an empty one counts as missing. This must come last, since
  // it moves the transport's serial, which may itself be absent.
  if (!info.serial || info.serial->empty()) info.serial = std::move(transport_serial);
  co_return info;
}

Exchange<kw::BuildInfoResponse> build_info_exchange(host::ActorHandle h, std::uint64_t bits) {
  // Refused here without sending anything, so the caller gets a clear reason instead of whatever
  // the keyboard would make of the request.
  if (!has_bit(bits, cap_bit::kBuildInfo))
    co_return std::unexpected(ExchangeError{not_advertised("BUILD_INFO (predates proc 198)")});
  co_return co_await host_exchange(
      probe<kw::BuildInfoResponse>(h, kw::PrimaryEndpoint::BuildInfo, kw::BuildInfoRequest{}));
}

Value diag_json(const kw::DiagResponse& d) {
  Value v = Value::empty_object();
  // A reading that is absent is stored as a default Value, so both battery keys are present in
  // every report.
  auto opt = [](const std::optional<std::uint16_t>& x) { return x ? Value(*x) : Value(); };
  v.set("reset_reason", d.reset_reason);
  v.set("uptime_seconds", d.uptime_seconds);
  v.set("frames_dropped", d.frames_dropped);
  v.set("battery_rsoc", opt(d.battery_rsoc));
  v.set("battery_voltage_mv", opt(d.battery_voltage_mv));
  v.set("motor_consecutive_misses", d.motor_consecutive_misses);
  v.set("motor_resets", d.motor_resets);
  v.set("motor_last_pong_seconds", d.motor_last_pong_seconds);
  v.set("fault_source", d.fault_source);
  v.set("fault_cfsr", d.fault_cfsr);
  v.set("fault_mmfar", d.fault_mmfar);
  v.set("fault_hfsr", d.fault_hfsr);
  v.set("fault_pc", d.fault_pc);
  v.set("estop_count", d.estop_count);
  v.set("bounce_edges_suppressed", d.bounce_edges_suppressed);
  v.set("timer_commands_dropped", d.timer_commands_dropped);
  v.set("boot_state", d.boot_state);
  v.set("escape_press_halts", d.escape_press_halts);
  v.set("estop_last_reason", d.estop_last_reason);
  v.set("estop_health_answers", d.estop_health_answers);
  return v;
}

}  // namespace

// The bytes come lowest first and are printed highest first: 5F 4E 3D 2C 1B 0A gives
// 0A:1B:2C:3D:4E:5F. The extra bits are merged into bytes[5] alone, the one printed first.
std::string address_text(std::span<const std::uint8_t, 6> bytes, std::uint8_t first_printed_or) {
  return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", bytes[5] | first_printed_or, bytes[4], bytes[3],
                     bytes[2], bytes[1], bytes[0]);
}

// The device id's halves and the address's six bytes come as the chip's two 32-bit registers
// each, low register first.
std::string nrf_device_id_text(const kw::HardwareIdResponse& answer) {
  // The high half is printed first, each half padded to eight digits: halves 00000001 and ABCDEF00
  // give ABCDEF0000000001.
  return fmt::format("{:08X}{:08X}", answer.device_id[1], answer.device_id[0]);
}

std::string ble_mac_text(const kw::HardwareIdResponse& answer) {
  std::array<std::uint8_t, 6> bytes{};
  // Takes the registers apart from the low byte up. With 0x2C3D4E5F and 0x00000A1B the bytes are
  // 5F 4E 3D 2C 1B 0A; the upper half of the second register is not used.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(answer.device_addr[0] >> (8 * i));
  for (int i = 0; i < 2; ++i) bytes[4 + i] = static_cast<std::uint8_t>(answer.device_addr[1] >> (8 * i));
  // A static random address has its two top bits set, so they are added for type 1: a first byte
  // of 0A is printed as CA. Other types are printed as they stand.
  return address_text(bytes, answer.device_addr_type == 1 ? 0xC0 : 0);
}

// The version is the one question that can fail this exchange, which is why the extra text names
// it.
dd::AsyncOp<dd::DeviceInfo> KorrinSession::snapshot() {
  auto h = host_;
  co_return co_await run_op<dd::DeviceInfo>("snapshot", kOpLimit, h.clock(),
                                            snapshot_exchange(h, capability_bits(), transport_, transport_serial_),
                                            "query version");
}

// There is no separate ping request: a version answer proves that the keyboard responds, and its
// numbers are the result.
dd::AsyncOp<Value> KorrinSession::ping() {
  auto h = host_;
  SCRIVANTA_CO_TRY(auto answer, co_await run_op<kw::VersionResponse>("ping/version", kOpLimit, h.clock(),
                                                                     host_exchange(host::version(h))));
  co_return Value::object({{"major", answer.major}, {"minor", answer.minor}, {"patch", answer.patch}});
}

dd::AsyncOp<kw::DiagResponse> KorrinSession::diag_counters() {
  auto h = host_;
  co_return co_await run_op<kw::DiagResponse>(
      "diag", kOpLimit, h.clock(),
      host_exchange(probe<kw::DiagResponse>(h, kw::PrimaryEndpoint::Diag, kw::DiagRequest{}, kDiagAttemptTime)));
}

// Turns the typed counters into JSON; callers that want the numbers themselves use diag_counters.
dd::AsyncOp<Value> KorrinSession::diag() {
  SCRIVANTA_CO_TRY(auto counters, co_await diag_counters());
  co_return diag_json(counters);
}

dd::AsyncOp<kw::BuildInfoResponse> KorrinSession::build_info_report() {
  auto h = host_;
  co_return co_await run_op<kw::BuildInfoResponse>("build_info", kOpLimit, h.clock(),
                                                   build_info_exchange(h, capability_bits()));
}

dd::AsyncOp<Value> KorrinSession::build_info() {
  SCRIVANTA_CO_TRY(auto report, co_await build_info_report());
  Value v = Value::empty_object();
  v.set("major", report.major);
  v.set("minor", report.minor);
  v.set("patch", report.patch);
  v.set("channel", channel_name(report.channel));
  v.set("git_short_hash", latin1_to_utf8(report.git_short_hash));
  v.set("signed", report.signed_);
  co_return v;
}

dd::AsyncOp<std::optional<RadioStatusReport>> KorrinSession::ble_radio_status() {
  // A keyboard that does not advertise this gives an empty optional and not an error, unlike
  // build_info, so callers must handle both.
  if (!has_bit(capability_bits(), cap_bit::kBleRadioStatus)) co_return std::optional<RadioStatusReport>();
  auto h = host_;
  SCRIVANTA_CO_TRY(auto answer, co_await run_op<kw::BleRadioStatusResponse>(
                                    "ble_radio_status", kOpLimit, h.clock(),
                                    host_exchange(probe<kw::BleRadioStatusResponse>(
                                        h, kw::PrimaryEndpoint::BleRadioStatus, kw::BleRadioStatusRequest{}))));
  RadioStatusReport report;
  for (std::size_t i = 0; i < 3; ++i) report.slots[i] = {answer.slots[i].connected, answer.slots[i].rssi_dbm};
  // Values above 2 fit none of the three slots, so report.advertising then keeps its default.
  if (answer.advertising <= 2) report.advertising = answer.advertising;
  report.tx_power_dbm = answer.tx_power_dbm;
  report.address = address_text(answer.address);
  report.address_type = answer.address_type == 0   ? AddressType::Public
                        : answer.address_type == 1 ? AddressType::RandomStatic
                                                   : AddressType::Other;
  co_return report;
}

dd::AsyncOp<std::array<std::int8_t, 3>> KorrinSession::ble_rssi() {
  auto h = host_;
  SCRIVANTA_CO_TRY(auto answer,
                   co_await run_op<kw::BleRssiResponse>("ble rssi", kOpLimit, h.clock(),
                                                        host_exchange(probe<kw::BleRssiResponse>(
                                                            h, kw::PrimaryEndpoint::BleRssi, kw::BleRssiRequest{}))));
  std::array<std::int8_t, 3> out{};
  // A slot without a reading becomes 0, so a 0 in the result has to be read as no signal known.
  for (std::size_t i = 0; i < 3; ++i) out[i] = answer.rssi_dbm[i].value_or(0);
  co_return out;
}

}  // namespace scrivanta::korrin_driver
