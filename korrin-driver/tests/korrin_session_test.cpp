// The keyboard session's own answers, its gates and helpers, and the operation runner's texts,
// time limit and failure event, against the simulated keyboard on the channel link.

#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "korrin_fixture.hpp"
#include "scrivanta/korrin_driver/drop_tally.hpp"
#include "scrivanta/korrin_driver/key_encoding.hpp"
#include "scrivanta/korrin_wire/crc8.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace scrivanta::korrin_driver::test {
namespace {

using scrivanta::testing::LogCapture;
using Bytes = std::vector<std::uint8_t>;

TEST_F(KorrinFixture, FixedAnswersOfAUsbSession) {
  KorrinSession& kb = open();
  EXPECT_EQ(kb.device_id(), "korrin:usb:39b6:0041:KB-0042");
  EXPECT_EQ(kb.wire_id(), kb.device_id());
  EXPECT_EQ(kb.family(), dd::DeviceFamily::korrin);
  EXPECT_EQ(kb.capabilities(), (std::vector<std::uint8_t>{0, 1, 2, 4, 3, 5, 11}));
  EXPECT_EQ(kb.transport(), dd::Transport::Usb);
  EXPECT_EQ(kb.serial(), "KB-0042");
  EXPECT_EQ(kb.display_name(), "Korrin (0042)");
  EXPECT_FALSE(kb.hardware_generation());
  EXPECT_EQ(kb.bond_status(), dd::PairingState::NotApplicable);
  EXPECT_EQ(kb.as_drafting_class(), nullptr);
  EXPECT_EQ(kb.as_keyboard_class().get(), static_cast<dd::KeyboardClassSurface*>(&kb));
  EXPECT_EQ(dynamic_cast<KorrinSession*>(kb.as_family_surface().get()), &kb);
  EXPECT_TRUE(kb.is_alive());
  channel->close();
  // The actor ends once its reader sees the closed link; nothing else reports that.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (kb.is_alive() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_FALSE(kb.is_alive());
}

TEST_F(KorrinFixture, ABluetoothSessionIsNamedBySerialOrPeripheral) {
  KorrinSession& kb = open(dd::Transport::Ble);
  EXPECT_EQ(kb.device_id(), "korrin:ble:KB-0042");
  auto anonymous = KorrinSession::ble("hci0/dev_AA", std::nullopt, *host);
  EXPECT_EQ(anonymous->device_id(), "korrin:ble:hci0/dev_AA");
  EXPECT_EQ(anonymous->serial(), std::nullopt);
  EXPECT_EQ(anonymous->display_name(), "Korrin");
}

TEST(KorrinSessionHelpers, SerialOfALocator) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"39b6:0041:KB-1", "KB-1"},  {"39b6:0041:a:b:", "a:b:"}, {"39b6:0041:", std::nullopt},
      {"39b6:0041", std::nullopt}, {"39b6", std::nullopt},     {"", std::nullopt},
  };
  for (const auto& [locator, serial] : cases) EXPECT_EQ(serial_from_locator(locator), serial) << locator;
}

TEST(KorrinSessionHelpers, DisplayNameTakesTheLastFourCharacters) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"SN-00AB12", "Korrin (AB12)"},
      {"AB12", "Korrin (AB12)"},
      {"A12", "Korrin"},
      {"", "Korrin"},
      {std::nullopt, "Korrin"},
      {"KB-\u00e4\u00f6\u00fc\u00df", "Korrin (\u00e4\u00f6\u00fc\u00df)"},
      {"\u00e4\u00f6\u00fc", "Korrin"},
      {"x\u20ac\u20ac\u20ac\u20ac", "Korrin (\u20ac\u20ac\u20ac\u20ac)"},
  };
  for (const auto& [serial, name] : cases) EXPECT_EQ(korrin_display_name(serial), name) << serial.value_or("<none>");
}

TEST_F(KorrinFixture, BluetoothSlotFollowsTheTransportIndex) {
  struct Case {
    dd::Transport transport;
    std::uint8_t index;
    std::optional<std::uint8_t> slot;
  };
  const std::vector<Case> cases = {
      {dd::Transport::Ble, 1, 0},  {dd::Transport::Ble, 2, 1},  {dd::Transport::Ble, 3, 2},
      {dd::Transport::Ble, 0, {}}, {dd::Transport::Ble, 4, {}}, {dd::Transport::Ble, 255, {}},
      {dd::Transport::Usb, 1, {}}, {dd::Transport::Usb, 2, {}},
  };
  open();
  for (const Case& c : cases) {
    KorrinSession kb("k", c.transport, *host, std::nullopt);
    kb.shared()->transport_index.store(c.index);
    EXPECT_EQ(kb.ble_slot(), c.slot) << static_cast<int>(c.transport) << " index " << int(c.index);
  }
  EXPECT_EQ(session->transport_index(), kUnknownTransportIndex);
}

