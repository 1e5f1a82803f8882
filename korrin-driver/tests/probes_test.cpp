// The status probes: ping, the snapshot's six probes and how each degrades, diag, the build
// report, the radio status and the RSSI, against the simulated keyboard on the channel link.

#include <gtest/gtest.h>

#include <array>

#include "korrin_fixture.hpp"
#include "scrivanta/korrin_wire/codec.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace scrivanta::korrin_driver::test {
namespace {

using scrivanta::testing::LogCapture;
using Bytes = std::vector<std::uint8_t>;
using Step = SimKeyboard::Step;
using Action = SimKeyboard::Action;

// Encodes the value and wraps it in a raw step, so a scripted answer has the exact bytes the codec
// produces for that type.
template <class T>
Step answer_with(const T& value) {
  std::array<std::uint8_t, kw::kPayloadBufferSize> buffer{};
  auto encoded = kw::encode(value, buffer);
  EXPECT_TRUE(encoded);
  return Step{Action::Raw, 0, Bytes(encoded->begin(), encoded->end())};
}

// Builds a serial that is set but may hold empty text, a different answer from NotSet. The
// snapshot has to treat both as having no serial.
kw::SerialNumberResponse serial_answer(std::string_view text) {
  kw::SerialNumberString serial;
  serial.text.assign(text);
  return kw::SerialNumberResponse{kw::SerialNumberResponse::Serial{serial}};
}

// Device id 0x0000001A_2B3C4D5E and the address bytes 11 22 33 44 55 06, low register first.
kw::HardwareIdResponse hardware_id(std::uint32_t type) { return {{0x2B3C4D5E, 0x1A}, {0x44332211, 0x0655}, type}; }

// Leaves open() to each test, because the snapshot rows choose their own transport.
class ProbesTest : public KorrinFixture {
 protected:
  void SetUp() override {
    // The keyboard answers with this serial unless a row scripts the endpoint. It differs from the
    // KB-0042 fallback, so a result shows which of the two was used.
    keyboard.configure([](SimKeyboard::State& s) { s.serial = "SIM-7"; });
  }
  // Changes the advertised capabilities and repeats the hello, since the session would otherwise
  // go on with the mask it learned earlier. Call it after open(). In these tests bit 55 gates the
  // radio status, 56 the hardware id, 57 motor requests over Bluetooth and 58 the build report.
  void with_bits(std::uint64_t mask) {
    keyboard.configure([&](SimKeyboard::State& s) { s.firmware_capabilities = mask; });
    ASSERT_TRUE(hello());
  }
  std::size_t motor_version_requests() const {
    std::size_t n = 0;
    // Both the node and the endpoint id are compared, because the same record also holds the
    // frames sent to the primary.
    for (const auto& f : keyboard.received())
      if (f.dst == kw::kMotorNode && f.endpoint == kw::wire_id(kw::MotorEndpoint::Version)) ++n;
    return n;
  }
};

// One snapshot row: the link and capabilities to start from, the answers to script, and the device
// info and warnings that must result.
struct SnapshotCase {
  std::string name;
  dd::Transport transport = dd::Transport::Usb;
  std::uint64_t bits = 0;
  // Endpoints not listed here keep the simulator's own answer, which is how most rows come to
  // expect SIM-7 or the motor version.
  std::vector<std::pair<kw::PrimaryEndpoint, Step>> answers;
  dd::DeviceInfo expected;
  // Listed in the order in which the warnings must appear, since the test compares them by index.
  std::vector<std::pair<std::string, std::string>> warnings;  // message, a part of its field
  // Drops to 0 for Bluetooth without bit 57, where the motor must not be asked at all.
  std::size_t motor_requests = 1;
};

// Builds the expected info from the parts that can be absent. The firmware version is fixed
// because a snapshot without it fails as a whole and has no info to compare.
dd::DeviceInfo snap(std::optional<std::string> serial, std::optional<std::string> motor, std::optional<std::string> mac,
                    std::optional<std::string> nrf, dd::BatteryReading battery) {
  dd::DeviceInfo info;
  info.serial = std::move(serial);
  info.firmware_version = "1.4.2";
  info.motor_firmware_version = std::move(motor);
  info.ble_mac = std::move(mac);
  info.nrf_device_id = std::move(nrf);
  info.battery = battery;
  return info;
}

std::vector<SnapshotCase> snapshot_cases() {
  using E = kw::PrimaryEndpoint;
  const auto battery = answer_with(kw::BatteryResponse{kw::BatteryResponse::Status{87, 3900}});
  // The sign of the current decides the charging flag: 350 gives true, while 0 and -120 give
  // false.
  const auto charging = answer_with(kw::ChargerResponse{kw::ChargerResponse::Current{350}});
  const dd::BatteryReading full{87, 3900, true};
  // With the battery probe failed, level and voltage are absent rather than 0, and the charging
  // flag is still a plain false.
  const dd::BatteryReading none{std::nullopt, std::nullopt, false};
  const std::string motor = "0.9.1";
  // The device id is printed high word first, although the wire has the low word 0x2B3C4D5E before
  // 0x1A.
  const std::string nrf = "0000001A2B3C4D5E";
  // Address type 1 sets the top two bits of the highest byte, so 0x06 | 0xC0 gives C6, while type
  // 0 leaves it at 06. A refused charger request adds no warning and just reads as not charging,
  // unlike the serial, battery and hardware-id probes, which each log one.
  return {
      {"everything_answered",
       dd::Transport::Usb,
       bit(56),
       {{E::Battery, battery}, {E::Charger, charging}, {E::HardwareId, answer_with(hardware_id(1))}},
       snap("SIM-7", motor, "C6:55:44:33:22:11", nrf, full),
       {}},
      {"public_address",
       dd::Transport::Usb,
       bit(56),
       {{E::Battery, battery}, {E::Charger, charging}, {E::HardwareId, answer_with(hardware_id(0))}},
       snap("SIM-7", motor, "06:55:44:33:22:11", nrf, full),
       {}},
      {"empty_serial_battery_error_no_current",
       dd::Transport::Usb,
       0,
       {{E::SerialNumber, answer_with(serial_answer(""))},
        {E::Battery, answer_with(kw::BatteryResponse{kw::BatteryResponse::Error{}})},
        {E::Charger, answer_with(kw::ChargerResponse{kw::ChargerResponse::Current{0}})}},
       snap("KB-0042", motor, {}, {}, none),
       {}},
      {"negative_current_serial_not_set",
       dd::Transport::Usb,
       0,
       {{E::SerialNumber, answer_with(kw::SerialNumberResponse{kw::SerialNumberResponse::NotSet{}})},
        {E::Battery, battery},
        {E::Charger, answer_with(kw::ChargerResponse{kw::ChargerResponse::Current{-120}})}},
       snap("KB-0042", motor, {}, {}, {87, 3900, false}),
       {}},
      {"unexpected_serial_answer_charger_refused",
       dd::Transport::Usb,
       0,
       {{E::SerialNumber, answer_with(kw::SerialNumberResponse{kw::SerialNumberResponse::SetOk{}})},
        {E::Battery, battery},
        {E::Charger, Step{Action::Error, 1}}},
       snap("KB-0042", motor, {}, {}, {87, 3900, false}),
       {{"unexpected serial-number response; treating as not-set", "SetOk"}}},
      {"failed_serial_battery_and_hardware_id",
       dd::Transport::Usb,
       bit(56),
       {{E::SerialNumber, Step{Action::Error, 1}},
        {E::Battery, Step{Action::Error, 1}},
        {E::Charger, answer_with(kw::ChargerResponse{kw::ChargerResponse::Ok{}})},
        {E::HardwareId, Step{Action::Raw, 0, {0x01}}}},
       snap("KB-0042", motor, {}, {}, none),
       {{"serial-number probe failed", "Primary refused the request"},
        {"battery probe failed", "Primary refused the request"},
        {"hardware-id probe failed", kDidNotParse}}},
      {"bluetooth_without_motor_routing",
       dd::Transport::Ble,
       0,
       {{E::Battery, battery}, {E::Charger, charging}},
       snap("SIM-7", {}, {}, {}, full),
       {},
       0},
      {"bluetooth_with_motor_routing",
       dd::Transport::Ble,
       bit(57),
       {{E::Battery, battery}, {E::Charger, charging}},
       snap("SIM-7", motor, {}, {}, full),
       {}},
  };
}

class SnapshotTable : public ProbesTest, public ::testing::WithParamInterface<SnapshotCase> {};

// Checks that a failing probe empties its own field and leaves the others filled, with the
// snapshot as a whole still succeeding.
TEST_P(SnapshotTable, SnapshotProbesDegradeOneByOne) {
  const SnapshotCase& c = GetParam();
  open(c.transport);
  with_bits(c.bits);
  for (const auto& [endpoint, step] : c.answers) script(endpoint, {step});
  // Captures from Warn upwards, so lower-level lines do not disturb the exact count below.
  LogCapture logs(platform::LogLevel::Warn);
  auto info = run(session->snapshot());
  ASSERT_TRUE(info) << info.error().text;
  // Compares the whole structure, so a field that was filled when it should be absent fails as
  // well.
  EXPECT_EQ(*info, c.expected);
  auto warned = logs.events();
  // Fatal on a mismatch, because the loop uses the same index for both lists.
  ASSERT_EQ(warned.size(), c.warnings.size());
  for (std::size_t i = 0; i < warned.size(); ++i) {
    EXPECT_EQ(warned[i].message, c.warnings[i].first);
    EXPECT_EQ(warned[i].level, platform::LogLevel::Warn);
    // The rows that expect warnings all run over USB, so the target can be fixed here.
    EXPECT_EQ(warned[i].target, "scrivanta_korrin_driver::usb");
    // A well-formed answer of the wrong kind is logged under "other"; a probe that failed is
    // logged under "error".
    const bool unexpected = c.warnings[i].first.starts_with("unexpected");
    const std::string field = warned[i].field(unexpected ? "other" : "error");
    EXPECT_NE(field.find(c.warnings[i].second), std::string::npos) << field;
  }
  EXPECT_EQ(motor_version_requests(), c.motor_requests);
  // Without bit 56 the hardware id must not be requested. With it there is one request, even in
  // the row whose answer does not parse.
  EXPECT_EQ(received_on(kw::PrimaryEndpoint::HardwareId), (c.bits & bit(56)) ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Probes, SnapshotTable, ::testing::ValuesIn(snapshot_cases()),
                         [](const auto& info) { return info.param.name; });

// The version is the one probe without a fallback, so its refusal fails the snapshot. The second
// half shows that the time limit covers the probes together.
TEST_F(ProbesTest, OnlyTheVersionOrTheLimitFailsTheSnapshot) {
  open();
  script(kw::PrimaryEndpoint::Version, {{Action::Error, 2}});
  auto info = run(session->snapshot());
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().text.rfind("query version: Primary refused the request: device address ", 0), 0u)
      << info.error().text;

  // Puts the normal version answer back, so that the silent battery is the sole cause of the next
  // failure.
  script(kw::PrimaryEndpoint::Version, {}, Action::Answer);
  script(kw::PrimaryEndpoint::Battery, {}, Action::Silent);
  LogCapture logs;
  auto slow = spawn(session->snapshot());
  // No earlier step has moved the clock in this test, so 5 s from its start is also 5 s into the
  // snapshot. A battery that stays silent until then ends the whole call instead of becoming a
  // warning.
  clock->step_to(5s);
  info = join(slow);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error(), dd::message_error("snapshot timed out after 5s"));
  ASSERT_EQ(logs.count("device op failed"), 1u);
  EXPECT_EQ(logs.with_message("device op failed")[0].field("op"), "snapshot");
}

