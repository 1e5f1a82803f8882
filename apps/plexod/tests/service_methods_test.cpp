// The service body's own methods and state: lifecycle preparation over the work gates, input
// activity, the USB access command, debug frames and the lifecycle client's answer reading.

#include <gtest/gtest.h>

#include "scrivanta/korrin_wire/endpoints.hpp"
#include "scrivanta/korrin_wire/frame.hpp"
#include "scrivanta/plexod/developer.hpp"
#include "scrivanta/plexod/lifecycle_client.hpp"
#include "scrivanta/plexod/service_methods.hpp"
#include "scrivanta/protocol/json/writer.hpp"

namespace {

using namespace scrivanta::plexod;
using namespace std::chrono_literals;
namespace json = scrivanta::protocol::json;
namespace runtime = scrivanta::runtime;

TEST(LifecyclePreparation, RefusesWhileWorkRunsAndKeepsRefusingNewWork) {
  auto firmware = WorkGate::create();
  auto offline = WorkGate::create();
  auto [tx, rx] = runtime::make_queue<LifecycleOperation>(1);

  auto install = firmware->try_begin();
  ASSERT_TRUE(install);
  auto refused = prepare_for_lifecycle(*firmware, *offline, tx, LifecycleOperation::Update);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->accepted);
  EXPECT_EQ(refused->active_firmware_installs, 1u);
  EXPECT_EQ(refused->active_offline_updates, 0u);
  EXPECT_EQ(rx.size(), 0u);
  // Both kinds of new work are refused once a preparation was asked for.
  EXPECT_FALSE(firmware->try_begin());
  EXPECT_FALSE(offline->try_begin());

  install.reset();
  auto accepted = prepare_for_lifecycle(*firmware, *offline, tx, LifecycleOperation::Update);
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(accepted->accepted);
  // Accepted: still no new installs until the stop.
  EXPECT_FALSE(firmware->try_begin());

  // A second accepted call queues nothing more.
  auto again = prepare_for_lifecycle(*firmware, *offline, tx, LifecycleOperation::Restart);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->accepted);
  EXPECT_EQ(rx.size(), 1u);
  EXPECT_EQ(rx.try_receive().value(), LifecycleOperation::Update);

  EXPECT_EQ(json::to_text(prepare_outcome_json(*again)),
            R"({"accepted":true,"activeFirmwareInstalls":0,"activeOfflineUpdates":0})");
}

TEST(LifecyclePreparation, CountsOfflineUpdatesAndFailsWithoutAStopListener) {
  auto firmware = WorkGate::create();
  auto offline = WorkGate::create();
  auto [tx, rx] = runtime::make_queue<LifecycleOperation>(1);
  {
    auto update = offline->try_begin();
    auto second = offline->try_begin();
    auto refused = prepare_for_lifecycle(*firmware, *offline, tx, LifecycleOperation::Repair);
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->accepted);
    EXPECT_EQ(refused->active_offline_updates, 2u);
    EXPECT_EQ(offline->active(), 2u);
  }
  EXPECT_EQ(offline->active(), 0u);
  rx.close();
  auto gone = prepare_for_lifecycle(*firmware, *offline, tx, LifecycleOperation::Repair);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, -32603);
  EXPECT_EQ(gone.error().message, "daemon shutdown coordinator is unavailable");
}

TEST(InputActivity, IdleThresholdAndCap) {
  const auto start = std::chrono::steady_clock::time_point(100h);
  InputActivity activity(start);
  EXPECT_EQ(activity.answer(start + 5s), json::Value::object({{"activelyTyping", false}, {"idleForMs", nullptr}}));
  activity.record(start + 10s);
  EXPECT_EQ(activity.answer(start + 10s + 299999ms),
            json::Value::object({{"activelyTyping", true}, {"idleForMs", 299999}}));
  EXPECT_EQ(activity.answer(start + 10s + 300000ms),
            json::Value::object({{"activelyTyping", false}, {"idleForMs", 300000}}));
  EXPECT_EQ(activity.answer(start + 5s), json::Value::object({{"activelyTyping", true}, {"idleForMs", 0}}));
  EXPECT_EQ(activity.answer(start + 10s + 5000h)["idleForMs"].as_u64(), 4294967295u);
}

TEST(UsbAccess, SetupCommandCarriesTheRuleLineOnly) {
  const std::string command = usb_access_setup_command();
  EXPECT_EQ(command,
            "printf '%s\\n' 'SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"39b6\", "
            "ATTR{idProduct}==\"0013|0021|0031|0041|0141\", TAG+=\"uaccess\"' | sudo tee "
            "/etc/udev/rules.d/70-scrivanta-plexo.rules >/dev/null && sudo udevadm control --reload-rules && sudo "
            "udevadm trigger --subsystem-match=usb --attr-match=idVendor=39b6");
  EXPECT_TRUE(usb_access_rules_text().starts_with("#"));
  UsbAccessTopic topic(UsbAccessState{{}, command});
  EXPECT_EQ(topic.snapshot_json()["version"].as_u64(), 1u);
  topic.update([](UsbAccessState&) {});
  EXPECT_EQ(topic.version(), 1u);  // no change, no new version
  topic.update([](UsbAccessState& s) { s.refused.push_back(DeviceFamily::korrin); });
  EXPECT_EQ(json::to_text(topic.snapshot_json()["value"]["refused"]), R"(["korrin"])");
  EXPECT_EQ(topic.version(), 2u);
}

