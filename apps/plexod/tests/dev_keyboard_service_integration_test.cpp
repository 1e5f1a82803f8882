// The developer keyboard through the real service: with SCRIVANTA_FAKE_DEVICE set (any value,
// the empty one too) a client sees it on devices.subscribe and reaches its simulated answers
// through debug.passthrough and debug.endpoints.invoke, with both directions on debug.frames;
// without the variable there is no such device. It is a keyboard-class device and nothing more:
// devices.list shows its fixed snapshot, its key presses cycle through their table, and the
// timer, drum, Tallyglass and transport methods answer it as any device without the Korrin
// family's surface.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "scrivanta/korrin_wire/crc8.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/testing/rpc_client.hpp"
#include "scrivanta/testing/service_process.hpp"
#include "scrivanta/testing/uds_connection.hpp"

namespace {

namespace json = scrivanta::protocol::json;
using namespace std::chrono_literals;
using scrivanta::testing::rpc_request;
using scrivanta::testing::RpcClient;
using scrivanta::testing::ServiceHome;
using scrivanta::testing::ServiceProcess;
using scrivanta::testing::UdsConnection;

// A text member, or "<not text>".
std::string str(const json::Value& v) { return v.as_string() ? *v.as_string() : std::string("<not text>"); }

std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

TEST(DevKeyboardService, ASetVariableRegistersTheKeyboardAndAnAbsentOneDoesNot) {
  struct Case {
    const char* name;
    std::optional<std::string> variable;
  };
  const Case cases[] = {{"set to 1", "1"}, {"set but empty", ""}, {"absent", std::nullopt}};
  // The primary Version request and the keyboard's answer to it.
  const std::string version_request = "0103020100010063";
  std::vector<std::uint8_t> answer{0x03, 0x01, 0x02, 0x01, 0x01, 0x04, 0x01, 0x02, 0x00, 0x41};
  answer.push_back(korrin::wire::crc8(answer));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceHome home("devkb");
    if (c.variable) home.set("SCRIVANTA_FAKE_DEVICE", *c.variable);
    ServiceProcess service(home, {});
    ASSERT_TRUE(service.wait_until_up()) << service.err();
    RpcClient client(home.socket());
    ASSERT_TRUE(client.connection.connected());
    ASSERT_TRUE(
        client.call_with_id(1, "system.handshake", R"({"client_version":"1.0.1","client_kind":"plexoctl"})")["result"]
            .is_object());
    ASSERT_TRUE(client.call_with_id(2, "system.developerMode.set", R"({"enabled":true})")["error"].is_null());
    const json::Value passthrough = client.call_with_id(
        3, "debug.passthrough", R"({"device_id":"korrin:KO-DEV-0001","frame_hex":")" + version_request + R"("})");

    if (!c.variable) {
      EXPECT_EQ(str(passthrough["error"]["message"]), std::string("no such device: korrin:KO-DEV-0001"))
          << json::to_text(passthrough);
      EXPECT_EQ(home.log_text().find("registered a virtual Korrin"), std::string::npos);
      continue;
    }
    EXPECT_EQ(str(passthrough["result"]["frame_hex"]), hex(answer)) << json::to_text(passthrough);

    const json::Value subscribed = client.call_with_id(4, "devices.subscribe");
    ASSERT_TRUE(subscribed["result"]["subscription_id"].as_string()) << json::to_text(subscribed);
    auto event = client.next_notification_where(
        [](const json::Value& n) {
          const std::string* method = n["method"].as_string();
          const std::string* id = n["params"]["device"]["device_id"].as_string();
          return method && *method == "devices.event" && id && *id == "korrin:KO-DEV-0001";
        },
        60s);
    ASSERT_TRUE(event) << "devices.subscribe never showed the developer keyboard; notifications: " << client.seen();
    const json::Value& result = (*event)["params"];
    EXPECT_EQ(str(result["kind"]), std::string("attached"));
    const json::Value& device = result["device"];
    EXPECT_EQ(str(device["family"]), std::string("korrin"));
    EXPECT_EQ(str(device["transport"]), std::string("usb"));
    EXPECT_EQ(str(device["serial"]), std::string("KO-DEV-0001"));
    EXPECT_EQ(str(device["display_name"]), std::string("Korrin (dev)"));
    EXPECT_EQ(str(device["firmware_version"]), std::string("1.2.0"));
    // The first snapshot's reading (82 %, 4050 mV), or one the keyboard's state pushes brought
    // in since (80 to 84 %, 4040 to 4059 mV).
    const std::uint64_t percent = device["battery"]["percent"].as_u64().value_or(0);
    const std::uint64_t voltage = device["battery"]["voltage_mv"].as_u64().value_or(0);
    EXPECT_TRUE(percent >= 80 && percent <= 84) << percent;
    EXPECT_TRUE(voltage >= 4040 && voltage <= 4059) << voltage;
    EXPECT_EQ(device["battery"]["charging"].as_bool(), true);
    EXPECT_TRUE(home.logged("SCRIVANTA_FAKE_DEVICE set — registered a virtual Korrin (no physical device)"));
  }
}

