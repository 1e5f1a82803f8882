// The preferences through the real service: the document starts from the preferences.json the
// start read, one client follows it while another changes it; a 45 s typing test is stored and
// answered as 60 s, setting the stored values again neither moves the version nor notifies, and a
// preferences.json that no longer reads is never written over.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/service_process.hpp"
#include "scrivanta/testing/uds_connection.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = scrivanta::protocol::json;
using scrivanta::testing::file_text;
using scrivanta::testing::rpc_request;
using scrivanta::testing::ServiceHome;
using scrivanta::testing::ServiceProcess;
using scrivanta::testing::UdsConnection;
using scrivanta::testing::write_file;

json::Value parse(const std::optional<std::string>& text) {
  if (!text) {
    ADD_FAILURE() << "no message";
    return json::Value();
  }
  auto v = json::parse(*text);
  EXPECT_TRUE(v.has_value()) << *text;
  return v ? std::move(*v) : json::Value();
}

TEST(PreferencesService, ChangesAreStoredNormalisedNotifiedOnceAndNeverWrittenOverAnUnreadableFile) {
  ServiceHome home("prefs");
  const fs::path file = home.config() / "preferences.json";
  write_file(file, R"({"schema_version":1,"typing_test":{"duration_s":180,"history":[],"chime":true}})");
  ServiceProcess service(home, {});
  ASSERT_TRUE(service.wait_until_up()) << service.err();

  UdsConnection follower(home.socket());
  ASSERT_TRUE(follower.connected());
  const json::Value subscribed = parse(follower.call(rpc_request(1, "preferences.subscribe")));
  const auto* id = subscribed["result"]["subscription_id"].as_string();
  ASSERT_TRUE(id) << json::to_text(subscribed);
  EXPECT_TRUE(id->starts_with("preferences.event-")) << *id;
  const json::Value first = parse(follower.next());
  EXPECT_EQ(*first["method"].as_string(), "preferences.event");
  EXPECT_EQ(first["params"]["version"].as_u64(), 1u);
  EXPECT_EQ(first["params"]["value"]["typing_test"]["duration_s"].as_u64(), 180u) << "the file the start read";

  UdsConnection writer(home.socket());
  ASSERT_TRUE(writer.connected());
  EXPECT_EQ(parse(writer.call(rpc_request(1, "preferences.set", R"({"theme":"dark"})")))["error"]["code"].as_i64(),
            -32004)
      << "a change needs the settings capability";
  const json::Value shaken =
      parse(writer.call(rpc_request(2, "system.handshake", R"({"client_version":"1.0.1","client_kind":"plexoctl"})")));
  ASSERT_TRUE(shaken["result"].is_object()) << json::to_text(shaken);

  // 45 s is no typing-test length: stored and answered as 60 s.
  const json::Value set = parse(writer.call(rpc_request(3, "preferences.set", R"({"typing_test":{"duration_s":45}})")));
  EXPECT_EQ(set["result"]["version"].as_u64(), 2u) << json::to_text(set);
  EXPECT_EQ(set["result"]["value"]["typing_test"]["duration_s"].as_u64(), 60u);
  EXPECT_NE(file_text(file).find("\"duration_s\": 60"), std::string::npos) << file_text(file);
  const json::Value second = parse(follower.next());
  EXPECT_EQ(json::to_text(second["params"]), json::to_text(set["result"]));

  // The stored values again: same version, file untouched, nobody notified.
  const std::string stored = file_text(file);
  const json::Value same =
      parse(writer.call(rpc_request(4, "preferences.set", R"({"typing_test":{"duration_s":60,"chime":true}})")));
  EXPECT_EQ(json::to_text(same["result"]), json::to_text(set["result"]));
  EXPECT_EQ(file_text(file), stored);
  const json::Value dark = parse(writer.call(rpc_request(5, "preferences.set", R"({"theme":"dark"})")));
  EXPECT_EQ(dark["result"]["version"].as_u64(), 3u);
  const json::Value third = parse(follower.next());
  EXPECT_EQ(third["params"]["version"].as_u64(), 3u) << "no event came for the set that changed nothing";

  // A file that stops reading is left as it is: the set fails, the document stays.
  write_file(file, "not json");
  const json::Value refused = parse(writer.call(rpc_request(6, "preferences.set", R"({"theme":"light"})")));
  EXPECT_EQ(refused["error"]["code"].as_i64(), -32603) << json::to_text(refused);
  EXPECT_EQ(*refused["error"]["message"].as_string(),
            "preferences.set: preferences.json does not parse; not overwriting it: expected ident at line 1 column 2");
  EXPECT_EQ(file_text(file), "not json");
  const json::Value after = parse(writer.call(rpc_request(7, "preferences.get")));
  EXPECT_EQ(after["result"]["version"].as_u64(), 3u);
  EXPECT_EQ(*after["result"]["value"]["theme"].as_string(), "dark");
}

}  // namespace
