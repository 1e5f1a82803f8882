// Byte table of every message type: each representative value encodes to the bytes written out
// by hand (value bytes, then the inner CRC, checked separately against the CRC routine), and the
// bytes decode back to a value that encodes the same.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "scrivanta/korrin_wire/codec.hpp"
#include "scrivanta/korrin_wire/crc8.hpp"
#include "scrivanta/korrin_wire/endpoint_types.hpp"
#include "scrivanta/korrin_wire/motor_messages.hpp"
#include "scrivanta/korrin_wire/notification.hpp"
#include "scrivanta/korrin_wire/primary_messages.hpp"
#include "wire_test_util.hpp"

namespace korrin::wire {
namespace {

using testing::hex;
using testing::to_hex;

struct ByteCase {
  std::string name;
  std::string body;  // the value's bytes, without the CRC
  std::function<std::expected<std::vector<std::uint8_t>, WireError>()> encode;
  std::function<std::expected<std::vector<std::uint8_t>, WireError>(std::span<const std::uint8_t>)> reencode;
};

void PrintTo(const ByteCase& c, std::ostream* os) { *os << c.name; }

template <class T>
ByteCase bytes_case(std::string name, T value, std::string body) {
  auto enc = [](const T& v) -> std::expected<std::vector<std::uint8_t>, WireError> {
    std::vector<std::uint8_t> buf(kPayloadBufferSize);
    auto r = encode(v, buf);
    if (!r) return std::unexpected(r.error());
    return std::vector<std::uint8_t>(r->begin(), r->end());
  };
  return ByteCase{std::move(name), std::move(body), [value, enc] { return enc(value); },
                  [enc](std::span<const std::uint8_t> payload) -> std::expected<std::vector<std::uint8_t>, WireError> {
                    auto d = decode<T>(payload);
                    if (!d) return std::unexpected(d.error());
                    return enc(*d);
                  }};
}

std::array<std::uint8_t, 6> addr() { return {1, 2, 3, 4, 5, 6}; }
template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t b) {
  std::array<std::uint8_t, N> a;
  a.fill(b);
  return a;
}
const std::uint8_t kLogBytes[] = {1, 2};
const std::uint8_t kChunkBytes[] = {0xAA, 0xBB, 0xCC};

std::vector<ByteCase> primary_cases() {
  std::array<std::uint8_t, 32> hash;
  for (std::size_t i = 0; i < 32; ++i) hash[i] = static_cast<std::uint8_t>(i);
  std::string hash_hex;
  for (std::size_t i = 0; i < 32; ++i) hash_hex += " " + to_hex(std::vector<std::uint8_t>{hash[i]});
  KeymapGetAllResponse page{true, 1, 0, {}};
  page.entries.push_back({KeyId{KeyId::Matrix{2, 4}}, Binding{Binding::Keycode{0, 4}}});
  UsbPdResponse pdos{UsbPdResponse::PdoList{{SourcePdo{SourcePdo::Fixed{5000, 3000}}}}};
  LescOob oob{LeAddress{addr(), LeAddressKind::Public}, filled<16>(0xAA), filled<16>(0x55)};
  std::string oob_hex = "01 02 03 04 05 06 00" + std::string(16 * 3, ' ');
  oob_hex = "01 02 03 04 05 06 00";
  for (int i = 0; i < 16; ++i) oob_hex += " AA";
  for (int i = 0; i < 16; ++i) oob_hex += " 55";
  return {
      bytes_case("EchoRequest", EchoRequest{"hi"}, "02 68 69"),
      bytes_case("EchoResponse", EchoResponse{"ok"}, "02 6F 6B"),
      bytes_case("DfuRequest Chunk", DfuRequest{DfuRequest::Chunk{512, kChunkBytes}}, "00 80 04 03 AA BB CC"),
      bytes_case("DfuRequest Done", DfuRequest{DfuRequest::Done{}}, "01"),
      bytes_case("DfuResponse", DfuResponse{true}, "01"),
      bytes_case("VersionRequest", VersionRequest{}, ""),
      bytes_case("VersionResponse", VersionResponse{1, 2, 3}, "01 02 03"),
      bytes_case("ResetRequest", ResetRequest{}, ""),
      bytes_case("ResetResponse", ResetResponse{}, ""),
      bytes_case("SerialNumberRequest Set", SerialNumberRequest{SerialNumberRequest::Set{{"A1B2"}}},
                 "00 04 41 31 42 32"),
      bytes_case("SerialNumberRequest Get", SerialNumberRequest{SerialNumberRequest::Get{}}, "01"),
      bytes_case("SerialNumberResponse Serial", SerialNumberResponse{SerialNumberResponse::Serial{{"A1B2C3"}}},
                 "02 06 41 31 42 32 43 33"),
      bytes_case("SerialNumberResponse NotSet", SerialNumberResponse{SerialNumberResponse::NotSet{}}, "03"),
      bytes_case("FactoryResetRequest", FactoryResetRequest{}, ""),
      bytes_case("FactoryResetResponse", FactoryResetResponse{false}, "00"),
      bytes_case("DiagRequest", DiagRequest{}, ""),
      bytes_case("DiagResponse",
                 DiagResponse{1, 300, 0, 80, std::nullopt, 2, 3, 4, 5, 6, 7, 8, 0x1234, 9, 10, 11, 12, 13, 14, 15},
                 "01 AC 02 00 01 50 00 02 03 04 05 06 07 08 B4 24 09 0A 0B 0C 0D 0E 0F"),
      bytes_case("HostHelloRequest", HostHelloRequest{OsKind::Linux, 0x81}, "03 81 01"),
      bytes_case("HostHelloResponse", HostHelloResponse{(1ull << 53) + 1, 1, 2}, "81 80 80 80 80 80 80 10 01 02"),
      bytes_case("HostHeartbeatRequest", HostHeartbeatRequest{}, ""),
      bytes_case("HostHeartbeatResponse", HostHeartbeatResponse{}, ""),
      bytes_case("CapabilityNamesRequest", CapabilityNamesRequest{300}, "AC 02"),
      bytes_case("CapabilityNamesResponse", CapabilityNamesResponse{2, "a,b"}, "02 03 61 2C 62"),
      bytes_case("HostKindSetRequest", HostKindSetRequest{HostKind::Scrivanta}, "01"),
      bytes_case("HostKindSetResponse", HostKindSetResponse{true}, "01"),
      bytes_case("LinkSlotRequest", LinkSlotRequest{}, ""),
      bytes_case("LinkSlotResponse some", LinkSlotResponse{2}, "01 02"),
      bytes_case("LinkSlotResponse none", LinkSlotResponse{std::nullopt}, "00"),
      bytes_case("StorageStatsRequest", StorageStatsRequest{}, ""),
      bytes_case("StorageStatsResponse", StorageStatsResponse{1, 128, 3}, "01 80 01 03"),
      bytes_case("ShippingModeRequest", ShippingModeRequest{}, ""),
      bytes_case("ShippingModeResponse", ShippingModeResponse{true}, "01"),
      bytes_case("ActivateTransportRequest", ActivateTransportRequest{2}, "02"),
      bytes_case("ActivateTransportResponse", ActivateTransportResponse{true}, "01"),
      bytes_case("TransportInfoRequest", TransportInfoRequest{}, ""),
      bytes_case("TransportInfoResponse", TransportInfoResponse{1}, "01"),
      bytes_case("HardwareIdRequest", HardwareIdRequest{}, ""),
      bytes_case("HardwareIdResponse", HardwareIdResponse{{1, 0xFFFFFFFF}, {2, 3}, 1}, "01 FF FF FF FF 0F 02 03 01"),
      bytes_case("BuildInfoRequest", BuildInfoRequest{}, ""),
      bytes_case("BuildInfoResponse",
                 BuildInfoResponse{1, 4, 0, BuildChannel::Beta, {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}, true},
                 "01 04 00 01 61 62 63 64 65 66 67 68 01"),
      bytes_case("RollbackInfoRequest", RollbackInfoRequest{}, ""),
      bytes_case("RollbackInfoResponse", RollbackInfoResponse{3, 4, true, 5}, "03 04 01 05"),
      bytes_case("WireInfoRequest", WireInfoRequest{}, ""),
      bytes_case("PrimaryWireInfoResponse", PrimaryWireInfoResponse{2, 0x1234, 0x1234, 0, 1}, "02 B4 24 B4 24 00 01"),
      bytes_case("KeymapSetRequest", KeymapSetRequest{1, KeyId{KeyId::Matrix{2, 4}}, Binding{Binding::Keycode{2, 4}}},
                 "01 00 02 04 01 02 04"),
      bytes_case("KeymapSetRequest macro",
                 KeymapSetRequest{0, KeyId{KeyId::TallyglassToggle{}},
                                  Binding{Binding::Macro{2, {MacroStep{2, 4, 300}, MacroStep{0, 5, 0}, {}, {}}}}},
                 "00 07 03 02 02 04 AC 02 00 05 00 00 00 00 00 00 00"),
      bytes_case("KeymapSetResponse", KeymapSetResponse{true}, "01"),
      bytes_case("KeymapGetRequest", KeymapGetRequest{0, KeyId{KeyId::JoystickDirection{JoystickDirection::Left}}},
                 "00 01 02"),
      bytes_case("KeymapGetResponse", KeymapGetResponse{Binding{Binding::WriterAction{300, 1, 4}}}, "02 AC 02 01 04"),
      bytes_case("KeymapGetResponse layer", KeymapGetResponse{Binding{Binding::LayerMod{2, LayerMode::OneShot}}},
                 "04 02 02"),
      bytes_case("KeymapGetResponse consumer", KeymapGetResponse{Binding{Binding::Consumer{0xE9}}}, "05 E9 01"),
      bytes_case("KeymapGetResponse disabled", KeymapGetResponse{Binding{Binding::Disabled{}}}, "06"),
      bytes_case("KeymapGetAllRequest", KeymapGetAllRequest{1, 16}, "01 10"),
      bytes_case("KeymapGetAllResponse", page, "01 01 00 01 00 02 04 01 00 04"),
      bytes_case("KeymapGetAllResponse empty", KeymapGetAllResponse{true, 0, 0, {}}, "01 00 00 00"),
      bytes_case("KeymapDocHashRequest Get", KeymapDocHashRequest{KeymapDocHashCommand{KeymapDocHashCommand::Get{}}},
                 "00"),
      bytes_case("KeymapDocHashRequest Set",
                 KeymapDocHashRequest{KeymapDocHashCommand{KeymapDocHashCommand::Set{hash}}}, "01" + hash_hex),
      bytes_case("KeymapDocHashResponse", KeymapDocHashResponse{true, std::nullopt}, "01 00"),
      bytes_case("KeymapDocHashResponse hash", KeymapDocHashResponse{true, hash}, "01 01" + hash_hex),
      bytes_case("KeymapLayerSetRequest", KeymapLayerSetRequest{2}, "02"),
      bytes_case("KeymapLayerSetResponse", KeymapLayerSetResponse{true}, "01"),
      bytes_case("KeymapLayerGetRequest", KeymapLayerGetRequest{}, ""),
      bytes_case("KeymapLayerGetResponse", KeymapLayerGetResponse{3}, "03"),
      bytes_case("GetLimitsRequest", GetLimitsRequest{}, ""),
      bytes_case("GetLimitsResponse", GetLimitsResponse{4, 4, 64, 16}, "04 04 40 10"),
      bytes_case("OsProfileSetRequest", OsProfileSetRequest{1, OsKind::Macos}, "01 01"),
      bytes_case("OsProfileSetResponse", OsProfileSetResponse{true}, "01"),
      bytes_case("OsProfileGetRequest", OsProfileGetRequest{2}, "02"),
      bytes_case("OsProfileGetResponse", OsProfileGetResponse{OsKind::Android}, "05"),
      bytes_case("KeyboardMatrixRequest", KeyboardMatrixRequest::Exit, "01"),
      bytes_case("KeyboardMatrixResponse", KeyboardMatrixResponse::Err, "01"),
      bytes_case("DeviceStateSubscribeRequest", DeviceStateSubscribeRequest{true}, "01"),
      bytes_case("DeviceStateSubscribeResponse", DeviceStateSubscribeResponse{true}, "01"),
      bytes_case("AuxButtonSubscribeRequest", AuxButtonSubscribeRequest{false}, "00"),
      bytes_case("AuxButtonSubscribeResponse", AuxButtonSubscribeResponse{true}, "01"),
      bytes_case("KeyMatrixSubscribeRequest", KeyMatrixSubscribeRequest{true}, "01"),
      bytes_case("KeyMatrixSubscribeResponse", KeyMatrixSubscribeResponse{false}, "00"),
      bytes_case("WordTelemetrySubscribeRequest", WordTelemetrySubscribeRequest{true}, "01"),
      bytes_case("WordTelemetrySubscribeResponse", WordTelemetrySubscribeResponse{true}, "01"),
      bytes_case("VendorSignalSubscribeRequest", VendorSignalSubscribeRequest{true}, "01"),
      bytes_case("VendorSignalSubscribeResponse", VendorSignalSubscribeResponse{true}, "01"),
      bytes_case("BatteryRequest", BatteryRequest{}, ""),
      bytes_case("BatteryResponse Status", BatteryResponse{BatteryResponse::Status{80, 3900}}, "00 50 BC 1E"),
      bytes_case("BatteryResponse Error", BatteryResponse{BatteryResponse::Error{}}, "01"),
      bytes_case("BatteryStatusRequest", BatteryStatusRequest{}, ""),
      bytes_case("BatteryStatusResponse absent", BatteryStatusResponse{std::nullopt, ChargeState::Charging}, "00 02"),
      bytes_case("BatteryStatusResponse", BatteryStatusResponse{77, ChargeState::Full}, "01 4D 03"),
      bytes_case("SetPowerStateRequest", SetPowerStateRequest{2}, "02"),
      bytes_case("SetPowerStateResponse", SetPowerStateResponse{true}, "01"),
      bytes_case("PowerConfigRequest read", PowerConfigRequest{std::nullopt}, "00"),
      bytes_case("PowerConfigRequest write", PowerConfigRequest{PowerConfigWire{30, 300}}, "01 1E AC 02"),
      bytes_case("PowerConfigResponse", PowerConfigResponse{{60, 600}}, "3C D8 04"),
      bytes_case("NrfPowerRequest", NrfPowerRequest{NrfPowerProfile::LowPower}, "02"),
      bytes_case("NrfPowerResponse", NrfPowerResponse{false}, "00"),
      bytes_case("PowerTelemetryRequest", PowerTelemetryRequest{}, ""),
      bytes_case("PowerTelemetryResponse",
                 PowerTelemetryResponse{1000, 1, 2, BleTelemetryState{BleTelemetryState::Advertising{true}}, true, 1, 0,
                                        true, false, true, false, true, 2, 128, 0},
                 "E8 07 01 02 01 01 01 01 00 01 00 01 00 01 02 80 01 00"),
      bytes_case("ChargerRequest set", ChargerRequest{ChargerCommand{ChargerCommand::SetCurrentLimit{500}}},
                 "00 F4 03"),
      bytes_case("ChargerRequest get", ChargerRequest{ChargerCommand{ChargerCommand::GetCurrent{}}}, "02"),
      bytes_case("ChargerResponse Current", ChargerResponse{ChargerResponse::Current{-120}}, "01 EF 01"),
      bytes_case("ChargerResponse CurrentLimit", ChargerResponse{ChargerResponse::CurrentLimit{1500}}, "00 DC 0B"),
      bytes_case("ChargerResponse Ok", ChargerResponse{ChargerResponse::Ok{}}, "03"),
      bytes_case("UsbPdRequest", UsbPdRequest{UsbPdCommand{UsbPdCommand::SelectPdo{1, 3000}}}, "01 01 01 B8 17"),
      bytes_case("UsbPdResponse PdoList", pdos, "00 01 00 88 27 B8 17"),
      bytes_case("UsbPdResponse Error", UsbPdResponse{UsbPdResponse::Error{UsbPdError::Timeout}}, "02 00"),
      bytes_case("UsbPdResponse Status",
                 UsbPdResponse{UsbPdResponse::Status{PdContractStatus{true, true, 5000, 5000, 3000, 900}}},
                 "03 01 01 88 27 88 27 B8 17 84 07"),
      bytes_case("BleOobPairingRequest Status",
                 BleOobPairingRequest{BleOobPairingRequest::Status{LeAddress{addr(), LeAddressKind::RandomStatic}}},
                 "00 01 02 03 04 05 06 01"),
      bytes_case("BleOobPairingRequest Begin",
                 BleOobPairingRequest{BleOobPairingRequest::Begin{LeAddress{addr(), LeAddressKind::Public}, true}},
                 "01 01 02 03 04 05 06 00 01"),
      bytes_case("BleOobPairingRequest End", BleOobPairingRequest{BleOobPairingRequest::End{7, OobOutcome::Committed}},
                 "02 07 00"),
      bytes_case("BleOobPairingResponse Armed", BleOobPairingResponse{BleOobPairingResponse::Armed{1, 2, 120, oob}},
                 "01 01 02 78 " + oob_hex),
      bytes_case("BleOobPairingResponse Status",
                 BleOobPairingResponse{
                     BleOobPairingResponse::Status{LeAddress{addr(), LeAddressKind::Public}, std::nullopt, true}},
                 "00 01 02 03 04 05 06 00 00 01"),
      bytes_case("BleOobPairingResponse Ended", BleOobPairingResponse{BleOobPairingResponse::Ended{true}}, "06 01"),
      bytes_case("BleOobPairingResponse UnknownSession", BleOobPairingResponse{BleOobPairingResponse::UnknownSession{}},
                 "07"),
      bytes_case("BleClearBondRequest", BleClearBondRequest{1}, "01"),
      bytes_case("BleClearBondResponse", BleClearBondResponse{true}, "01"),
      bytes_case("BleRssiRequest", BleRssiRequest{}, ""),
      bytes_case("BleRssiResponse", BleRssiResponse{{std::nullopt, std::int8_t{-67}, std::nullopt}}, "00 01 BD 00"),
      bytes_case("BleBondStatusRequest", BleBondStatusRequest{}, ""),
      bytes_case("BleBondStatusResponse",
                 BleBondStatusResponse{{BleSlotBondStatus{true, false, addr(), false}, {}, {}}},
                 "01 00 01 02 03 04 05 06 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"),
      bytes_case("BleEnterPairingRequest", BleEnterPairingRequest{2}, "02"),
      bytes_case("BleEnterPairingResponse", BleEnterPairingResponse{true}, "01"),
      bytes_case("BleRadioStatusRequest", BleRadioStatusRequest{}, ""),
      bytes_case("BleRadioStatusResponse",
                 BleRadioStatusResponse{{BleSlotRadioStatus{true, std::int8_t{-50}}, {}, {}}, 1, -8, addr(), 1},
                 "01 01 CE 00 00 00 00 01 F8 01 02 03 04 05 06 01"),
      bytes_case("LedRequest SetLedColor", LedRequest{LedCommand{LedCommand::SetLedColor{1, 2, HSV{300, 255, 128}}}},
                 "00 01 02 AC 02 FF 80"),
      bytes_case("LedRequest SetAllLedColors", LedRequest{LedCommand{LedCommand::SetAllLedColors{HSV{}}}},
                 "01 00 00 00"),
      bytes_case("LedResponse", LedResponse{true}, "01"),
      bytes_case("TimerPrimaryRequest AdjustValue",
                 TimerPrimaryRequest{TimerPrimaryCommand{TimerPrimaryCommand::AdjustValue{-1}}}, "0C FF"),
      bytes_case("TimerPrimaryRequest Configure",
                 TimerPrimaryRequest{TimerPrimaryCommand{
                     TimerPrimaryCommand::Configure{TimerConfig{TimerMode{TimerMode::CountDown{}}, 25, 5, 10}}}},
                 "04 02 19 05 0A"),
      bytes_case("TimerPrimaryRequest Rehome", TimerPrimaryRequest{TimerPrimaryCommand{TimerPrimaryCommand::Rehome{}}},
                 "0D"),
      bytes_case("TimerPrimaryResponse",
                 TimerPrimaryResponse{
                     TimerState{TimerMode{TimerMode::Pomodoro{PomodoroPhase::Break}}, true, 1500, 25, 5, 10, false}},
                 "00 01 01 DC 0B 19 05 0A 00"),
      bytes_case("TallyglassGetRequest", TallyglassGetRequest{}, ""),
      bytes_case("TallyglassGetResponse", TallyglassGetResponse{true, 1234}, "01 D2 09"),
      bytes_case("TallyglassSetRequest SetEnabled",
                 TallyglassSetRequest{TallyglassSetCommand{TallyglassSetCommand::SetEnabled{true}}}, "01 01"),
      bytes_case("TallyglassSetRequest ResetCount",
                 TallyglassSetRequest{TallyglassSetCommand{TallyglassSetCommand::ResetCount{}}}, "00"),
      bytes_case("TallyglassSetResponse", TallyglassSetResponse{false, 0}, "00 00"),
      bytes_case("DrumColorsRequest Set",
                 DrumColorsRequest{DrumColorsCommand{DrumColorsCommand::Set{DrumState::CountUp, HSV{10, 20, 30}}}},
                 "01 03 0A 14 1E"),
      bytes_case("DrumColorsRequest Get", DrumColorsRequest{DrumColorsCommand{DrumColorsCommand::Get{}}}, "00"),
      bytes_case("DrumColorsResponse", DrumColorsResponse{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}, {13, 14, 15}},
                 "01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"),
  };
}