// One service with the developer keyboard and a client past the handshake, the keyboard listed.
class DevKeyboardOnTheService : public ::testing::Test {
 protected:
  void SetUp() override {
    home.set("SCRIVANTA_FAKE_DEVICE", "1");
    service.emplace(home, std::vector<std::string>{});
    ASSERT_TRUE(service->wait_until_up()) << service->err();
    client.emplace(home.socket(), 60s);
    ASSERT_TRUE(client->connection.connected());
    ASSERT_TRUE(client->handshake());
    ASSERT_TRUE(scrivanta::testing::eventually([&] {
      listed = client->call("devices.list");
      const json::Array* devices = listed["result"]["devices"].as_array();
      return devices && devices->size() == 1;
    })) << json::to_text(listed);
  }

  ServiceHome home{"devkb-surface"};
  std::optional<ServiceProcess> service;
  std::optional<RpcClient> client;
  json::Value listed;
};

constexpr std::string_view kId = "korrin:KO-DEV-0001";

TEST_F(DevKeyboardOnTheService, DevicesListShowsTheFixedSnapshot) {
  const json::Value& device = (*listed["result"]["devices"].as_array())[0];
  struct Field {
    const char* name;
    std::string text;  // the member's JSON text
  };
  const Field fields[] = {
      {"device_id", R"("korrin:KO-DEV-0001")"},
      {"family", R"("korrin")"},
      {"transport", R"("usb")"},
      {"serial", R"("KO-DEV-0001")"},
      {"display_name", R"x("Korrin (dev)")x"},
      {"firmware_version", R"("1.2.0")"},
      {"motor_firmware_version", "null"},
      {"ble_mac", R"("DE:V0:00:00:00:01")"},
      {"nrf_device_id", R"("DEADBEEF00C0FFEE")"},
      {"ble_slot", "null"},
      {"capabilities", R"(["keymap","macros","layers","timer","tallyglass","firmware-update","ble-slots"])"},
      {"capability_names",
       R"(["state-push","named-caps","keymap-get-all","keymap-doc-hash","get-limits","media-key",)"
       R"("matrix-subscribe","tallyglass-set","ble-bond-status","ble-enter-pairing","timer-state",)"
       R"("motor-moving","backlight-state","transport-info","ble-radio-status","hardware-id",)"
       R"("ble-motor-routing","build-info","rollback-info","keymap-disabled","aux-action","dfu-chunk-resend"])"},
  };
  for (const Field& f : fields) EXPECT_EQ(json::to_text(device[f.name]), f.text) << f.name;
}