TEST(KorrinSessionHelpers, NamedCapabilitiesAnswerOnlyTheirOwnTable) {
  EXPECT_EQ(named_capability_table().size(), 22u);
  for (const NamedCapability& row : named_capability_table()) {
    EXPECT_FALSE(named_capability_in(0, row.name)) << row.name;
    EXPECT_TRUE(named_capability_in(bit(row.bit), row.name)) << row.name;
    EXPECT_FALSE(named_capability_in(~bit(row.bit), row.name)) << row.name;
  }
  const std::vector<std::pair<std::string, unsigned>> spot = {
      {"state-push", 4},         {"named-caps", 11}, {"matrix-subscribe", 25}, {"transport-info", 54},
      {"ble-motor-routing", 57}, {"build-info", 58}, {"aux-action", 61},       {"dfu-chunk-resend", 62}};
  for (const auto& [name, n] : spot) EXPECT_TRUE(named_capability_in(bit(n), name)) << name;
  // Names of the larger capability table, aliases and unknown names are never true.
  for (std::string_view other : {"device-state", "device_state", "matrix_subscribe", "drafts", "keymap", "gamma", ""})
    EXPECT_FALSE(named_capability_in(~std::uint64_t{0}, other)) << other;
}

TEST_F(KorrinFixture, BeforeTheFirstHelloEveryGateIsClosed) {
  KorrinSession& kb = open();
  for (const NamedCapability& row : named_capability_table()) EXPECT_FALSE(kb.named_capability(row.name)) << row.name;
  EXPECT_EQ(kb.capability_bits(), 0u);
  EXPECT_TRUE(kb.capability_names().empty());
  EXPECT_TRUE(kb.capability_set().names.empty());
}

TEST(KorrinSessionHelpers, TransportAndMotorRoutingGates) {
  const std::string dfu = "firmware update is only supported over USB or BLE; refusing DFU on this transport";
  EXPECT_FALSE(dfu_transport_refusal(dd::Transport::Usb));
  EXPECT_FALSE(dfu_transport_refusal(dd::Transport::Ble));
  auto refused = dfu_transport_refusal(dd::Transport::Parcelon);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, dd::message_error(dfu));

  const std::string routing =
      "device firmware does not advertise ble_motor_routing, which motor procedures over Bluetooth need (older "
      "firmware misroutes them): update the firmware or use USB";
  struct Case {
    dd::Transport transport;
    std::uint64_t bits;
    bool refused;
  };
  for (const Case& c : std::vector<Case>{{dd::Transport::Ble, 0, true},
                                         {dd::Transport::Ble, ~bit(57), true},
                                         {dd::Transport::Ble, bit(57), false},
                                         {dd::Transport::Usb, 0, false},
                                         {dd::Transport::Parcelon, 0, false}}) {
    auto gate = require_ble_motor_routing(c.bits, c.transport);
    ASSERT_EQ(gate.has_value(), c.refused) << static_cast<int>(c.transport) << " " << c.bits;
    if (gate) {
      EXPECT_EQ(*gate, (dd::OperationError{dd::OperationErrorKind::Unsupported, routing}));
    }
  }
}

TEST(KorrinSessionHelpers, LimitTexts) {
  EXPECT_EQ(limit_text(5s), "5s");
  EXPECT_EQ(limit_text(30s), "30s");
  EXPECT_EQ(limit_text(1500ms), "1.5s");
  EXPECT_EQ(limit_text(500ms), "500ms");
  EXPECT_EQ(limit_text(1s), "1s");
}

TEST(KorrinSessionHelpers, KeyIdBytesAndBufferFull) {
  using K = kw::KeyId;
  const std::vector<std::pair<K, Bytes>> cases = {
      {K{K::Matrix{5, 3}}, {0x00, 0x05, 0x03}},
      {K{K::JoystickDirection{kw::JoystickDirection::Left}}, {0x01, 0x02}},
      {K{K::JoystickClick{}}, {0x02}},
      {K{K::JoystickRotateCw{}}, {0x03}},
      {K{K::JoystickRotateCcw{}}, {0x04}},
      {K{K::TimerToggle{}}, {0x05}},
      {K{K::TimerReset{}}, {0x06}},
      {K{K::TallyglassToggle{}}, {0x07}},
  };
  for (const auto& [key, bytes] : cases) {
    std::array<std::uint8_t, 8> buffer{};
    kw::WireWriter writer(buffer);
    ASSERT_TRUE(encode_key_id(writer, key));
    EXPECT_EQ(Bytes(writer.written().begin(), writer.written().end()), bytes);
    EXPECT_EQ(writer.crc(), kw::crc8(bytes)) << "every byte goes through the running CRC";
  }
  std::array<std::uint8_t, 1> one{};
  kw::WireWriter small(one);
  auto full = encode_key_id(small, K{K::Matrix{5, 3}});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), kw::WireError::SerializeBufferFull);
}