TEST(DebugFrames, SyntheticCycle) {
  struct Case {
    std::uint64_t n;
    const char* endpoint;
    const char* direction;
    const char* address;
    const char* hex;
  };
  const Case cases[] = {{0, "ping", "out", "primary", "00000000"},
                        {1, "battery.read", "in", "motor", "00000001"},
                        {2, "motor.state.update", "out", "host", "00000002"},
                        {3, "keymap.layer.set", "in", "primary", "00000003"},
                        {5, "battery.read", "in", "host", "00000005"},
                        {0x1234abcd5, "battery.read", "in", "motor", "1234abcd5"}};
  for (const Case& c : cases) {
    const json::Value v = synthetic_frame(c.n, 77).to_json();
    EXPECT_EQ(*v["endpoint"].as_string(), c.endpoint) << c.n;
    EXPECT_EQ(*v["direction"].as_string(), c.direction) << c.n;
    EXPECT_EQ(*v["address"].as_string(), c.address) << c.n;
    EXPECT_EQ(*v["hex"].as_string(), c.hex) << c.n;
    EXPECT_EQ(v["payload_json"], json::Value::object({{"synthetic", true}, {"counter", c.n}}));
    EXPECT_EQ(v["timestamp_ms"].as_u64(), 77u);
    EXPECT_TRUE(v["trace"].is_null());
    EXPECT_FALSE(v.as_object()->contains("tap_order"));
  }
}

TEST(DebugFrames, TappedFramesKeepLengthAndMaskBondSecrets) {
  korrin::host::FrameTapEvent unparsed;
  unparsed.bytes = {0x01, 0xab, 0xff};
  unparsed.at_seconds = 2;
  unparsed.at_nanoseconds = 5000000;
  unparsed.id = 9;
  unparsed.direction = korrin::host::FrameDirection::Inbound;
  unparsed.context = "0af7651916cd43dd8448eb211c80319c";
  const json::Value u = tapped_frame(unparsed).to_json();
  EXPECT_EQ(*u["hex"].as_string(), "01abff");
  EXPECT_EQ(u["payload_json"], json::Value::object({{"bytes", 3}}));
  EXPECT_EQ(*u["endpoint"].as_string(), "unparsed");
  EXPECT_EQ(*u["direction"].as_string(), "in");
  EXPECT_EQ(u["timestamp_ms"].as_u64(), 2005u);
  EXPECT_EQ(u["tap_order"].as_u64(), 9u);
  EXPECT_EQ(*u["trace"].as_string(), "0af7651916cd43dd8448eb211c80319c");

  // A bond proof (endpoint 91) carrying a MAC: the payload never shows in clear.
  const std::vector<std::uint8_t> secret = {0xde, 0xad, 0xbe, 0xef, 0x42, 0x42, 0x42, 0x42};
  for (std::uint16_t endpoint : {std::uint16_t{90}, std::uint16_t{91}, std::uint16_t{5}}) {
    korrin::wire::FrameHeader header{korrin::wire::kHostNode, korrin::wire::kPrimaryNode, endpoint, 3,
                                     korrin::wire::FrameKind::Request, secret};
    std::vector<std::uint8_t> buffer(128);
    auto encoded = header.encode(buffer);
    ASSERT_TRUE(encoded);
    korrin::host::FrameTapEvent event;
    event.bytes.assign(encoded->begin(), encoded->end());
    const DebugFrame frame = tapped_frame(event);
    ASSERT_EQ(frame.hex.size(), event.bytes.size() * 2);
    const bool has_secret = frame.hex.find("deadbeef") != std::string::npos;
    EXPECT_EQ(has_secret, !carries_bond_secrets(endpoint)) << endpoint;
    EXPECT_EQ(frame.payload_json["masked"].as_bool().value_or(false), carries_bond_secrets(endpoint));
  }
}

TEST(LifecycleClient, ReadsTheAnswerStrictly) {
  struct Case {
    std::string text;
    bool ok;
    bool prepared;
    std::uint32_t active;
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":4,"result":{"accepted":true,"activeFirmwareInstalls":0,"activeOfflineUpdates":0,"extra":[1]}})",
       true, true, 0},
      {R"({"jsonrpc":"2.0","id":4,"result":{"accepted":false,"activeFirmwareInstalls":1,"activeOfflineUpdates":2}})",
       true, false, 3},
      {R"({"jsonrpc":"2.0","id":4,"result":{"accepted":false,"activeFirmwareInstalls":1}})", false, false, 0},
      {R"({"jsonrpc":"2.0","id":4,"result":{"accepted":"yes","activeFirmwareInstalls":0,"activeOfflineUpdates":0}})",
       false, false, 0},
      {R"({"jsonrpc":"2.0","id":4,"result":{"accepted":true,"accepted":true,"activeFirmwareInstalls":0,"activeOfflineUpdates":0}})",
       false, false, 0},
      {R"({"jsonrpc":"2.0","id":4,"error":{"code":-32004,"message":"missing capability"}})", false, false, 0},
      {R"({"jsonrpc":"2.0","id":5,"result":{"accepted":true,"activeFirmwareInstalls":0,"activeOfflineUpdates":0}})",
       false, false, 0},
  };
  for (const Case& c : cases) {
    auto outcome = read_prepare_result(c.text, 4);
    ASSERT_EQ(outcome.has_value(), c.ok) << c.text << (outcome ? "" : outcome.error().report());
    if (!outcome) {
      EXPECT_EQ(outcome.error().text(), "request daemon lifecycle preparation");
      continue;
    }
    EXPECT_EQ(outcome->prepared, c.prepared);
    EXPECT_EQ(outcome->active, c.active);
  }
  EXPECT_EQ(prepare_request_text(LifecycleOperation::Restart, 7),
            R"({"jsonrpc":"2.0","id":7,"method":"system.prepareForLifecycle","params":{"operation":"restart"}})");
}

}  // namespace