// Each method answered as for any device lacking what it needs: the timer, drum, Tallyglass and
// transport methods find no Korrin family surface (those that look for it themselves answer a
// plain failure, those that go through the device manager an unsupported one), Tallyglass reads
// the empty snapshot no keyboard has filled, the keyboard-class operations that are not the
// keyboard's own keep their default, and so do the session's other operations.
TEST_F(DevKeyboardOnTheService, EverythingBeyondTheKeymapAndKeyPressesIsRefused) {
  ASSERT_TRUE(client->call("system.developerMode.set", R"({"enabled":true})")["error"].is_null());
  const std::string id(kId);
  const std::string device = R"({"device_id":")" + id + R"("})";
  auto with = [&](std::string_view more) { return R"({"device_id":")" + id + R"(",)" + std::string(more) + "}"; };
  // The error {code, message} as text.
  auto error = [](std::int64_t code, const std::string& message) {
    return fmt::format(R"({{"code":{},"message":"{}"}})", code, message);
  };
  const std::string no_family = ": this device has no Korrin family surface";
  struct Case {
    const char* method;
    std::string params;
    std::string expected;  // the whole error or result, as text
  };
  const Case cases[] = {
      {"device.timer", R"([")" + id + R"("])", error(-32032, "device.timer for " + id + no_family)},
      {"device.slots.activate", with(R"("slot_index":0)"),
       error(-32032, "device.slots.activate wire switch for " + id + no_family)},
      {"device.slots.activate", with(R"("slot_index":2)"),
       error(-32032, "device.slots.activate wire switch for " + id + no_family)},
      {"timer.start", device, error(-32032, "timer.start" + no_family)},
      {"timer.pause", device, error(-32032, "timer.pause" + no_family)},
      {"timer.reset", device, error(-32032, "timer.reset" + no_family)},
      {"timer.toggle", device, error(-32032, "timer.toggle" + no_family)},
      {"timer.rehome", device, error(-32032, "timer.rehome" + no_family)},
      {"timer.configure", with(R"("mode":"count-down","work_minutes":25,"break_minutes":5,"countdown_minutes":10)"),
       error(-32603, "timer.configure" + no_family)},
      {"tallyglass.get", device, R"({"snapshot":{"device_id":"","running":false,"target":0,"word_count":0}})"},
      {"tallyglass.reset", device, error(-32603, "tallyglass.reset" + no_family)},
      {"tallyglass.toggle", device, error(-32603, "tallyglass.toggle" + no_family)},
      {"tallyglass.setEnabled", with(R"("enabled":false)"), error(-32032, "tallyglass.setEnabled" + no_family)},
      {"device.powerConfig.get", device, error(-32032, "device.powerConfig.get for " + id + no_family)},
      {"device.drumColors.get", device, error(-32032, "device.drumColors.get for " + id + no_family)},
      {"device.drumMotor.health", device, error(-32032, "device.drumMotor.health for " + id + no_family)},
      {"device.drumMotor.encoder", device, error(-32032, "device.drumMotor.encoder for " + id + no_family)},
      {"device.drumMotor.jog", with(R"("drum":"timer","ticks":1)"),
       error(-32032, "device.drumMotor.jog for " + id + no_family)},
      {"device.storageStats", device, error(-32032, "device.storageStats for " + id + no_family)},
      {"device.bleRadioStatus", device, error(-32032, "device.bleRadioStatus for " + id + no_family)},
      {"device.led.setAll", with(R"("h":1,"s":2,"v":3)"),
       error(-32032, "device.led.setAll for " + id + ": this device does not implement device.led.setAll")},
      {"device.diag", device, error(-32032, "device.diag for " + id + ": this device does not implement device.diag")},
  };
  for (const Case& c : cases) {
    const json::Value answer = client->call(c.method, c.params);
    const json::Value& outcome = answer.as_object()->contains("error") ? answer["error"] : answer["result"];
    EXPECT_EQ(json::to_text(outcome), c.expected) << c.method << " " << c.params;
  }
}

// Through device.keyPresses.subscribe the keys go down and up in the table's order and go round
// again after (3, 9). The service follows the keyboard's presses itself from its registration, so
// a client joins the stream where it has got to.
TEST_F(DevKeyboardOnTheService, KeyPressesComeInTheTablesOrderAndGoRound) {
  const json::Value subscribed =
      client->call("device.keyPresses.subscribe", R"({"device_id":")" + std::string(kId) + R"("})");
  ASSERT_TRUE(subscribed["result"]["subscription_id"].as_string()) << json::to_text(subscribed);
  const std::vector<std::pair<int, int>> table{{2, 1}, {2, 2}, {2, 3},  {2, 4}, {2, 5}, {2, 6}, {2, 7},
                                               {2, 8}, {2, 9}, {2, 10}, {3, 1}, {3, 2}, {3, 3}, {3, 4},
                                               {3, 5}, {3, 6}, {3, 7},  {3, 8}, {3, 9}};
  // Event n of the cycle: the press (even n) or release of the table's key n / 2.
  std::vector<std::string> cycle;
  for (std::size_t n = 0; n < 2 * table.size(); ++n) {
    const auto [row, col] = table[n / 2];
    cycle.push_back(fmt::format(R"({{"col":{},"pressed":{},"row":{}}})", col, n % 2 == 0, row));
  }
  // A whole round and a key more, from wherever the first event stands in the cycle.
  std::vector<std::string> seen;
  for (std::size_t i = 0; i < cycle.size() + 2; ++i) {
    auto event = client->next_notification_of("device.keyPresses.event", 30s);
    ASSERT_TRUE(event) << "event " << i << "; notifications: " << client->seen();
    seen.push_back(json::to_text((*event)["params"]));
  }
  const auto first = std::find(cycle.begin(), cycle.end(), seen[0]);
  ASSERT_NE(first, cycle.end()) << seen[0];
  const std::size_t start = static_cast<std::size_t>(first - cycle.begin());
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], cycle[(start + i) % cycle.size()]) << "event " << i;
}

