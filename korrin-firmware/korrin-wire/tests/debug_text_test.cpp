#include <gtest/gtest.h>

#include "scrivanta/korrin_wire/debug_text.hpp"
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

}  // namespace
}  // namespace korrin::wire