TEST_F(ProbesTest, PingDiagAndTheirFailures) {
  open();
  auto ping = run(session->ping());
  ASSERT_TRUE(ping) << ping.error().text;
  // Ping is a plain version request: one zero byte with no checksum behind it.
  EXPECT_EQ(requests_on(kw::PrimaryEndpoint::Version).at(0).payload, Bytes{0x00});

  script(kw::PrimaryEndpoint::Version, {{Action::Error, 2}});
  ping = run(session->ping());
  ASSERT_FALSE(ping);
  EXPECT_EQ(ping.error().text.rfind("ping/version: Primary refused the request", 0), 0u) << ping.error().text;

  script(kw::PrimaryEndpoint::Version, {}, Action::Silent);
  // Created after the refused ping, so the single failure line counted below comes from the
  // timeout.
  LogCapture logs;
  auto silent = spawn(session->ping());
  clock->step_to(5s);
  ping = join(silent);
  ASSERT_FALSE(ping);
  EXPECT_EQ(ping.error().text, "ping/version timed out after 5s");
  auto failed = logs.with_message("device op failed");
  ASSERT_EQ(failed.size(), 1u);
  // A call made without a trace id logs a dash, so the field is present in either case.
  EXPECT_EQ(failed[0].field("trace_id"), "-");

  // Fields not set below keep their initial values, which lets the JSON check further down look at
  // one that was never filled in.
  kw::DiagResponse counters{};
  counters.uptime_seconds = 3600;
  counters.battery_rsoc = 55;
  counters.motor_resets = 2;
  script(kw::PrimaryEndpoint::Diag, {answer_with(counters)});
  auto diag = run(session->diag_counters());
  ASSERT_TRUE(diag) << diag.error().text;
  EXPECT_EQ(*diag, counters);
  script(kw::PrimaryEndpoint::Diag, {answer_with(counters)});
  auto json = run(session->diag());
  ASSERT_TRUE(json);
  EXPECT_EQ((*json)["uptime_seconds"], protocol::json::Value(3600));
  // The voltage was left unset in the counters, and the report gives an empty value for it, not a
  // made-up reading.
  EXPECT_EQ((*json)["battery_voltage_mv"], protocol::json::Value());
}