std::vector<ByteCase> motor_cases() {
  using namespace motor;
  std::array<HSV, 7> seven;
  std::string seven_hex = "03";
  for (std::size_t i = 0; i < 7; ++i) {
    seven[i] = HSV{static_cast<std::uint16_t>(i), 1, 2};
    seven_hex += " 0" + std::to_string(i) + " 01 02";
  }
  std::array<HSV, 22> all{};
  std::string all_hex = "01";
  for (int i = 0; i < 22; ++i) all_hex += " 00 00 00";
  std::array<HSV, 15> tally{};
  std::string tally_hex = "02";
  for (int i = 0; i < 15; ++i) tally_hex += " 00 00 00";
  return {
      bytes_case("motor PowerRequest Ping", PowerRequest{PowerMode{PowerMode::Ping{300}}}, "02 AC 02"),
      bytes_case("motor PowerRequest Bootloader", PowerRequest{PowerMode{PowerMode::Bootloader{}}}, "05"),
      bytes_case("motor PowerResponse", PowerResponse{1, 2}, "01 02"),
      bytes_case("motor TimerRequest", TimerRequest{1, 2, TimerCommand{TimerCommand::Tick{-3}}}, "01 02 00 05"),
      bytes_case("motor MotionAck halted", MotionAck{Admission{Admission::Halted{300}}, Position{Position::Known{5}}},
                 "03 AC 02 01 05"),
      bytes_case("motor MotionAck accepted", MotionAck{Admission{Admission::Accepted{}}, Position{Position::Unknown{}}},
                 "00 00"),
      bytes_case("motor TallyglassRequest Jog", TallyglassRequest{0, TallyglassCommand{TallyglassCommand::Jog{10, -1}}},
                 "00 01 0A 01"),
      bytes_case("motor TallyglassRequest Advance",
                 TallyglassRequest{0, TallyglassCommand{TallyglassCommand::Advance{10, 20}}}, "00 00 0A 14"),
      bytes_case("motor MagneticEncoderRequest", MagneticEncoderRequest{}, ""),
      bytes_case("motor MagneticEncoderResponse", MagneticEncoderResponse{3, 120, 65000, 7}, "03 78 E8 FB 03 07"),
      bytes_case("motor LedRequest SetLedColor",
                 motor::LedRequest{motor::LedCommand{motor::LedCommand::SetLedColor{5, HSV{1, 2, 3}}}},
                 "00 05 01 02 03"),
      bytes_case("motor LedRequest SetAllLedColors",
                 motor::LedRequest{motor::LedCommand{motor::LedCommand::SetAllLedColors{all}}}, all_hex),
      bytes_case("motor LedRequest SetTallyglassLedColors",
                 motor::LedRequest{motor::LedCommand{motor::LedCommand::SetTallyglassLedColors{tally}}}, tally_hex),
      bytes_case("motor LedRequest SetTimerLedColors",
                 motor::LedRequest{motor::LedCommand{motor::LedCommand::SetTimerLedColors{seven}}}, seven_hex),
      bytes_case("motor MotorLogRequest", MotorLogRequest{kLogBytes}, "02 01 02"),
      bytes_case("motor MotorLogResponse", MotorLogResponse{}, ""),
      bytes_case("motor MotorPanicRequest", MotorPanicRequest{kLogBytes}, "02 01 02"),
      bytes_case("motor MotorPanicResponse", MotorPanicResponse{}, ""),
      bytes_case("motor HealthRequest", HealthRequest{}, ""),
      bytes_case("motor HealthResponse", HealthResponse{1, true, 2, false, 3, true, false, 4},
                 "01 01 02 00 03 01 00 04"),
      bytes_case("motor DisplayRequest Adopt", DisplayRequest{7, 1, DisplayCommand{DisplayCommand::Adopt{42}}},
                 "07 01 00 2A"),
      bytes_case("motor DisplayRequest Home", DisplayRequest{7, 1, DisplayCommand{DisplayCommand::Home{}}}, "07 01 02"),
      bytes_case("motor BenchRequest Drive",
                 BenchRequest{BenchCommand{BenchCommand::Drive{BenchMotor::Timer, -10, BenchDecay::Slow}}},
                 "00 01 F6 01"),
      bytes_case("motor BenchRequest Stop", BenchRequest{BenchCommand{BenchCommand::Stop{}}}, "01"),
      bytes_case("motor BenchRequest SetTuning",
                 BenchRequest{BenchCommand{
                     BenchCommand::SetTuning{BenchMotor::Tallyglass, BenchTuning{10, 5, -20, 1000, 3, 50}}}},
                 "02 00 0A 05 27 E8 07 03 32"),
      bytes_case("motor BenchRequest SetHomingTuning",
                 BenchRequest{BenchCommand{BenchCommand::SetHomingTuning{HomingTuning{10, 5, -3, 100, 2000, 4}}}},
                 "03 0A 05 FD 64 D0 0F 04"),
      bytes_case("motor BenchRequest SetPwmFreq", BenchRequest{BenchCommand{BenchCommand::SetPwmFreq{20000}}},
                 "04 A0 9C 01"),
      bytes_case("motor BenchRequest DriveSpeed",
                 BenchRequest{BenchCommand{
                     BenchCommand::DriveSpeed{BenchMotor::Timer, 200, BenchDecay::Fast, SpeedMethod::Pulsed}}},
                 "05 01 C8 01 00 01"),
      bytes_case("motor BenchResponse", BenchResponse{true}, "01"),
      bytes_case("motor DrumMotionRequest", DrumMotionRequest{Drum::Timer, true, false, 3}, "01 01 00 03"),
      bytes_case("motor DrumMotionResponse", DrumMotionResponse{}, ""),
      bytes_case("motor WireInfoResponse", WireInfoResponse{3, 1ull << 40}, "03 80 80 80 80 80 20"),
      bytes_case("motor MotionOutcome",
                 MotionOutcome{9, Drum::Tallyglass, Outcome::Stalled, -5, Position{Position::Known{100}}},
                 "09 00 01 09 01 64"),
      bytes_case("motor MotionOutcomeResponse", MotionOutcomeResponse{}, ""),
  };
}

