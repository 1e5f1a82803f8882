// The device family in the real service: with SCRIVANTA_FAKE_DEVICE set, a client on the Unix
// socket finds the developer keyboard in devices.list and gets the frame's answers from
// device.diag, device.timer and devices.rescan; --dump-methods lists the family's methods with
// the table's access classes and bounds.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "scrivanta/ipc_server/device_registration.hpp"
#include "scrivanta/ipc_server/method_manifest.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/rpc_client.hpp"
#include "scrivanta/testing/service_process.hpp"
#include "scrivanta/testing/uds_connection.hpp"

namespace {

namespace json = scrivanta::protocol::json;
namespace dispatcher = scrivanta::ipc_server::dispatcher;
using scrivanta::testing::rpc_request;
using scrivanta::testing::RpcClient;
using scrivanta::testing::ServiceHome;
using scrivanta::testing::ServiceProcess;
using scrivanta::testing::UdsConnection;

constexpr std::string_view kDevKeyboard = "korrin:KO-DEV-0001";

json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::Value();
}

std::vector<std::string> listed_ids(const json::Value& answer) {
  std::vector<std::string> ids;
  const json::Array* devices = answer["result"]["devices"].as_array();
  if (!devices) return ids;
  for (const json::Value& d : *devices) ids.push_back(d["device_id"].as_string() ? *d["device_id"].as_string() : "?");
  return ids;
}

TEST(DeviceMethodsService, TheDeveloperKeyboardThroughTheGeneralMethods) {
  ServiceHome home("devframe");
  home.set("SCRIVANTA_FAKE_DEVICE", "1");
  ServiceProcess service(home, {});
  ASSERT_TRUE(service.wait_until_up()) << service.err();
  ASSERT_TRUE(service.running()) << service.err();
  RpcClient client(home.socket());
  ASSERT_TRUE(client.connection.connected());
  ASSERT_TRUE(
      client.call("system.handshake", R"({"client_version":"1.0.1","client_kind":"plexoctl"})")["result"].is_object());

  // The keyboard joins the manager while the service starts; wait until it is listed.
  json::Value listed;
  ASSERT_TRUE(scrivanta::testing::eventually([&] {
    listed = client.call("devices.list");
    return listed_ids(listed) == std::vector<std::string>{std::string(kDevKeyboard)};
  })) << json::to_text(listed);
  const json::Value& keyboard = (*listed["result"]["devices"].as_array())[0];
  EXPECT_EQ(*keyboard["family"].as_string(), "korrin");
  EXPECT_EQ(*keyboard["serial"].as_string(), "KO-DEV-0001");
  EXPECT_EQ(*keyboard["display_name"].as_string(), "Korrin (dev)");
  EXPECT_EQ(listed_ids(client.call("devices.list", R"({"whatever":[1]})")), listed_ids(listed));

  struct Case {
    const char* method;
    std::string params;
    std::string expected;  // the whole result or error, as text
  };
  const std::string id(kDevKeyboard);
  const Case cases[] = {
      {"device.diag", R"({"device_id":")" + id + R"("})",
       R"({"code":-32032,"message":"device.diag for )" + id + R"(: this device does not implement device.diag"})"},
      // The developer keyboard has no timer of its own: it answers as any keyboard without the
      // Korrin family's surface.
      {"device.timer", R"([")" + id + R"("])",
       R"({"code":-32032,"message":"device.timer for )" + id + R"(: this device has no Korrin family surface"})"},
      {"device.diag", R"({"device_id":"korrin:absent"})", R"({"diag":null})"},
      {"device.timer", R"(["korrin:absent"])", R"({"state":null})"},
      {"device.diag", "[]",
       R"({"code":-32602,"message":"device.diag params: invalid length 0, expected struct DiagRequest with 1 element"})"},
      {"devices.rescan", "null", R"({"ok":true})"},
      {"devices.rescan", "null", R"({"ok":true})"},
  };
  for (const Case& c : cases) {
    const json::Value answer = client.call(c.method, c.params);
    const json::Value& outcome = answer.as_object()->contains("error") ? answer["error"] : answer["result"];
    EXPECT_EQ(json::to_text(outcome), c.expected) << c.method << " " << c.params;
  }
  // The log writer runs on its own thread: the lines reach the file a moment later.
  for (const char* line :
       {"devices.rescan: BLE wire-dead backoffs cleared; next scan boosted", "devices.list served"}) {
    EXPECT_TRUE(scrivanta::testing::eventually([&] { return home.log_text().find(line) != std::string::npos; }))
        << line;
  }
}

TEST(DeviceMethodsService, TheManifestListsTheFamilyAsItsTable) {
  ServiceHome home("devframe-manifest");
  auto run = scrivanta::testing::run_to_end(home, {"--dump-methods"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const json::Value manifest = parse(run.out);
  const json::Array* methods = manifest["methods"].as_array();
  ASSERT_NE(methods, nullptr);
  std::vector<std::string> family;
  for (const json::Value& m : *methods) {
    const std::string name = *m["name"].as_string();
    const dispatcher::DeviceMethodRow* row = dispatcher::find_device_method(name);
    if (!row) continue;
    family.push_back(name);
    EXPECT_EQ(*m["access"].as_string(), scrivanta::ipc_server::method_manifest::access_name(row->access)) << name;
    const auto bound = dispatcher::device_method_bound(row->bound, dispatcher::DeviceMethodBounds{});
    const std::uint64_t expected =
        bound ? scrivanta::ipc_server::method_manifest::bound_millis(*bound) : scrivanta::api::kNoBound;
    EXPECT_EQ(m["bound_ms"].as_u64().value_or(scrivanta::api::kNoBound), expected) << name;
  }
  for (const char* general : {"devices.list", "devices.rescan", "device.diag", "device.timer"}) {
    EXPECT_NE(std::find(family.begin(), family.end(), general), family.end()) << general;
  }
}

}  // namespace
