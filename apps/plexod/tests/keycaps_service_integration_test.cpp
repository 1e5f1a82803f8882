// The keycap profiles through the real service: one client follows a keyboard's profile, another
// (after its handshake) sets it; the profile lands in the keyboard's identity.json beside the
// members that were there, and the follower gets one event.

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

// Gtest's fatal ASSERT macros only work in functions returning void, so a missing or malformed
// message is recorded as a failure here and the caller goes on with a default value.
json::Value parse(const std::optional<std::string>& text) {
  if (!text) {
    ADD_FAILURE() << "no message";
    return json::Value();
  }
  auto v = json::parse(*text);
  EXPECT_TRUE(v.has_value()) << *text;
  return v ? std::move(*v) : json::Value();
}

TEST(KeycapsService, SetThenGetAndTheEventReachesAFollower) {
  ServiceHome home("keycaps");
  // The folder is named by the part of the device id after the colon: korrin:K7 is kept under K7.
  const fs::path identity = home.config() / "devices" / "K7" / "identity.json";
  // Written before the service starts, with no profile in it: the follower's first event must then
  // say "pc", and update_channel must still be there after the set.
  write_file(identity, R"({"update_channel":"beta"})");
  ServiceProcess service(home, {});
  ASSERT_TRUE(service.wait_until_up()) << service.err();

  UdsConnection follower(home.socket());
  ASSERT_TRUE(follower.connected());
  const json::Value subscribed =
      parse(follower.call(rpc_request(1, "device.keycaps.subscribe", R"({"device_id":"korrin:K7"})")));
  // The pointer is used down to the event check, so the answer it was taken from stays a named
  // value.
  const auto* id = subscribed["result"]["subscription_id"].as_string();
  ASSERT_TRUE(id) << json::to_text(subscribed);
  EXPECT_TRUE(id->starts_with("keycaps-")) << *id;
  // The current profile comes as version 1 without any change; taking it off the connection here
  // lets the later next() return the change.
  const json::Value first = parse(follower.next());
  EXPECT_EQ(json::to_text(first), R"({"jsonrpc":"2.0","method":"device.keycaps.event","params":{"value":)"
                                  R"({"device_id":"korrin:K7","profile":"pc"},"version":1},"subscription":")" +
                                      *id + R"("})");

  UdsConnection writer(home.socket());
  ASSERT_TRUE(writer.connected());
  // Without a handshake the connection may not write to a device's settings.
  EXPECT_EQ(
      parse(writer.call(rpc_request(1, "device.keycaps.set", R"(["korrin:K7","mac"])")))["error"]["code"].as_i64(),
      -32004);
  // The refused set leaves the connection usable, so the same one shakes hands and tries again.
  const json::Value shaken =
      parse(writer.call(rpc_request(2, "system.handshake", R"({"client_version":"1.0.1","client_kind":"plexoctl"})")));
  ASSERT_TRUE(shaken["result"].is_object()) << json::to_text(shaken);
  EXPECT_EQ(json::to_text(parse(writer.call(rpc_request(3, "device.keycaps.set", R"(["korrin:K7","mac"])")))["result"]),
            R"({"device_id":"korrin:K7","profile":"mac"})");
  EXPECT_EQ(json::to_text(parse(writer.call(rpc_request(4, "device.keycaps.get", R"(["korrin:K7"])")))["result"]),
            R"({"device_id":"korrin:K7","profile":"mac"})");

  const json::Value event = parse(follower.next());
  EXPECT_EQ(*event["subscription"].as_string(), *id);
  EXPECT_EQ(json::to_text(event["params"]), R"({"value":{"device_id":"korrin:K7","profile":"mac"},"version":2})");
  // Read without waiting: the save has to be finished once the set is answered and its event is
  // out.
  EXPECT_EQ(file_text(identity),
            "{\n  \"device_id\": \"korrin:K7\",\n  \"keycap_profile\": \"mac\",\n  \"schema_version\": 1,\n"
            "  \"update_channel\": \"beta\"\n}");

  // Ids that name no keyboard are refused before anything is stored.
  const json::Value refused = parse(writer.call(rpc_request(5, "device.keycaps.set", R"(["korrin:..","mac"])")));
  // The handshake is done by now, so the refusal is for the id: -32602 is JSON-RPC's invalid
  // params.
  EXPECT_EQ(refused["error"]["code"].as_i64(), -32602) << json::to_text(refused);
  // Used as a folder name the way K7 is, ".." would put identity.json straight into the config
  // folder.
  EXPECT_FALSE(fs::exists(home.config() / "devices" / ".." / "identity.json"));
}

}  // namespace
