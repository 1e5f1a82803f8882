// The firmware methods through the real service binary over its Unix socket. A build without the
// maker's signing key carries a placeholder keyring, so after the params checks every install is
// refused before anything else is looked at; the read-only methods still answer.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/rpc_client.hpp"
#include "scrivanta/testing/service_process.hpp"
#include "scrivanta/testing/uds_connection.hpp"
#include "scrivanta/testing/xvfb.hpp"

namespace {

namespace json = scrivanta::protocol::json;
using scrivanta::testing::rpc_request;
using scrivanta::testing::RpcClient;
using scrivanta::testing::ServiceHome;
using scrivanta::testing::ServiceProcess;
using scrivanta::testing::UdsConnection;

// An answer's text as JSON (a call always gives a text: "<closed>" when no answer came).
json::Value parse_answer(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::Value();
}

TEST(FirmwareService, APlaceholderKeyringRefusesEveryInstallAfterTheParamsChecks) {
  ServiceHome home("firmware");
  ServiceProcess service(home, {});
  ASSERT_TRUE(service.wait_until_up()) << service.err();
  UdsConnection client(home.socket());
  ASSERT_TRUE(client.connected());
  const json::Value shaken = parse_answer(
      client.call(rpc_request(1, "system.handshake", R"({"client_version":"1.0.1","client_kind":"plexoctl"})")));
  ASSERT_TRUE(shaken["result"].is_object()) << json::to_text(shaken);

  struct Case {
    std::string method;
    std::string params;
    std::string answer;  // the error's "<code> <message>" or the result's text
  };
  const std::string no_key =
      "-32005 firmware updates are disabled: no trusted firmware-signing key is configured (bundle signature cannot "
      "be verified host-side yet)";
  const std::vector<Case> cases = {
      {"firmware.update", "[]",
       "-32602 firmware.update params: invalid length 0, expected struct FirmwareUpdateRequest with 4 elements"},
      {"firmware.update", R"({"device_id":""})", "-32602 firmware.update: device_id must not be empty"},
      {"firmware.update", R"({"device_id":"korrin:K7"})", no_key},
      {"firmware.update", R"({"device_id":"korrin:K7","bundle_base64":"not base64","force":true,"allow_active":true})",
       no_key},
      {"firmware.update", R"(["korrin:K7","",true,true])", no_key},
      {"firmware.activeInstall", R"({"device_id":"korrin:K7"})", R"({"event":null})"},
      {"firmware.channel.get", R"({"device_id":"korrin:K7"})", "-32602 device `korrin:K7` not registered"},
      {"firmware.checkForUpdate", R"({"device_id":""})", "-32602 firmware.checkForUpdate: device_id must not be empty"},
      {"firmware.preflightStatus", R"({"device_id":"korrin:K7"})", "-32602 device `korrin:K7` not registered"},
  };
  int id = 2;
  for (const Case& c : cases) {
    const json::Value answer = parse_answer(client.call(rpc_request(id++, c.method, c.params)));
    std::string got;
    if (answer["error"].is_object()) {
      got = std::to_string(*answer["error"]["code"].as_i64()) + " " + *answer["error"]["message"].as_string();
      EXPECT_FALSE(answer["error"].as_object()->contains("data")) << c.method;
    } else {
      got = json::to_text(answer["result"]);
    }
    EXPECT_EQ(got, c.answer) << c.method << " " << c.params;
  }
}

// The update server's origin can be moved to another https:// origin or a loopback http:// one;
// anything else is ignored with a warning and the built-in server stays. A check on the
// developer keyboard shows which origin the service asked.
TEST(FirmwareService, TheUpdateOriginMovesOnlyToTlsOrLoopback) {
  const std::string port = std::to_string(scrivanta::testing::free_loopback_port());
  const std::string ignored = "ignoring SCRIVANTA_FIRMWARE_SERVER_BASE — using the built-in update server";
  struct Case {
    std::string base;
    bool used;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + port, true},    {"http://localhost:" + port + "/", true},
      {"http://updates.example.com", false}, {"http://user:secret@127.0.0.1:" + port, false},
      {"ftp://127.0.0.1:" + port, false},    {"not a url", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    ServiceHome home("firmware-origin");
    home.set("SCRIVANTA_FAKE_DEVICE", "1");
    home.set("SCRIVANTA_FIRMWARE_SERVER_BASE", c.base);
    ServiceProcess service(home, {});
    ASSERT_TRUE(service.wait_until_up()) << service.err();
    if (!c.used) {
      // The built-in server is not asked here: the machine may have no network.
      EXPECT_TRUE(scrivanta::testing::eventually([&] { return home.log_text().find(ignored) != std::string::npos; }))
          << home.log_text();
      EXPECT_EQ(home.log_text().find("secret"), std::string::npos);
      continue;
    }
    EXPECT_EQ(home.log_text().find(ignored), std::string::npos);
    RpcClient client(home.socket());
    ASSERT_TRUE(client.handshake());
    json::Value answer;
    ASSERT_TRUE(scrivanta::testing::eventually([&] {
      answer = client.call("firmware.checkForUpdate", R"({"device_id":"korrin:KO-DEV-0001"})");
      return answer["error"].is_object() && answer["error"]["message"].as_string() &&
             answer["error"]["message"].as_string()->find("not registered") == std::string::npos;
    })) << json::to_text(answer);
    const std::string host = c.base.find("localhost") != std::string::npos ? "localhost" : "127.0.0.1";
    EXPECT_NE(answer["error"]["message"].as_string()->find("GET http://" + host + ":" + port +
                                                           "/korrin/release/manifest.json: "),
              std::string::npos)
        << json::to_text(answer);
  }
}

}  // namespace
