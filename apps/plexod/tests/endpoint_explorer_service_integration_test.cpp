// The keyboard endpoint explorer through the real service and its developer keyboard
// (SCRIVANTA_FAKE_DEVICE, Developer Mode on): the endpoint list against the recorded list of
// every endpoint of both wires, and invocations whose request and answer frames are checked byte
// for byte (their check bytes were computed independently of this code base).

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/testing/rpc_client.hpp"
#include "scrivanta/testing/service_process.hpp"

namespace {

namespace json = scrivanta::protocol::json;
using scrivanta::testing::RpcClient;
using scrivanta::testing::ServiceHome;
using scrivanta::testing::ServiceProcess;

std::string str(const json::Value& v) { return v.as_string() ? *v.as_string() : std::string("<not text>"); }

std::string golden_list() {
  std::ifstream in(std::string(SCRIVANTA_TEST_SOURCE_DIR) + "/fixtures/endpoints_list.json");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class EndpointExplorerService : public ::testing::Test {
 protected:
  void SetUp() override {
    home.set("SCRIVANTA_FAKE_DEVICE", "1");
    service.emplace(home, std::vector<std::string>{});
    ASSERT_TRUE(service->wait_until_up()) << service->err();
    client.emplace(home.socket());
    ASSERT_TRUE(client->connection.connected());
    ASSERT_TRUE(
        client->call_with_id(1, "system.handshake", R"({"client_version":"1.0.1","client_kind":"plexoctl"})")["result"]
            .is_object());
    ASSERT_TRUE(client->call_with_id(2, "system.developerMode.set", R"({"enabled":true})")["error"].is_null());
  }

  ServiceHome home{"explorer"};
  std::optional<ServiceProcess> service;
  std::optional<RpcClient> client;
  int id = 10;
};

TEST_F(EndpointExplorerService, ListsEveryEndpointAsRecordedAndTheSameListAgain) {
  const json::Value first = client->call_with_id(id++, "debug.endpoints.list");
  ASSERT_TRUE(first["result"].is_object()) << json::to_text(first);
  const auto golden = json::parse(golden_list());
  ASSERT_TRUE(golden) << golden.error().text();
  EXPECT_EQ(first["result"], *golden) << json::to_text(first["result"]);
  ASSERT_TRUE(first["result"]["endpoints"].as_array());
  EXPECT_EQ(first["result"]["endpoints"].as_array()->size(), 70u);
  const json::Value second = client->call_with_id(id++, "debug.endpoints.list");
  EXPECT_EQ(second["result"], first["result"]);
}

TEST_F(EndpointExplorerService, InvokesTheSimulatedEndpointsOnBothWires) {
  const struct {
    const char* mcu;
    const char* endpoint;
    const char* payload;
    const char* request_hex;
    const char* response_hex;
    const char* response_json;
  } cases[] = {
      {"primary", "Echo", R"({"message":"hi"})", "01030001000402686993b3", "03010001010402686993b8",
       R"({"message":"hi"})"},
      {"motor", "Echo", R"(["hi"])", "020300010004026869930b", "0302000101040268699333", R"({"message":"hi"})"},
      {"primary", "Version", "{}", "0103020100010063", "030102010104010200419e", R"({"major":1,"minor":2,"patch":0})"},
      {"motor", "Version", "[]", "0203030100010067", "0302030101040102004106", R"({"major":1,"minor":2,"patch":0})"},
      {"primary", "Battery", "{}", "0103040100010028", "0301040101050052d21f3feb",
       R"({"Status":{"rsoc":82,"voltage_mv":4050}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mcu) + " " + c.endpoint);
    const std::string params = std::string(R"({"device_id":"korrin:KO-DEV-0001","mcu":")") + c.mcu +
                               R"(","endpoint":")" + c.endpoint + R"(","payload_json":)" + c.payload + "}";
    const json::Value answer = client->call_with_id(id++, "debug.endpoints.invoke", params);
    const json::Value& result = answer["result"];
    ASSERT_TRUE(result.is_object()) << json::to_text(answer);
    EXPECT_EQ(str(result["request_hex"]), c.request_hex);
    EXPECT_EQ(str(result["response_hex"]), c.response_hex);
    EXPECT_EQ(str(result["response_json"]), c.response_json);
    EXPECT_TRUE(result["duration_ms"].as_u64());
  }
  // An endpoint the developer keyboard does not simulate fails through the device error, with
  // the keyboard's own text.
  const json::Value unsimulated =
      client->call_with_id(id++, "debug.endpoints.invoke",
                           R"({"device_id":"korrin:KO-DEV-0001","mcu":"motor","endpoint":"Health","payload_json":{}})");
  EXPECT_NE(str(unsimulated["error"]["message"]).find("dev device has no simulation for motor Health"),
            std::string::npos)
      << json::to_text(unsimulated);
}

}  // namespace