std::vector<ByteCase> notification_cases() {
  return {
      bytes_case("AuxActionNotification", AuxActionNotification{AuxEvent{AuxEvent::Special{Gesture::TapBack}}, 2},
                 "07 01 02"),
      bytes_case("AuxButtonNotification tilt",
                 AuxButtonNotification{AuxEvent{AuxEvent::JoystickTilt{JoystickDirection::Left}}}, "04 02"),
      bytes_case("AuxButtonNotification rotate", AuxButtonNotification{AuxEvent{AuxEvent::JoystickRotate{1, 3}}},
                 "05 01 03"),
      bytes_case("AuxButtonNotification click", AuxButtonNotification{AuxEvent{AuxEvent::JoystickClick{true}}},
                 "03 01"),
      bytes_case("KeyMatrixNotification", KeyMatrixNotification{2, 5, true}, "02 05 01"),
      bytes_case("DeviceStateNotification",
                 DeviceStateNotification{1, std::nullopt, true, 3, 4, false, 5, true,
                                         TimerMode{TimerMode::Pomodoro{PomodoroPhase::Break}}, 6, false, HSV{7, 8, 9}},
                 "01 01 00 01 01 03 04 00 05 01 00 01 06 00 07 08 09"),
      bytes_case("VendorSignalNotification", VendorSignalNotification{300, 1, 2}, "AC 02 01 02"),
  };
}

