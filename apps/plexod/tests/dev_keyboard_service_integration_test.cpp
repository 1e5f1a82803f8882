// The developer keyboard through the real service: with SCRIVANTA_FAKE_DEVICE set (any value,
// the empty one too) a client sees it on devices.subscribe and reaches its simulated answers
// through debug.passthrough; without the variable there is no such device.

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
      EXPECT_EQ(str(passthrough["error"]["message"]), std::string("debug.passthrough: no device korrin:KO-DEV-0001"))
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
    EXPECT_EQ(device["battery"]["percent"].as_u64(), 82u);
    EXPECT_EQ(device["battery"]["voltage_mv"].as_u64(), 4050u);
    EXPECT_EQ(device["battery"]["charging"].as_bool(), true);
    EXPECT_NE(home.log_text().find("SCRIVANTA_FAKE_DEVICE set — registered a virtual Korrin (no physical device)"),
              std::string::npos);
  }
}

}  // namespace