// Attempts start at 0, 1.5, 3 and 4.5 s. The 5 s limit cuts the fourth short after half a second,
// so the error is the timeout and four requests were sent.
TEST_F(ProbesTest, AnUnansweredDiagIsAskedEveryOneAndAHalfSeconds) {
  open();
  script(kw::PrimaryEndpoint::Diag, {}, Action::Silent);
  // Counted before the call starts: its first request may reach the keyboard at once.
  const std::size_t before = keyboard.received_count();
  auto diag = spawn(session->diag());
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // The request must have arrived before time moves on, or the step might not count towards this
    // attempt.
    keyboard.wait_received(before + attempt);
    clock->step_to(std::chrono::milliseconds(1500 * attempt));
  }
  keyboard.wait_received(before + 4);
  clock->step_to(5s);
  auto result = join(diag);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "diag timed out after 5s");
  EXPECT_EQ(received_on(kw::PrimaryEndpoint::Diag), 4u);
}

TEST_F(ProbesTest, BuildInfoIsGatedAndItsHashStopsAtTheFirstZero) {
  open();
  LogCapture logs;
  // The capability has not been advertised yet, so the call is refused on this side with its own
  // error kind and the keyboard sees no request.
  auto refused = run(session->build_info());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (dd::OperationError{dd::OperationErrorKind::Unsupported,
                                                 "device firmware does not advertise BUILD_INFO (predates proc 198)"}));
  EXPECT_EQ(received_on(kw::PrimaryEndpoint::BuildInfo), 0u);
  EXPECT_EQ(logs.count("device op failed"), 1u) << "the refusal runs inside the runner";

  with_bits(bit(58));
  struct Case {
    std::array<std::uint8_t, 8> hash;
    kw::BuildChannel channel;
    std::string text, channel_name;
  };
  // The hash ends at the first zero byte: 61 62 63 00 64 gives "abc" and the 64 is dropped, while
  // a leading zero gives an empty text. Without a zero all eight bytes count, and 0xE9 becomes the
  // character U+00E9, so the text stays valid UTF-8.
  const std::vector<Case> cases = {
      {{0x61, 0x62, 0x63, 0, 0x64, 0, 0, 0}, kw::BuildChannel::Beta, "abc", "Beta"},
      {{0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0xE9}, kw::BuildChannel::Alpha, "1234567\u00e9", "Alpha"},
      {{0, 0x61, 0, 0, 0, 0, 0, 0}, kw::BuildChannel::Release, "", "Release"},
  };
  for (const Case& c : cases) {
    script(kw::PrimaryEndpoint::BuildInfo, {answer_with(kw::BuildInfoResponse{2, 7, 1, c.channel, c.hash, true})});
    auto report = run(session->build_info());
    ASSERT_TRUE(report) << report.error().text;
    EXPECT_EQ((*report)["git_short_hash"], protocol::json::Value(c.text));
    EXPECT_EQ((*report)["channel"], protocol::json::Value(c.channel_name));
    EXPECT_EQ((*report)["minor"], protocol::json::Value(7));
    EXPECT_EQ((*report)["signed"], protocol::json::Value(true));
  }
}