TEST(KorrinSessionHelpers, BindingEntriesSkipNoneAndOmitTheCrc) {
  using K = kw::KeyId;
  using B = kw::Binding;
  const std::vector<DeviceBindingEntry> entries = {
      {0, K{K::Matrix{0, 0}}, B{B::None{}}},
      {1, K{K::Matrix{0, 1}}, B{B::Keycode{2, 4}}},
      {2, K{K::TimerToggle{}}, B{B::WriterAction{300, 1, 5}}},
      {0, K{K::JoystickDirection{kw::JoystickDirection::Down}}, B{B::Consumer{0xE9}}},
      {3, K{K::Matrix{1, 1}}, B{B::Disabled{}}},
  };
  const std::vector<Bytes> expected = {
      {0x01, 0x00, 0x00, 0x01, 0x01, 0x02, 0x04},
      {0x02, 0x05, 0x02, 0xAC, 0x02, 0x01, 0x05},
      {0x00, 0x01, 0x01, 0x05, 0xE9, 0x01},
      {0x03, 0x00, 0x01, 0x01, 0x06},
  };
  EXPECT_EQ(encode_binding_entries(entries), expected);
  EXPECT_TRUE(encode_binding_entries({}).empty());
}

TEST(KorrinSessionHelpers, DropsWarnAtMostOnceEveryTwoSeconds) {
  rt::ManualClock clock;
  LogCapture logs;
  DropTally tally("key_presses", clock);
  const std::string warning = "dropping notification events under backpressure (consumer not keeping up)";
  note_dropped_notification(tally, "first");
  clock.advance(1900ms);
  note_dropped_notification(tally, "second");
  auto warned = logs.with_message(warning);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, platform::LogLevel::Warn);
  EXPECT_EQ(warned[0].target, "scrivanta_korrin_driver::usb");
  EXPECT_EQ(warned[0].field("stream"), "key_presses");
  EXPECT_EQ(warned[0].field("dropped_total"), "1");
  EXPECT_EQ(warned[0].field("latest"), "first");
  EXPECT_EQ(tally.dropped_total(), 2u);

  clock.advance(100ms);  // 2 s after the first warning
  note_dropped_notification(tally, "third");
  warned = logs.with_message(warning);
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[1].field("dropped_total"), "3");
  EXPECT_EQ(warned[1].field("latest"), "third");
}

// ---- the runner, seen through the heartbeat ----

TEST_F(KorrinFixture, AnOperationThatGetsNoAnswerTimesOutAndLogsOnce) {
  open();
  script(kw::PrimaryEndpoint::HostHeartbeat, {}, SimKeyboard::Action::Silent);
  LogCapture logs;
  auto beat = spawn(session->host_heartbeat());
  clock->step_to(5s);
  auto result = join(beat);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), dd::message_error("host_heartbeat timed out after 5s"));
  auto failed = logs.with_message("device op failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, platform::LogLevel::Debug);
  EXPECT_EQ(failed[0].target, "scrivanta_korrin_driver::usb");
  EXPECT_EQ(failed[0].field("op"), "host_heartbeat");
  EXPECT_EQ(failed[0].field("trace_id"), "-");
  EXPECT_EQ(failed[0].field("error"), "host_heartbeat timed out after 5s");
}

TEST_F(KorrinFixture, AFailureCarriesTheLabelTheChainAndTheTraceId) {
  open();
  script(kw::PrimaryEndpoint::HostHeartbeat, {}, {SimKeyboard::Action::Error, 2});
  LogCapture logs;
  auto result = run(dd::trace::in_trace_scope(dd::trace::make_trace_id("req-7"), session->host_heartbeat()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, dd::OperationErrorKind::Message);
  EXPECT_EQ(result.error().text.rfind("host_heartbeat: Primary refused the request: device address ", 0), 0u)
      << result.error().text;
  EXPECT_EQ(received_on(kw::PrimaryEndpoint::HostHeartbeat), 1u) << "a refusal is not retried";
  auto failed = logs.with_message("device op failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("trace_id"), "req-7");
  EXPECT_EQ(failed[0].field("error"), result.error().text);
}

TEST_F(KorrinFixture, HeartbeatAnswers) {
  open();
  struct Case {
    SimKeyboard::Step step;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {{SimKeyboard::Action::Answer}, std::nullopt},
      {{SimKeyboard::Action::Raw, 0, {0x00}}, std::nullopt},
      {{SimKeyboard::Action::Raw, 0, {0x00, 0x17}}, std::nullopt},
      {{SimKeyboard::Action::Raw, 0, {0x01}},
       "host_heartbeat: " + kDidNotParse + ": " + std::string(kw::message(kw::WireError::DeserializeBadCrc))},
      {{SimKeyboard::Action::Raw, 0, {}},
       "host_heartbeat: " + kDidNotParse + ": " + std::string(kw::message(kw::WireError::DeserializeUnexpectedEnd))},
  };
  for (const Case& c : cases) {
    script(kw::PrimaryEndpoint::HostHeartbeat, {c.step});
    auto result = run(session->host_heartbeat());
    if (!c.error) {
      EXPECT_TRUE(result) << result.error().text;
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text, *c.error);
    }
  }
  for (const auto& frame : requests_on(kw::PrimaryEndpoint::HostHeartbeat)) EXPECT_EQ(frame.payload, Bytes{0x00});
}

}  // namespace
}  // namespace scrivanta::korrin_driver::test
