// The device family through the real service: a drafting device and a keyboard simulated below
// libusb with umockdev are plugged in. One client lists them, reads the drafting device's state,
// writes a configuration key and reads it back, and reads a draft while a second connection
// follows the read's progress; a subscriber to the drafting device's keycodes hears the key edge
// the device sends; the keyboard answers its limits and sets one of its key LEDs.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "scrivanta/drafting_driver/proc_request.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/rpc_client.hpp"
#include "scrivanta/testing/service_process.hpp"
#include "scrivanta/testing/sim_drafting.hpp"
#include "scrivanta/testing/sim_keyboard.hpp"
#include "scrivanta/testing/uds_connection.hpp"
#include "scrivanta/testing/usb_service_session.hpp"

namespace {

// libusb must start inside umockdev's preloaded environment, in this program and in the service
// it starts (which inherits the preload and the testbed's folder).
[[maybe_unused]] const bool kPreloaded = (scrivanta::testing::run_under_umockdev_preload(), true);

using namespace std::chrono_literals;
namespace json = scrivanta::protocol::json;
using scrivanta::testing::listed_device_id;
using scrivanta::testing::rpc_request;
using scrivanta::testing::RpcClient;
using scrivanta::testing::SimDraft;
using scrivanta::testing::SimDrafting;
using scrivanta::testing::SimKeyboard;
using scrivanta::testing::UdsConnection;
using scrivanta::testing::UsbServiceSession;

json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::Value();
}

std::string text_of(const json::Value& v) { return v.as_string() ? *v.as_string() : std::string("?"); }