TEST_F(ProbesTest, RadioStatusAndRssi) {
  open();
  LogCapture logs;
  // A missing capability is a success with no value here, not an error as for the build report.
  // Nothing is sent and no failure is logged.
  auto none = run(session->ble_radio_status());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_EQ(received_on(kw::PrimaryEndpoint::BleRadioStatus), 0u);
  EXPECT_EQ(logs.count("device op failed"), 0u);

  with_bits(bit(55));
  kw::BleRadioStatusResponse wire{};
  wire.slots = {{{true, -61}, {false, std::nullopt}, {true, -80}}};
  wire.advertising = 1;
  wire.tx_power_dbm = -4;
  // Stored lowest byte first and printed in reverse. The text stays 06 for the random static type
  // too; the top bits are not added as they are in the snapshot.
  wire.address = {0x11, 0x22, 0x33, 0x44, 0x55, 0x06};
  struct Case {
    std::uint8_t advertising, type;
    std::optional<std::uint8_t> advertised;
    AddressType address_type;
  };
  // An advertising value of 3 lies past the slot indexes 0 to 2 and is reported as none, while 2
  // is kept. An unknown address type such as 7 maps to Other instead of failing the call.
  for (const Case& c : std::vector<Case>{{1, 0, 1, AddressType::Public},
                                         {2, 1, 2, AddressType::RandomStatic},
                                         {3, 7, std::nullopt, AddressType::Other}}) {
    wire.advertising = c.advertising;
    wire.address_type = c.type;
    script(kw::PrimaryEndpoint::BleRadioStatus, {answer_with(wire)});
    auto status = run(session->ble_radio_status());
    ASSERT_TRUE(status) << status.error().text;
    // The result holds an optional, so success and the presence of a report are checked separately
    // before the fields are read.
    ASSERT_TRUE(*status);
    EXPECT_EQ((*status)->slots[0], (RadioSlotReport{true, -61}));
    EXPECT_EQ((*status)->slots[1], (RadioSlotReport{false, std::nullopt}));
    EXPECT_EQ((*status)->advertising, c.advertised);
    EXPECT_EQ((*status)->tx_power_dbm, -4);
    EXPECT_EQ((*status)->address, "06:55:44:33:22:11");
    EXPECT_EQ((*status)->address_type, c.address_type);
  }
  // With the capability present, an unparsable answer is an error. It must not pass for a keyboard
  // that lacks the feature.
  script(kw::PrimaryEndpoint::BleRadioStatus, {Step{Action::Raw, 0, {0x01}}});
  auto bad = run(session->ble_radio_status());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text.rfind("ble_radio_status: " + kDidNotParse, 0), 0u) << bad.error().text;

  script(kw::PrimaryEndpoint::BleRssi, {answer_with(kw::BleRssiResponse{{{-60, std::nullopt, -75}}})});
  auto rssi = run(session->ble_rssi());
  ASSERT_TRUE(rssi) << rssi.error().text;
  // A slot without a reading comes back as 0, so callers of this form have to take 0 as no signal
  // value.
  EXPECT_EQ(*rssi, (std::array<std::int8_t, 3>{-60, 0, -75}));
  script(kw::PrimaryEndpoint::BleRssi, {Step{Action::Error, 1}});
  rssi = run(session->ble_rssi());
  ASSERT_FALSE(rssi);
  EXPECT_EQ(rssi.error().text.rfind("ble rssi: Primary refused the request", 0), 0u) << rssi.error().text;
}

}  // namespace
}  // namespace scrivanta::korrin_driver::test