class MessageBytes : public ::testing::TestWithParam<ByteCase> {};

TEST_P(MessageBytes, EncodesToTheTableBytesAndDecodesBack) {
  const ByteCase& c = GetParam();
  auto encoded = c.encode();
  ASSERT_TRUE(encoded) << name(encoded.error());
  auto body = hex(c.body);
  ASSERT_FALSE(encoded->empty());
  EXPECT_EQ(to_hex(std::span<const std::uint8_t>(*encoded).first(encoded->size() - 1)), to_hex(body));
  EXPECT_EQ(encoded->back(), crc8(body));
  auto again = c.reencode(*encoded);
  ASSERT_TRUE(again) << name(again.error());
  EXPECT_EQ(to_hex(*again), to_hex(*encoded));
}

std::vector<ByteCase> all_cases() {
  auto cases = primary_cases();
  for (auto& c : motor_cases()) cases.push_back(std::move(c));
  for (auto& c : notification_cases()) cases.push_back(std::move(c));
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, MessageBytes, ::testing::ValuesIn(all_cases()), [](const auto& info) {
  std::string n = info.param.name;
  for (char& ch : n) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return n;
});

TEST(MessageBytes, WorkedPayloadsWithTheirCrc) {
  std::uint8_t buf[16];
  EXPECT_EQ(to_hex(*encode(VersionRequest{}, buf)), "00");
  EXPECT_EQ(to_hex(*encode(VersionResponse{1, 2, 3}, buf)), "01 02 03 48");
  EXPECT_EQ(to_hex(*encode(DfuRequest{DfuRequest::Done{}}, buf)), "01 07");
  EXPECT_EQ(to_hex(*encode(motor::VersionResponse{1, 2, 0}, buf)), "01 02 00 41");
  EXPECT_EQ(to_hex(*encode(PowerConfigRequest{}, buf)), "00 00");
  auto v = decode<VersionResponse>(hex("01 02 03 48"));
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (VersionResponse{1, 2, 3}));
}