TEST(DeviceMethodsOverTheService, ADraftingDeviceAndAKeyboardPluggedIn) {
  // Declared before the session, which serves it until the service has ended.
  SimDrafting drafting;
  const std::string body(700, 'w');
  drafting.configure([&](SimDrafting::State& s) {
    s.family_code = 3;
    // device state, named capabilities, device configuration and the drafts procs
    s.firmware_capabilities = (std::uint64_t{1} << 3) | (std::uint64_t{1} << 11) | (std::uint64_t{1} << 30) |
                              (std::uint64_t{1} << 34) | (std::uint64_t{1} << 35);
    s.config.emplace();
    s.capability_names = {"keycode-stream"};
    s.drafts.drafts.push_back(SimDraft{.slug = "d-1", .title = "Chapter one", .folder = "", .body = body});
  });
  UsbServiceSession road("devroad");
  auto& home = road.home;
  auto& keyboard = road.keyboard;
  // The keyboard announces its keymap limits.
  keyboard.configure([](SimKeyboard::State& s) { s.firmware_capabilities |= std::uint64_t{1} << 18; });
  ASSERT_TRUE(road.start());

  // The service is watching already: each device is served before it can be seen.
  const auto drafting_end =
      road.plug({.vendor_id = 0x39B6, .product_id = 0x0031, .serial = "OS-7"}, drafting.handler());
  keyboard.plug({.serial = "KB-0042"});

  RpcClient client(home.socket(), 60s);
  ASSERT_TRUE(client.connection.connected());
  ASSERT_TRUE(client.handshake());

  // Both devices are registered once the loops have greeted them.
  std::string drafting_id, keyboard_id;
  ASSERT_TRUE(scrivanta::testing::eventually(
      [&] {
        drafting_id = listed_device_id(client, "OS-7");
        keyboard_id = listed_device_id(client, "KB-0042");
        return !drafting_id.empty() && !keyboard_id.empty();
      },
      60s))
      << home.log_text();

  json::Value state = client.call("device.state.get", R"({"device_id":")" + drafting_id + R"("})");
  ASSERT_TRUE(state["result"].is_object()) << json::to_text(state);
  EXPECT_EQ(state["result"]["state"]["battery_soc"].as_i64(), 80) << json::to_text(state);
  EXPECT_EQ(state["result"]["state"]["battery_mv"].as_i64(), 3900) << json::to_text(state);

  // A configuration key written is what the device reports from then on.
  const std::string config_params = R"({"device_id":")" + drafting_id + R"("})";
  json::Value config = client.call("device.config.get", config_params);
  ASSERT_EQ(text_of(config["result"]["config"]["timezone"]), "UTC") << json::to_text(config);
  json::Value set = client.call("device.config.set",
                                R"({"device_id":")" + drafting_id + R"(","field":"timezone","value":"Europe/Rome"})");
  EXPECT_EQ(text_of(set["result"]["config"]["timezone"]), "Europe/Rome") << json::to_text(set);
  config = client.call("device.config.get", config_params);
  EXPECT_EQ(text_of(config["result"]["config"]["timezone"]), "Europe/Rome") << json::to_text(config);
  EXPECT_EQ(text_of(config["result"]["config"]["sync_folder"]), "/Drafts") << json::to_text(config);

  // A second connection follows the progress of the read the first one makes.
  RpcClient watcher(home.socket(), 60s);
  ASSERT_TRUE(watcher.connection.connected());
  ASSERT_TRUE(watcher.handshake());
  json::Value subscribed =
      watcher.call("device.drafts.progress.subscribe", R"({"device_id":")" + drafting_id + R"("})");
  ASSERT_TRUE(subscribed["result"]["subscription_id"].as_string()) << json::to_text(subscribed);

  json::Value draft =
      client.call("device.drafts.get", R"({"device_id":")" + drafting_id + R"(","slug":"d-1","background":false})");
  ASSERT_TRUE(draft["result"].is_object()) << json::to_text(draft);
  EXPECT_EQ(text_of(draft["result"]["draft"]["body"]), body) << json::to_text(draft);

  std::vector<json::Value> progress;
  while (progress.empty() || progress.back()["params"]["bytes_received"].as_i64() < 700) {
    auto message = watcher.connection.next(30s);
    ASSERT_TRUE(message) << "no progress event; got " << progress.size();
    json::Value event = parse(*message);
    if (text_of(event["method"]) == "device.drafts.progress.event") progress.push_back(std::move(event));
  }
  ASSERT_GE(progress.size(), 2u) << "a 700-byte draft comes in more than one piece";
  for (const json::Value& event : progress) {
    EXPECT_EQ(text_of(event["params"]["device_id"]), drafting_id) << json::to_text(event);
    EXPECT_EQ(text_of(event["params"]["slug"]), "d-1") << json::to_text(event);
  }

  // Keycodes: the subscription arms the device's stream; the edges it then sends reach the client.
  json::Value keycodes = watcher.call("device.keycodes.subscribe", R"({"device_id":")" + drafting_id + R"("})");
  ASSERT_TRUE(keycodes["result"]["subscription_id"].as_string()) << json::to_text(keycodes);
  std::optional<json::Value> edge;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!edge && std::chrono::steady_clock::now() < give_up) {
    // Until the stream is armed the service ignores what the device sends, so the edge is sent
    // again until one arrives.
    drafting_end.served->send_frame(
        drafting.notification(scrivanta::drafting_driver::notice::kKeycode, SimDrafting::u32_body({30, 1})));
    while (auto message = watcher.connection.next(1s)) {
      json::Value event = parse(*message);
      if (text_of(event["method"]) == "device.keycodes.event") {
        edge = std::move(event);
        break;
      }
    }
  }
  ASSERT_TRUE(edge) << "no keycode event" << home.log_text();
  EXPECT_EQ((*edge)["params"]["code"].as_i64(), 30) << json::to_text(*edge);
  EXPECT_EQ((*edge)["params"]["pressed"].as_bool(), true) << json::to_text(*edge);

  json::Value limits = client.call("device.limits", R"({"device_id":")" + keyboard_id + R"("})");
  ASSERT_TRUE(limits["result"]["limits"].is_object()) << json::to_text(limits);
  EXPECT_EQ(limits["result"]["limits"]["layer_count"].as_i64(), 8) << json::to_text(limits);
  json::Value led =
      client.call("device.led.set", R"({"device_id":")" + keyboard_id + R"(","row":1,"col":2,"h":120,"s":255,"v":64})");
  EXPECT_EQ(json::to_text(led["result"]), R"({"success":true})") << json::to_text(led);
}

}  // namespace
