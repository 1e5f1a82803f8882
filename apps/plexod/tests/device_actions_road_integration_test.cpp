// The timer and Tallyglass actions through the real service with a keyboard simulated below
// libusb by umockdev: each method's command reaches the keyboard as its own timer command, the
// answer is the timer state the keyboard reports after it, and the Tallyglass actions' records
// reach tallyglass.get and the tallyglass.subscribe stream.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "scrivanta/korrin_wire/codec.hpp"
#include "scrivanta/korrin_wire/endpoints.hpp"
#include "scrivanta/korrin_wire/primary_messages.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/rpc_client.hpp"
#include "scrivanta/testing/service_process.hpp"
#include "scrivanta/testing/sim_keyboard.hpp"
#include "scrivanta/testing/usb_service_session.hpp"

namespace {

[[maybe_unused]] const bool kPreloaded = (scrivanta::testing::run_under_umockdev_preload(), true);

using namespace std::chrono_literals;
namespace json = scrivanta::protocol::json;
namespace kw = korrin::wire;
using scrivanta::testing::Announce;
using scrivanta::testing::listed_device_id;
using scrivanta::testing::RpcClient;
using scrivanta::testing::SimKeyboard;
using scrivanta::testing::UsbServiceSession;

std::string text_of(const json::Value& v) { return v.as_string() ? *v.as_string() : std::string("?"); }

// The timer commands the keyboard was sent, by their index in the wire's command list.
std::vector<std::size_t> timer_commands(const SimKeyboard& keyboard) {
  std::vector<std::size_t> out;
  for (const auto& frame : keyboard.received()) {
    if (frame.dst != kw::kPrimaryNode || frame.endpoint != kw::wire_id(kw::PrimaryEndpoint::Timer)) continue;
    auto request = kw::decode<kw::TimerPrimaryRequest>(frame.payload);
    out.push_back(request ? request->command.v.index() : 999);
  }
  return out;
}

template <typename Command>
constexpr std::size_t index_of() {
  using V = decltype(kw::TimerPrimaryCommand{}.v);
  return V(Command{}).index();
}

TEST(DeviceActionsOverTheService, TimerCommandsAndTallyglassRecordsOnTheSimulatedKeyboard) {
  UsbServiceSession road("actionsroad");
  auto& home = road.home;
  auto& keyboard = road.keyboard;
  ASSERT_TRUE(road.start());
  keyboard.plug({.serial = "KB-0042"}, Announce::Yes);

  RpcClient client(home.socket(), 90s);
  ASSERT_TRUE(client.handshake());
  std::string id;
  ASSERT_TRUE(scrivanta::testing::eventually([&] { return !(id = listed_device_id(client, "KB-0042")).empty(); }, 60s))
      << home.log_text();
  const std::string id_params = R"({"device_id":")" + id + R"("})";

  struct Step {
    const char* method;
    std::string params;
    std::size_t command;  // what the keyboard receives
    bool running;         // what it reports after it
  };
  const std::vector<Step> steps = {
      {"timer.start", id_params, index_of<kw::TimerPrimaryCommand::Start>(), true},
      {"timer.rehome", "null", index_of<kw::TimerPrimaryCommand::Rehome>(), true},  // the active keyboard
      {"timer.pause", id_params, index_of<kw::TimerPrimaryCommand::Stop>(), false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.method);
    const auto before = timer_commands(keyboard).size();
    json::Value answer = client.call(step.method, step.params);
    ASSERT_TRUE(answer["result"].is_object()) << json::to_text(answer) << home.log_text();
    EXPECT_EQ(answer["result"]["ok"].as_bool(), std::optional<bool>(true));
    EXPECT_EQ(text_of(answer["result"]["device_id"]), id);
    EXPECT_EQ(answer["result"]["timer"]["running"].as_bool(), std::optional<bool>(step.running));
    EXPECT_EQ(text_of(answer["result"]["timer"]["mode"]), "count-up");
    const auto sent = timer_commands(keyboard);
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back(), step.command);
  }

  // timer.configure: the values reach the keyboard unchanged, the answer is its new state.
  json::Value configured = client.call(
      "timer.configure", R"({"device_id":")" + id +
                             R"(","mode":"count-down","work_minutes":30,"break_minutes":6,"countdown_minutes":12})");
  ASSERT_TRUE(configured["result"].is_object()) << json::to_text(configured) << home.log_text();
  EXPECT_EQ(json::to_text(configured["result"]["timer"]),
            R"({"break_minutes":6,"countdown_minutes":12,"counts_down":true,"mode":"count-down","running":false,)"
            R"("target_minutes":12,"total_seconds":0,"work_minutes":30})");
  EXPECT_EQ(timer_commands(keyboard).back(), index_of<kw::TimerPrimaryCommand::Configure>());
  const kw::TimerState held = keyboard.state().timer;
  EXPECT_TRUE(std::holds_alternative<kw::TimerMode::CountDown>(held.mode.v));
  EXPECT_EQ(held.work_minutes, 30);
  EXPECT_EQ(held.break_minutes, 6);
  EXPECT_EQ(held.countdown_minutes, 12);
  // Over 16 bits: refused before any device is asked.
  const auto before_refusal = timer_commands(keyboard).size();
  json::Value refused = client.call(
      "timer.configure", R"({"mode":"count-down","work_minutes":30,"break_minutes":6,"countdown_minutes":70000})");
  EXPECT_EQ(refused["error"]["code"].as_i64(), std::optional<std::int64_t>(-32602)) << json::to_text(refused);
  EXPECT_EQ(timer_commands(keyboard).size(), before_refusal);

  // tallyglass.setEnabled: the keyboard's report is answered, published and read back.
  RpcClient watcher(home.socket(), 90s);
  ASSERT_TRUE(watcher.handshake());
  json::Value subscribed = watcher.call("tallyglass.subscribe", id_params);
  ASSERT_TRUE(subscribed["result"]["subscription_id"].as_string()) << json::to_text(subscribed);
  json::Value off = client.call("tallyglass.setEnabled", R"({"enabled":false})");
  ASSERT_TRUE(off["result"].is_object()) << json::to_text(off) << home.log_text();
  EXPECT_EQ(json::to_text(off["result"]),
            R"({"device_id":")" + id + R"(","ok":true,"running":false,"word_count":1234})");
  EXPECT_FALSE(keyboard.state().tallyglass_enabled);
  const std::string record = R"({"device_id":")" + id + R"(","running":false,"target":0,"word_count":1234})";
  EXPECT_EQ(json::to_text(client.call("tallyglass.get", "null")["result"]), R"({"snapshot":)" + record + "}");
  auto event = watcher.next_notification_where(
      [&](const json::Value& n) {
        return text_of(n["method"]) == "tallyglass.event" && json::to_text(n["params"]["snapshot"]) == record;
      },
      60s);
  EXPECT_TRUE(event) << watcher.seen();
}

}  // namespace