// The endpoint methods against the developer keyboard's simulated answers, over the real socket:
// the refusals first (nothing is published for them), then a call on each processor whose two
// frames reach a debug.frames subscriber.
TEST(DevKeyboardService, EndpointInvokeAnswersAndPublishesBothFrames) {
  ServiceHome home("devkb-endpoints");
  home.set("SCRIVANTA_FAKE_DEVICE", "1");
  ServiceProcess service(home, {});
  ASSERT_TRUE(service.wait_until_up()) << service.err();
  RpcClient client(home.socket());
  ASSERT_TRUE(client.connection.connected());
  ASSERT_TRUE(
      client.call_with_id(1, "system.handshake", R"({"client_version":"1.0.1","client_kind":"plexoctl"})")["result"]
          .is_object());
  const std::string kb = R"("device_id":"korrin:KO-DEV-0001")";

  const json::Value off = client.call_with_id(2, "debug.endpoints.list");
  EXPECT_EQ(off["error"]["code"].as_i64(), -32003) << json::to_text(off);
  ASSERT_TRUE(client.call_with_id(3, "system.developerMode.set", R"({"enabled":true})")["error"].is_null());
  const json::Value subscribed = client.call_with_id(4, "debug.frames.subscribe");
  ASSERT_TRUE(subscribed["result"]["subscription_id"].as_string()) << json::to_text(subscribed);

  struct Refusal {
    const char* method;
    std::string params;
    std::int64_t code;
    std::string message;
  };
  const Refusal refusals[] = {
      {"debug.passthrough", "{" + kb + R"(,"frame_hex":"010"})", -32602,
       "debug.passthrough frame_hex: hex string has odd length"},
      {"debug.endpoints.invoke", "{" + kb + R"(,"mcu":"motor","endpoint":"BleEnterPairing","payload_json":{}})", -32602,
       "debug.endpoints.invoke: unknown endpoint BleEnterPairing on the motor MCU"},
      {"debug.endpoints.invoke",
       "{" + kb + R"(,"mcu":"primary","endpoint":"BleEnterPairing","payload_json":{"slot_index":"x"}})", -32602,
       "debug.endpoints.invoke: payload does not match the request schema: "},
  };
  int id = 10;
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.message);
    const json::Value answer = client.call_with_id(id++, r.method, r.params);
    EXPECT_EQ(answer["error"]["code"].as_i64(), r.code) << json::to_text(answer);
    EXPECT_TRUE(str(answer["error"]["message"]).starts_with(r.message)) << json::to_text(answer);
  }

  const struct { const char* mcu; } calls[] = {{"primary"}, {"motor"}};
  for (const auto& c : calls) {
    SCOPED_TRACE(c.mcu);
    const json::Value answer =
        client.call_with_id(id++, "debug.endpoints.invoke",
                            "{" + kb + R"(,"mcu":")" + c.mcu + R"(","endpoint":"Version","payload_json":{}})");
    const json::Value& result = answer["result"];
    ASSERT_TRUE(result.is_object()) << json::to_text(answer);
    EXPECT_EQ(str(result["response_json"]), R"({"major":1,"minor":2,"patch":0})");
    ASSERT_TRUE(result["duration_ms"].as_u64()) << json::to_text(answer);
    const std::string request_hex = str(result["request_hex"]);
    const std::string response_hex = str(result["response_hex"]);

    for (const char* direction : {"out", "in"}) {
      SCOPED_TRACE(direction);
      auto frame = client.next_notification_where(
          [&](const json::Value& n) {
            const json::Value& p = n["params"];
            return str(n["method"]) == "debug.frames.event" && str(p["endpoint"]) == "Version" &&
                   str(p["address"]) == c.mcu && str(p["direction"]) == direction;
          },
          60s);
      ASSERT_TRUE(frame) << "no " << direction << " frame; notifications: " << client.seen();
      const json::Value& p = (*frame)["params"];
      EXPECT_EQ(str(p["hex"]), std::string(direction) == "out" ? request_hex : response_hex);
      if (std::string(direction) == "in") {
        EXPECT_EQ(json::to_text(p["payload_json"]), R"({"major":1,"minor":2,"patch":0})");
      } else {
        EXPECT_EQ(json::to_text(p["payload_json"]), "{}");
      }
      EXPECT_TRUE(p["trace"].as_string()) << "published inside the request's trace scope";
    }
  }
  // None of the refused calls published a frame: every pass-through frame seen is one of these
  // calls' (the developer keyboard's own synthetic frames have other endpoints).
  EXPECT_EQ(client.seen().find("\"endpoint\":\"passthrough\""), std::string::npos) << client.seen();
  EXPECT_EQ(client.seen().find("BleEnterPairing"), std::string::npos) << client.seen();
}

}  // namespace
