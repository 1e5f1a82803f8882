#include <gtest/gtest.h>

#include "scrivanta/korrin_wire/debug_text.hpp"
#include "scrivanta/korrin_wire/endpoints.hpp"
#include "scrivanta/korrin_wire/motor_messages.hpp"
#include "scrivanta/korrin_wire/notification.hpp"
#include "scrivanta/korrin_wire/primary_messages.hpp"

namespace korrin::wire {
namespace {

TEST(DebugText, FormsOfStructsVariantsAndLists) {
  EXPECT_EQ(debug_text(PdContractStatus{true, true, 5000, 5000, 3000, 900}),
            "PdContractStatus { contract_exists: true, connected: true, vbus_mv: 5000, pdo_voltage_mv: 5000, "
            "pdo_max_current_ma: 3000, operating_current_ma: 900 }");
  EXPECT_EQ(debug_text(SourcePdo{SourcePdo::Fixed{5000, 3000}}), "Fixed { voltage_mv: 5000, max_current_ma: 3000 }");
  EXPECT_EQ(debug_text(UsbPdResponse{UsbPdResponse::PdoList{
                {SourcePdo{SourcePdo::Fixed{5000, 3000}}, SourcePdo{SourcePdo::Battery{1, 2, 3}}}}}),
            "PdoList([Fixed { voltage_mv: 5000, max_current_ma: 3000 }, Battery { min_voltage_mv: 1, "
            "max_voltage_mv: 2, max_power_mw: 3 }])");
  EXPECT_EQ(debug_text(SerialNumberResponse{SerialNumberResponse::SetOk{}}), "SetOk");
  EXPECT_EQ(debug_text(SerialNumberResponse{SerialNumberResponse::NotSet{}}), "NotSet");
  EXPECT_EQ(debug_text(SerialNumberResponse{SerialNumberResponse::Serial{{"A1\"B2"}}}),
            "Serial(SerialNumberString(\"A1\\\"B2\"))");
  EXPECT_EQ(debug_text(KeyId{KeyId::Matrix{2, 4}}), "Matrix { row: 2, col: 4 }");
  EXPECT_EQ(debug_text(KeyId{KeyId::JoystickDirection{JoystickDirection::Up}}), "JoystickDirection(Up)");
  EXPECT_EQ(debug_text(JoystickDirection::Left), "Left");
  EXPECT_EQ(debug_text(AuxButtonNotification{AuxEvent{AuxEvent::Special{Gesture::TapBack}}}),
            "AuxButtonNotification { event: Special { gesture: TapBack } }");
  EXPECT_EQ(debug_text(LinkSlotResponse{std::nullopt}), "LinkSlotResponse { slot: None }");
  EXPECT_EQ(debug_text(BleRssiResponse{{std::nullopt, std::int8_t{-67}, std::nullopt}}),
            "BleRssiResponse { rssi_dbm: [None, Some(-67), None] }");
  EXPECT_EQ(debug_text(ResetResponse{}), "ResetResponse");
}

TEST(EndpointNames, BothWiresInVariantOrder) {
  struct Row {
    const char* name;
    std::uint16_t id;
  };
  const Row primary[] = {
      {"Echo", 0},
      {"Dfu", 1},
      {"Version", 2},
      {"Reset", 3},
      {"Battery", 4},
      {"DeviceStateSubscribe", 6},
      {"SerialNumber", 8},
      {"FactoryReset", 9},
      {"Diag", 10},
      {"HostHello", 12},
      {"HostHeartbeat", 13},
      {"CapabilityNames", 19},
      {"KeymapSet", 32},
      {"KeymapGet", 33},
      {"KeymapGetAll", 34},
      {"KeymapDocHash", 35},
      {"KeymapLayerSet", 36},
      {"KeymapLayerGet", 37},
      {"GetLimits", 38},
      {"OsProfileSet", 39},
      {"OsProfileGet", 40},
      {"KeyboardMatrix", 41},
      {"Led", 42},
      {"AuxButtonSubscribe", 43},
      {"KeyMatrixSubscribe", 44},
      {"HostKindSet", 45},
      {"BatteryStatus", 46},
      {"BleOobPairing", 47},
      {"LinkSlot", 48},
      {"Timer", 176},
      {"StorageStats", 177},
      {"WordTelemetrySubscribe", 178},
      {"ShippingMode", 179},
      {"SetPowerState", 180},
      {"PowerConfig", 181},
      {"TallyglassGet", 182},
      {"TallyglassSet", 183},
      {"VendorSignalSubscribe", 184},
      {"ActivateTransport", 185},
      {"BleClearBond", 186},
      {"BleRssi", 187},
      {"NrfPower", 188},
      {"PowerTelemetry", 189},
      {"DrumColors", 190},
      {"BleBondStatus", 191},
      {"BleEnterPairing", 192},
      {"TransportInfo", 193},
      {"Charger", 194},
      {"UsbPd", 195},
      {"BleRadioStatus", 196},
      {"HardwareId", 197},
      {"BuildInfo", 198},
      {"RollbackInfo", 199},
      {"WireInfo", 200},
      {"ComplianceRadioCw", 240},
      {"ComplianceRadioPrbs", 241},
      {"ComplianceRadioRx", 242},
      {"ComplianceRadioStop", 243},
  };
  ASSERT_EQ(std::size(primary), kPrimaryEndpointCount);
  for (std::size_t i = 0; i < kPrimaryEndpointCount; ++i) {
    const auto e = static_cast<PrimaryEndpoint>(i);
    EXPECT_EQ(name(e), primary[i].name) << i;
    EXPECT_EQ(wire_id(e), primary[i].id) << i;
    EXPECT_EQ(primary_endpoint_from_name(primary[i].name), e) << i;
  }
  EXPECT_FALSE(primary_endpoint_from_name("tallyglassGet"));
  const char* motor[] = {
      "Echo",     "Dfu",        "Power",  "Version", "Timer", "Tallyglass", "MagneticEncoder", "Led",
      "MotorLog", "MotorPanic", "Health", "Display", "Bench", "DrumMotion", "WireInfo",        "MotionOutcome"};
  ASSERT_EQ(std::size(motor), kMotorEndpointCount);
  for (std::size_t i = 0; i < kMotorEndpointCount; ++i) {
    const auto e = static_cast<MotorEndpoint>(i);
    EXPECT_EQ(name(e), motor[i]) << i;
    EXPECT_EQ(wire_id(e), i) << i;
  }
}

TEST(DebugText, PrintedFormsOfAnswersAndEvents) {
  using motor::Admission;
  const struct {
    std::string got;
    const char* expected;
  } cases[] = {
      {debug_text(Admission{Admission::Halted{7}}), "Halted { halt_gen: 7 }"},
      {debug_text(Admission{Admission::Busy{}}), "Busy"},
      {debug_text(Admission{Admission::PositionUnknown{}}), "PositionUnknown"},
      {debug_text(UsbPdResponse{UsbPdResponse::Error{UsbPdError::Timeout}}), "Error(Timeout)"},
      {debug_text(UsbPdResponse{UsbPdResponse::Selected{}}), "Selected"},
      {debug_text(UsbPdResponse{UsbPdResponse::Status{PdContractStatus{false, true, 5100, 5000, 3000, 0}}}),
       "Status(PdContractStatus { contract_exists: false, connected: true, vbus_mv: 5100, pdo_voltage_mv: 5000, "
       "pdo_max_current_ma: 3000, operating_current_ma: 0 })"},
      {debug_text(UsbPdResponse{UsbPdResponse::PdoList{}}), "PdoList([])"},
      {debug_text(AuxEvent{AuxEvent::JoystickRotate{-1, 3}}), "JoystickRotate { dir: -1, ticks: 3 }"},
      {debug_text(AuxEvent{AuxEvent::JoystickTilt{JoystickDirection::Right}}), "JoystickTilt { direction: Right }"},
      {debug_text(AuxEvent{AuxEvent::JoystickClick{true}}), "JoystickClick { pressed: true }"},
      {debug_text(AuxEvent{AuxEvent::PowerButton{}}), "PowerButton"},
      {debug_text(AuxActionNotification{AuxEvent{AuxEvent::TimerReset{}}, 2}),
       "AuxActionNotification { event: TimerReset, layer: 2 }"},
      // The expanded form: one part per line, four spaces deeper per level.
      {debug_text_expanded(Admission{Admission::Halted{7}}), "Halted {\n    halt_gen: 7,\n}"},
      {debug_text_expanded(Admission{Admission::Done{}}), "Done"},
      {debug_text_expanded(UsbPdResponse{UsbPdResponse::Error{UsbPdError::NotConnected}}),
       "Error(\n    NotConnected,\n)"},
      {debug_text_expanded(UsbPdResponse{UsbPdResponse::PdoList{{SourcePdo{SourcePdo::Fixed{5000, 3000}}}}}),
       "PdoList(\n    [\n        Fixed {\n            voltage_mv: 5000,\n            max_current_ma: 3000,\n"
       "        },\n    ],\n)"},
      {debug_text_expanded(UsbPdResponse{UsbPdResponse::PdoList{}}), "PdoList(\n    [],\n)"},
      {debug_text_expanded(LinkSlotResponse{std::uint8_t{2}}),
       "LinkSlotResponse {\n    slot: Some(\n        2,\n    ),\n}"},
      {debug_text_expanded(ResetResponse{}), "ResetResponse"},
      {debug_text_expanded(SerialNumberResponse{SerialNumberResponse::Serial{{"A1"}}}),
       "Serial(\n    SerialNumberString(\n        \"A1\",\n    ),\n)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

}  // namespace
}  // namespace korrin::wire
