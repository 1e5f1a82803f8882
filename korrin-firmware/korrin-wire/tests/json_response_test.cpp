#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <sstream>

#include "scrivanta/korrin_wire/json_response.hpp"
#include "scrivanta/korrin_wire/motor_messages.hpp"
#include "scrivanta/korrin_wire/primary_messages.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/protocol/json/writer.hpp"

namespace korrin::wire {
namespace {

namespace json = scrivanta::protocol::json;

template <class T>
std::function<std::string()> render(T value) {
  return [value] {
    auto v = to_json(value);
    if (!v) return "error: " + v.error().message();
    return json::to_text(*v);
  };
}

struct RenderCase {
  const char* name;
  std::function<std::string()> render;
  const char* expected;
};

const MacroStep kStep{1, 4, 20};

// One row per message family; nested types appear inside them.
const RenderCase kCases[] = {
    {"echo text", render(EchoResponse{"hi \"there\""}), R"({"message":"hi \"there\""})"},
    {"version", render(VersionResponse{1, 2, 3}), R"({"major":1,"minor":2,"patch":3})"},
    {"empty struct", render(ResetResponse{}), "{}"},
    {"empty struct heartbeat", render(HostHeartbeatResponse{}), "{}"},
    {"struct variant", render(BatteryResponse{BatteryResponse::Status{87, 3900}}),
     R"({"Status":{"rsoc":87,"voltage_mv":3900}})"},
    {"unit variant", render(BatteryResponse{BatteryResponse::Error{}}), R"("Error")"},
    {"newtype variant of bounded text", render(SerialNumberResponse{SerialNumberResponse::Serial{{"A1B2C3"}}}),
     R"({"Serial":"A1B2C3"})"},
    {"serial not set", render(SerialNumberResponse{SerialNumberResponse::NotSet{}}), R"("NotSet")"},
    {"options absent and present",
     render(DiagResponse{.reset_reason = 4, .battery_rsoc = std::uint16_t{55}, .boot_state = 2}),
     R"({"battery_rsoc":55,"battery_voltage_mv":null,"boot_state":2,"bounce_edges_suppressed":0,)"
     R"("escape_press_halts":0,"estop_count":0,"estop_health_answers":0,"estop_last_reason":0,"fault_cfsr":0,)"
     R"("fault_hfsr":0,"fault_mmfar":0,"fault_pc":0,"fault_source":0,"frames_dropped":0,"motor_consecutive_misses":0,)"
     R"("motor_last_pong_seconds":0,"motor_resets":0,"reset_reason":4,"timer_commands_dropped":0,"uptime_seconds":0})"},
    {"members in byte order, u64 beyond 2^53",
     render(HostHelloResponse{std::numeric_limits<std::uint64_t>::max(), 3, 1}),
     R"({"class":1,"family":3,"firmware_capabilities":18446744073709551615})"},
    {"bounded text names", render(CapabilityNamesResponse{2, "usb,ble"}), R"({"names":"usb,ble","total":2})"},
    {"keymap binding", render(KeymapGetResponse{Binding{Binding::Consumer{0xe9}}}),
     R"({"binding":{"Consumer":{"usage_id":233}}})"},
    {"keymap page of pairs",
     render(KeymapGetAllResponse{true, 1, 0, {{KeyId{KeyId::Matrix{2, 4}}, Binding{Binding::Keycode{0, 4}}}}}),
     R"({"entries":[[{"Matrix":{"col":4,"row":2}},{"Keycode":{"key":4,"modifiers":0}}]],"ok":true,"start":0,"total":1})"},
    {"empty list", render(KeymapGetAllResponse{false, 0, 0, {}}), R"({"entries":[],"ok":false,"start":0,"total":0})"},
    {"macro writes all four steps",
     render(KeymapGetResponse{Binding{Binding::Macro{2, {kStep, kStep, MacroStep{}, MacroStep{9, 9, 9}}}}}),
     R"({"binding":{"Macro":{"len":2,"steps":[{"delay_ms":20,"key":4,"modifiers":1},{"delay_ms":20,"key":4,"modifiers":1},)"
     R"({"delay_ms":0,"key":0,"modifiers":0},{"delay_ms":9,"key":9,"modifiers":9}]}}})"},
    {"key id unit variant inside pair",
     render(KeymapGetAllResponse{true,
                                 2,
                                 0,
                                 {{KeyId{KeyId::TimerReset{}}, Binding{Binding::Disabled{}}},
                                  {KeyId{KeyId::JoystickDirection{JoystickDirection::Left}},
                                   Binding{Binding::LayerMod{1, LayerMode::OneShot}}}}}),
     R"({"entries":[["TimerReset","Disabled"],[{"JoystickDirection":"Left"},{"LayerMod":{"layer":1,"mode":"OneShot"}}]],)"
     R"("ok":true,"start":0,"total":2})"},
    {"hash absent", render(KeymapDocHashResponse{true, std::nullopt}), R"({"hash":null,"ok":true})"},
    {"hash as numbers", render(KeymapDocHashResponse{true, std::array<std::uint8_t, 32>{0xde, 0xad, 255}}),
     R"({"hash":[222,173,255,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"ok":true})"},
    {"limits", render(GetLimitsResponse{4, 4, 32, 16}),
     R"({"keymap_getall_page":16,"keymap_overrides_per_layer":32,"layer_count":4,"macro_max_steps":4})"},
    {"os kind", render(OsProfileGetResponse{OsKind::Linux}), R"({"os":"Linux"})"},
    {"plain enum response", render(KeyboardMatrixResponse::Err), R"("Err")"},
    {"battery level absent", render(BatteryStatusResponse{std::nullopt, ChargeState::Charging}),
     R"({"charge":"Charging","level":null})"},
    {"pairing status",
     render(BleOobPairingResponse{BleOobPairingResponse::Status{
         LeAddress{{1, 2, 3, 4, 5, 6}, LeAddressKind::RandomStatic}, std::nullopt, true}}),
     R"({"Status":{"address":{"addr":[1,2,3,4,5,6],"kind":"RandomStatic"},"bonded_slot":null,"can_arm":true}})"},
    {"pairing armed with oob",
     render(BleOobPairingResponse{BleOobPairingResponse::Armed{
         7, 1, 120, LescOob{LeAddress{{9, 9, 9, 9, 9, 9}, LeAddressKind::Public}, {1}, {2}}}}),
     R"({"Armed":{"oob":{"address":{"addr":[9,9,9,9,9,9],"kind":"Public"},"confirm":[1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],)"
     R"("random":[2,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]},"session":7,"slot":1,"window_secs":120}})"},
    {"pairing unit answer", render(BleOobPairingResponse{BleOobPairingResponse::UnknownSession{}}),
     R"("UnknownSession")"},
    {"slot absent", render(LinkSlotResponse{std::nullopt}), R"({"slot":null})"},
    {"timer state",
     render(TimerPrimaryResponse{
         TimerState{TimerMode{TimerMode::Pomodoro{PomodoroPhase::Work}}, true, 1500, 25, 5, 10, false}}),
     R"({"state":{"break_minutes":5,"countdown_minutes":10,"in_config":false,"mode":{"Pomodoro":"Work"},)"
     R"("running":true,"total_seconds":1500,"work_minutes":25}})"},
    {"power config", render(PowerConfigResponse{PowerConfigWire{30, 600}}),
     R"({"config":{"dim_secs":30,"sleep_secs":600}})"},
    {"rssi with one reading", render(BleRssiResponse{{std::nullopt, std::int8_t{-67}, std::nullopt}}),
     R"({"rssi_dbm":[null,-67,null]})"},
    {"telemetry keeps the profile number",
     render(PowerTelemetryResponse{.uptime_ms = 9007199254740993ull,
                                   .nrf_power_profile = 2,
                                   .ble = BleTelemetryState{BleTelemetryState::Advertising{true}}}),
     R"({"ble":{"Advertising":{"fast":true}},"hfclkrun":0,"hfclkstat":0,"idle_stage":0,"led_rail_on":false,)"
     R"("motor_resets":0,"nrf_power_profile":2,"p0_in":0,"p1_in":0,"spim3_enabled":false,"twim0_enabled":false,)"
     R"("uarte0_enabled":false,"uptime_ms":9007199254740993,"usb_configured":false,"usbd_enabled":false})"},
    {"drum colours in name order",
     render(DrumColorsResponse{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}, {13, 14, 15}}),
     R"({"countdown":{"h":7,"s":8,"v":9},"countup":{"h":10,"s":11,"v":12},"pomodoro_break":{"h":4,"s":5,"v":6},)"
     R"("pomodoro_work":{"h":1,"s":2,"v":3},"tallyglass":{"h":13,"s":14,"v":15}})"},
    {"bond slots", render(BleBondStatusResponse{{BleSlotBondStatus{true, false, {1, 2, 3, 4, 5, 6}, false}, {}, {}}}),
     R"({"slots":[{"bonded":true,"connected":false,"likely_forgotten":false,"peer_addr":[1,2,3,4,5,6]},)"
     R"({"bonded":false,"connected":false,"likely_forgotten":false,"peer_addr":[0,0,0,0,0,0]},)"
     R"({"bonded":false,"connected":false,"likely_forgotten":false,"peer_addr":[0,0,0,0,0,0]}]})"},
    {"charger negative current", render(ChargerResponse{ChargerResponse::Current{-120}}), R"({"Current":-120})"},
    {"charger limit", render(ChargerResponse{ChargerResponse::CurrentLimit{1500}}), R"({"CurrentLimit":1500})"},
    {"charger ok", render(ChargerResponse{ChargerResponse::Ok{}}), R"("Ok")"},
    {"pdo list",
     render(UsbPdResponse{UsbPdResponse::PdoList{
         {SourcePdo{SourcePdo::Fixed{5000, 3000}}, SourcePdo{SourcePdo::Variable{3300, 21000, 2000}}}}}),
     R"({"PdoList":[{"Fixed":{"max_current_ma":3000,"voltage_mv":5000}},)"
     R"({"Variable":{"max_current_ma":2000,"max_voltage_mv":21000,"min_voltage_mv":3300}}]})"},
    {"empty pdo list", render(UsbPdResponse{UsbPdResponse::PdoList{}}), R"({"PdoList":[]})"},
    {"pd error", render(UsbPdResponse{UsbPdResponse::Error{UsbPdError::RequestFailed}}),
     R"({"Error":"RequestFailed"})"},
    {"pd status", render(UsbPdResponse{UsbPdResponse::Status{PdContractStatus{true, true, 5000, 5000, 3000, 900}}}),
     R"({"Status":{"connected":true,"contract_exists":true,"operating_current_ma":900,"pdo_max_current_ma":3000,)"
     R"("pdo_voltage_mv":5000,"vbus_mv":5000}})"},
    {"radio status",
     render(BleRadioStatusResponse{{BleSlotRadioStatus{true, std::int8_t{-40}}, {}, {}}, 1, -8, {1, 2, 3, 4, 5, 6}, 1}),
     R"({"address":[1,2,3,4,5,6],"address_type":1,"advertising":1,"slots":[{"connected":true,"rssi_dbm":-40},)"
     R"({"connected":false,"rssi_dbm":null},{"connected":false,"rssi_dbm":null}],"tx_power_dbm":-8})"},
    {"hardware id", render(HardwareIdResponse{{1, 2}, {3, 4}, 1}),
     R"({"device_addr":[3,4],"device_addr_type":1,"device_id":[1,2]})"},
    {"build info", render(BuildInfoResponse{1, 4, 0, BuildChannel::Beta, {0xab, 0xcd, 1, 2, 3, 4, 5, 6}, true}),
     R"({"channel":"Beta","git_short_hash":[171,205,1,2,3,4,5,6],"major":1,"minor":4,"patch":0,"signed":true})"},
    {"primary wire info", render(PrimaryWireInfoResponse{3, 1ull << 60, 7, 7, 0}),
     R"({"generation":3,"motor_schema_expected":7,"motor_schema_reported":7,"motor_status":0,"schema":1152921504606846976})"},
    {"motor power", render(motor::PowerResponse{3, 4}), R"({"halt_gen":4,"session":3})"},
    {"motion ack accepted",
     render(motor::MotionAck{motor::Admission{motor::Admission::Accepted{}},
                             motor::Position{motor::Position::Known{1234}}}),
     R"({"admission":"Accepted","position":{"Known":1234}})"},
    {"motion ack halted",
     render(
         motor::MotionAck{motor::Admission{motor::Admission::Halted{7}}, motor::Position{motor::Position::Unknown{}}}),
     R"({"admission":{"Halted":{"halt_gen":7}},"position":"Unknown"})"},
    {"position unknown admission",
     render(motor::MotionAck{motor::Admission{motor::Admission::PositionUnknown{}}, motor::Position{}}),
     R"({"admission":"PositionUnknown","position":"Unknown"})"},
    {"encoder", render(motor::MagneticEncoderResponse{3, 120, 65000, 7}),
     R"({"sector":3,"x_raw":120,"y_raw":65000,"z_raw":7})"},
    {"unit struct log", render(motor::MotorLogResponse{}), "null"},
    {"unit struct panic", render(motor::MotorPanicResponse{}), "null"},
    {"unit struct drum motion", render(motor::DrumMotionResponse{}), "null"},
    {"unit struct outcome", render(motor::MotionOutcomeResponse{}), "null"},
    {"health", render(motor::HealthResponse{4, true, 1, false, 2, true, false, 9}),
     R"({"deep_idle":false,"tallyglass_moving":false,"tallyglass_pending_ticks":9,"tallyglass_stalls":2,)"
     R"("timer_adopted":true,"timer_displaying":4,"timer_moving":true,"timer_stalls":1})"},
    {"bench", render(motor::BenchResponse{true}), R"({"ok":true})"},
    {"motor wire info", render(motor::WireInfoResponse{2, 99}), R"({"generation":2,"schema":99})"},
};

