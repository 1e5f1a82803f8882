// The layer rules in the real service, over its Unix socket, with the developer keyboard: a set
// is stored in the keyboard's folder (privately), answered by a later get, sent as
// layerRules.event to a subscriber of that keyboard, and taken up by the layer auto-switch.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/protocol/keymap/layer_rules.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/rpc_client.hpp"
#include "scrivanta/testing/service_process.hpp"
#include "scrivanta/testing/uds_connection.hpp"

namespace {

namespace json = scrivanta::protocol::json;
using scrivanta::protocol::LayerRulesDocument;
using scrivanta::testing::RpcClient;
using scrivanta::testing::ServiceHome;
using scrivanta::testing::ServiceProcess;
using scrivanta::testing::UdsConnection;

constexpr std::string_view kDevKeyboard = "korrin:KO-DEV-0001";

TEST(LayerRulesService, SetIsStoredAnsweredAnnouncedAndFollowedByTheAutoSwitch) {
  ServiceHome home("layer-rules");
  home.set("SCRIVANTA_FAKE_DEVICE", "1");
  ServiceProcess service(home, {});
  ASSERT_TRUE(service.wait_until_up()) << service.err();
  RpcClient setter(home.socket());
  RpcClient watcher(home.socket());
  for (RpcClient* c : {&setter, &watcher}) {
    ASSERT_TRUE(c->connection.connected());
    ASSERT_TRUE(
        c->call("system.handshake", R"({"client_version":"1.0.1","client_kind":"plexoctl"})")["result"].is_object());
  }
  const std::string id(kDevKeyboard);
  const std::string get_params = R"({"device_id":")" + id + R"("})";
  // The keyboard joins the manager while the service starts.
  json::Value got;
  ASSERT_TRUE(scrivanta::testing::eventually([&] {
    got = setter.call("layerRules.get", get_params);
    return got["result"].is_object();
  })) << json::to_text(got);
  EXPECT_EQ(json::to_text(got["result"]["document"]["rules"]), "[]");

  json::Value subscribed = watcher.call("layerRules.subscribe", get_params);
  ASSERT_TRUE(subscribed["result"]["subscription_id"].as_string()) << json::to_text(subscribed);
  const std::string subscription = *subscribed["result"]["subscription_id"].as_string();

  // Padded ids come back trimmed; the Default rule matches the unknown application Linux reports.
  const std::string document =
      R"({"rules":[{"selector":{"kind":"exact","value":"  org.example.Writer "},"target_layer":1},)"
      R"({"selector":{"kind":"group","value":"Default"},"target_layer":2}],"groups":[]})";
  json::Value set = setter.call("layerRules.set", R"({"device_id":")" + id + R"(","document":)" + document + "}");
  ASSERT_TRUE(set["result"].is_object()) << json::to_text(set);
  auto canonical = LayerRulesDocument::from_value(set["result"]["document"]);
  ASSERT_TRUE(canonical) << json::to_text(set);
  ASSERT_EQ(canonical->rules.size(), 2u);
  EXPECT_EQ(std::get<scrivanta::protocol::AppSelector::Exact>(canonical->rules[0].selector.value).value,
            "org.example.Writer");

  got = setter.call("layerRules.get", get_params);
  EXPECT_EQ(LayerRulesDocument::from_value(got["result"]["document"]), canonical) << json::to_text(got);

  auto event = watcher.next_notification();
  ASSERT_TRUE(event);
  EXPECT_EQ(*(*event)["method"].as_string(), "layerRules.event");
  EXPECT_EQ(*(*event)["subscription"].as_string(), subscription);
  EXPECT_EQ(*(*event)["params"]["device_id"].as_string(), id);
  EXPECT_EQ(LayerRulesDocument::from_value((*event)["params"]["document"]), canonical);

  // The file in the keyboard's folder, private.
  const auto file = home.config() / "devices" / "KO-DEV-0001" / "layer-rules.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The auto-switch sent the Default rule's layer to the keyboard (which has no layer command).
  EXPECT_TRUE(scrivanta::testing::eventually([&] {
    const std::string log = home.log_text();
    return log.find("layer-auto-switch: rules changed; pushed") != std::string::npos;
  })) << home.log_text();
}

}  // namespace