// Every endpoint's types have a description with a default value that survives the codec, so an
// endpoint left out of the table above still encodes and decodes.
TEST(EndpointTypes, EveryEndpointRoundTripsItsDefaultValues) {
  auto check = [](const TypeDesc* t, std::string_view endpoint) {
    ASSERT_NE(t, nullptr) << endpoint;
    ASSERT_NE(t->make, nullptr) << endpoint;
    auto value = t->make();
    std::uint8_t buf[kPayloadBufferSize];
    auto enc = encode_described(*t, value.get(), buf);
    ASSERT_TRUE(enc) << endpoint;
    auto back = t->make();
    EXPECT_TRUE(decode_described(*t, back.get(), *enc)) << endpoint;
  };
  for (std::size_t i = 0; i < kPrimaryEndpointCount; ++i) {
    auto e = static_cast<PrimaryEndpoint>(i);
    auto types = endpoint_types(e);
    if (wire_id(e) >= 240) {
      EXPECT_EQ(types.request, nullptr);
      continue;
    }
    check(types.request, name(e));
    check(types.response, name(e));
  }
  for (std::size_t i = 0; i < kMotorEndpointCount; ++i) {
    auto types = endpoint_types(static_cast<MotorEndpoint>(i));
    check(types.request, name(static_cast<MotorEndpoint>(i)));
    check(types.response, name(static_cast<MotorEndpoint>(i)));
  }
  EXPECT_EQ(endpoint_types(PrimaryEndpoint::WireInfo).response->name, "PrimaryWireInfoResponse");
  EXPECT_EQ(endpoint_types(MotorEndpoint::Display).response->name, "MotionAck");
}

}  // namespace
}  // namespace korrin::wire
