// macros.run through the real service and the developer keyboard (SCRIVANTA_FAKE_DEVICE): a macro
// written with keymap.set is found in the keyboard's keymap, an unknown macro or device is
// refused, and the keyboard's key-action queue, which the per-device supervisor opened, takes a
// macro that is found.

#include <gtest/gtest.h>

#include <string>

#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/protocol/keymap/keymap.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/rpc_client.hpp"
#include "scrivanta/testing/service_process.hpp"

namespace {

namespace json = scrivanta::protocol::json;
using namespace std::chrono_literals;
using scrivanta::protocol::Keymap;
using scrivanta::protocol::MacroDefinition;
using scrivanta::protocol::MacroStep;
using scrivanta::testing::RpcClient;
using scrivanta::testing::ServiceHome;
using scrivanta::testing::ServiceProcess;

constexpr const char* kDevKeyboard = "korrin:KO-DEV-0001";

std::string text_of(const json::Value& v) { return v.as_string() ? *v.as_string() : std::string("<not text>"); }

TEST(MacrosService, MacrosRunAnswersFromTheKeyboardsKeymapAndItsQueue) {
  ServiceHome home("macros");
  home.set("SCRIVANTA_FAKE_DEVICE", "1");
  ServiceProcess service(home, {});
  ASSERT_TRUE(service.wait_until_up()) << service.err();
  RpcClient client(home.socket());
  ASSERT_TRUE(client.connection.connected());
  ASSERT_TRUE(client.handshake());
  const std::string id_params = std::string(R"({"device_id":")") + kDevKeyboard + R"("})";
  json::Value got;
  ASSERT_TRUE(scrivanta::testing::eventually(
      [&] {
        got = client.call("keymap.get", id_params);
        return got["result"]["keymap"].is_object();
      },
      60s))
      << json::to_text(got) << home.log_text();
  auto read = Keymap::from_value(got["result"]["keymap"]);
  ASSERT_TRUE(read);
  Keymap changed = *read;
  changed.macros.push_back(MacroDefinition{.id = "hello", .steps = {MacroStep{"h", {}, 0}}, .chain = std::nullopt});
  const json::Value set = client.call("keymap.set", std::string(R"({"device_id":")") + kDevKeyboard + R"(","keymap":)" +
                                                        json::to_text(changed.to_value()) + "}");
  ASSERT_TRUE(set["result"].is_object()) << json::to_text(set) << home.log_text();

  struct Case {
    const char* name;
    std::string params;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"unknown macro", std::string(R"({"device_id":")") + kDevKeyboard + R"(","macro_id":"nope"})", -32602,
       "unknown macro: nope"},
      {"unknown device", R"({"device_id":"korrin:NOPE","macro_id":"hello"})", -32602, "unknown device: korrin:NOPE"},
      {"bad params", R"(["a","b","c"])", -32602,
       "macros.run params: invalid length 3, expected fewer elements in array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Value answer = client.call("macros.run", c.params);
    EXPECT_EQ(answer["error"]["code"].as_i64(), c.code) << json::to_text(answer);
    EXPECT_EQ(text_of(answer["error"]["message"]), c.message) << json::to_text(answer);
  }

  // The supervisor has set the keyboard up: its key-action queue takes the macro, and the answer
  // comes once the worker starts it.
  const std::string run_params = std::string(R"({"device_id":")") + kDevKeyboard + R"(","macro_id":"hello"})";
  json::Value started;
  ASSERT_TRUE(scrivanta::testing::eventually(
      [&] {
        started = client.call("macros.run", run_params);
        return started["result"].is_object();
      },
      30s))
      << json::to_text(started) << home.log_text();
  EXPECT_EQ(json::to_text(started["result"]), R"({"outcome":"started"})");

  // macros.run needs DeviceWrite: a connection without the handshake is refused before the body.
  RpcClient stranger(home.socket());
  const json::Value refused = stranger.call("macros.run", cases[0].params);
  EXPECT_EQ(refused["error"]["code"].as_i64(), -32004) << json::to_text(refused);
  EXPECT_EQ(text_of(refused["error"]["message"]), "method `macros.run` requires capability DeviceWrite")
      << json::to_text(refused);
}

}  // namespace