class ResponseJson : public ::testing::TestWithParam<RenderCase> {};

TEST_P(ResponseJson, RendersTheDocumentedForm) { EXPECT_EQ(GetParam().render(), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Cases, ResponseJson, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name;
  for (const char* c = info.param.name; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return name;
});

TEST(ResponseJson, ValuesWithoutAFormAreErrorsNotGuesses) {
  // A plain enum holding a number the wire does not define (the encoder refuses it too).
  auto bad_enum = to_json(static_cast<OsKind>(9));
  ASSERT_FALSE(bad_enum);
  EXPECT_EQ(bad_enum.error().message(), "variant index 9 of OsKind has no name");
  const char invalid[] = {'a', static_cast<char>(0xff)};
  auto bad_text = to_json(EchoResponse{std::string_view(invalid, 2)});
  ASSERT_FALSE(bad_text);
}

TEST(ResponseJson, NumbersKeepTheirExactDigits) {
  auto v = to_json(HostHelloResponse{(1ull << 53) + 1, 0, 0});
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["firmware_capabilities"].as_number()->text(), "9007199254740993");
}

struct PhraseCase {
  const TypeDesc* type;
  const char* expected;
};

TEST(ExpectedPhrases, NameTypesAsReadingErrorsDo) {
  const PhraseCase cases[] = {
      {&describe_type<CapabilityNamesRequest>(), "struct CapabilityNamesRequest"},
      {&describe_type<HSV>(), "struct HSV"},
      {describe_type<LeAddress>().fields[0].type, "an array of length 6"},
      {describe_type<BleRssiResponse>().fields[0].type, "an array of length 3"},
      {describe_type<SetPowerStateRequest>().fields[0].type, "u8"},
      {describe_type<motor::BenchTuning>().fields[0].type, "i8"},
      {describe_type<motor::BenchTuning>().fields[2].type, "i32"},
      {describe_type<AuxButtonSubscribeRequest>().fields[0].type, "a boolean"},
      {&describe_type<SerialNumberString>(), "a string no more than 10 bytes long"},
      {describe_type<CapabilityNamesResponse>().fields[1].type, "a string no more than 200 bytes long"},
      {describe_type<EchoRequest>().fields[0].type, "a borrowed string"},
      {describe_type<motor::MotorLogRequest>().fields[0].type, "a borrowed byte array"},
      {describe_type<KeymapGetAllResponse>().fields[3].type, "a sequence"},
      {describe_type<KeymapGetAllResponse>().fields[3].type->element, "a tuple of size 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(expected_phrase(*c.type), c.expected);
  EXPECT_EQ(variant_phrase(describe_type<motor::BenchCommand>(), 5), "struct variant BenchCommand::DriveSpeed");
  EXPECT_EQ(variant_phrase(describe_type<BleOobPairingRequest>(), 1), "struct variant BleOobPairingRequest::Begin");
  EXPECT_EQ(variant_phrase(describe_type<KeyId>(), 1), "newtype variant");
  EXPECT_EQ(variant_phrase(describe_type<KeyId>(), 2), "unit variant");
}

TEST(TimerCommandNames, MapToIndicesCaseSensitively) {
  const std::pair<const char*, std::uint32_t> known[] = {
      {"Start", 0},         {"Stop", 1},          {"Toggle", 2},          {"Reset", 3},
      {"Configure", 4},     {"GetState", 5},      {"EnterConfigMode", 6}, {"ExitConfigMode", 7},
      {"NextTimerMode", 8}, {"PrevTimerMode", 9}, {"NextTimerPhase", 10}, {"PrevTimerPhase", 11},
      {"AdjustValue", 12},  {"Rehome", 13}};
  for (const auto& [name, index] : known) EXPECT_EQ(timer_primary_command_index(name), index) << name;
  auto lower = timer_primary_command_index("start");
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error().message(),
            "unknown variant `start`, expected one of `Start`, `Stop`, `Toggle`, `Reset`, `Configure`, `GetState`, "
            "`EnterConfigMode`, `ExitConfigMode`, `NextTimerMode`, `PrevTimerMode`, `NextTimerPhase`, "
            "`PrevTimerPhase`, `AdjustValue`, `Rehome`");
}

// A source standing for the variant's content, as a format walking the type hands it over.
std::expected<KeyboardMatrixResponse, json::Error> matrix_from(VariantKey key, std::string_view content_text) {
  auto content = json::parse(content_text);
  if (!content) return std::unexpected(content.error());
  // Read the unit content through the JSON engine's value path.
  class ContentType final : public json::Type {
   public:
    explicit ContentType(VariantKey key) : key_(key) {}
    std::string expecting() const override { return "unit"; }
    json::Status read(json::Source& in, void* out) const override {
      auto r = read_keyboard_matrix_response(key_, in);
      if (!r) return std::unexpected(r.error());
      *static_cast<KeyboardMatrixResponse*>(out) = *r;
      return {};
    }
    void write(json::TextWriter&, const void*) const override {}
    json::Value to_value(const void*) const override { return {}; }

   private:
    VariantKey key_;
  } type(key);
  KeyboardMatrixResponse out{};
  if (auto s = json::read_from_value(type, *content, &out); !s) return std::unexpected(s.error());
  return out;
}

TEST(KeyboardMatrixResponseVariant, ByNameOrIndexThenUnitContent) {
  EXPECT_EQ(matrix_from(std::string_view("Ok"), "null"), KeyboardMatrixResponse::Ok);
  EXPECT_EQ(matrix_from(std::string_view("Err"), "null"), KeyboardMatrixResponse::Err);
  EXPECT_EQ(matrix_from(std::uint64_t{0}, "null"), KeyboardMatrixResponse::Ok);
  EXPECT_EQ(matrix_from(std::uint64_t{1}, "null"), KeyboardMatrixResponse::Err);
  EXPECT_EQ(matrix_from(std::string_view("ok"), "null").error().message(),
            "unknown variant `ok`, expected `Ok` or `Err`");
  EXPECT_EQ(matrix_from(std::uint64_t{2}, "null").error().message(),
            "invalid value: integer `2`, expected variant index 0 <= i < 2");
  EXPECT_EQ(matrix_from(std::uint64_t{0}, "true").error().message(), "invalid type: boolean `true`, expected unit");
}

}  // namespace
}  // namespace korrin::wire
