// The developer keyboard through the real service: with SCRIVANTA_FAKE_DEVICE set (any value,
// the empty one too) a client sees it on devices.subscribe and reaches its simulated answers
// through debug.passthrough and debug.endpoints.invoke, with both directions on debug.frames;
// without the variable there is no such device.

#include <gtest/gtest.h>

#include <optional>
#include <string>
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
    EXPECT_NE(home.log_text().find("SCRIVANTA_FAKE_DEVICE set — registered a virtual Korrin (no physical device)"),
              std::string::npos);
  }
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
