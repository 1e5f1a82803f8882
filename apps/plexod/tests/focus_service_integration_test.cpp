// A focus session through the real service: focus.toggle turns the desktop's do-not-disturb on at
// the notification server on a private session bus, starts the profile's timer on a keyboard
// simulated below libusb by umockdev, and launches the profile's web address and application
// through recording stand-ins for xdg-open and gtk-launch; the next toggle gives the inhibition
// back, and a SIGTERM while a session holds it gives it back on the way out.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "scrivanta/korrin_wire/primary_messages.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/launch_stubs.hpp"
#include "scrivanta/testing/notification_server_mock.hpp"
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
using scrivanta::testing::LaunchToolCall;
using scrivanta::testing::LaunchToolStubs;
using scrivanta::testing::NotificationServerMock;
using scrivanta::testing::RpcClient;
using scrivanta::testing::ScopedEnv;
using scrivanta::testing::SimKeyboard;
using scrivanta::testing::TempDir;
using scrivanta::testing::UsbServiceSession;

constexpr const char* kInhibitArgs = R"("Scrivanta Plexo" "Focus session active" {})";
constexpr const char* kEditor = "org.example.Editor";

std::string text_of(const json::Value& v) { return v.as_string() ? *v.as_string() : std::string("?"); }

TEST(FocusOverTheService, ToggleSilencesStartsTheTimerAndLaunchesAndTheStopGivesTheInhibitionBack) {
  TempDir bus_folder;
  std::string why;
  std::unique_ptr<NotificationServerMock> server;
  {
    // The bus and the mock are ordinary desktop processes: not under the USB simulation.
    ScopedEnv plain("LD_PRELOAD", std::nullopt);
    server = NotificationServerMock::start(bus_folder.path(), {}, &why);
  }
  ASSERT_TRUE(server) << why;
  LaunchToolStubs stubs;

  // Declared after the bus and the stubs: the service ends before them.
  UsbServiceSession road("focusroad");
  auto& home = road.home;
  const char* path = std::getenv("PATH");
  home.set("PATH", stubs.folder().string() + ":" + (path ? path : "/usr/bin:/bin"));
  home.set("DBUS_SESSION_BUS_ADDRESS", server->address());
  home.set("XDG_CURRENT_DESKTOP", "GNOME");

  auto& keyboard = road.keyboard;
  ASSERT_TRUE(road.start());
  auto& service = road.service();
  keyboard.plug({.serial = "KB-0777"}, Announce::Yes);

  RpcClient client(home.socket(), 90s);
  ASSERT_TRUE(client.handshake());
  // The timer goes to the active keyboard: wait until the simulated one is it.
  ASSERT_TRUE(scrivanta::testing::eventually(
      [&] {
        json::Value active = client.call("devices.activeKeyboard.get", "null");
        return json::to_text(active["result"]).find("\"korrin:") != std::string::npos;
      },
      60s))
      << home.log_text();

  // The seeded Quick Sprint profile (15 minutes, the web writing application), with a desktop
  // application added to its launches.
  json::Value sprint = client.call("focus.get", R"({"id":"default-quick-sprint"})");
  const json::Array* launches = sprint["result"]["profile"]["effects"]["app_launches"].as_array();
  ASSERT_TRUE(launches && launches->size() == 1) << json::to_text(sprint);
  const std::string url = text_of((*launches)[0]["target"]);
  json::Value updated = client.call(
      "focus.update", R"({"id":"default-quick-sprint","profile":{"id":"default-quick-sprint","name":"Quick Sprint",)"
                      R"("schema_version":2,"effects":{"dnd":"toggle","timer":{"duration_secs":900},)"
                      R"("app_launches":[{"target":")" +
                          url + R"("},{"target":" )" + kEditor + R"( "}]}}})");
  ASSERT_TRUE(updated["result"].is_object()) << json::to_text(updated);

  // On: one Inhibit, the count-down running on the keyboard, both launches in order.
  json::Value on = client.call("focus.toggle", "null");
  EXPECT_EQ(json::to_text(on["result"]), R"({"activated_profile_id":"default-quick-sprint","still_running":false})")
      << json::to_text(on) << home.log_text();
  EXPECT_EQ(server->calls("Inhibit"), (std::vector<std::string>{kInhibitArgs}));
  EXPECT_TRUE(server->calls("UnInhibit").empty());
  const kw::TimerState timer = keyboard.state().timer;
  EXPECT_TRUE(std::holds_alternative<kw::TimerMode::CountDown>(timer.mode.v));
  EXPECT_EQ(timer.countdown_minutes, 15);
  EXPECT_TRUE(timer.running);
  const std::vector<LaunchToolCall> launched = {{"xdg-open", {url}}, {"gtk-launch", {kEditor}}};
  EXPECT_TRUE(scrivanta::testing::eventually([&] { return stubs.calls().size() >= launched.size(); }, 30s));
  EXPECT_EQ(stubs.calls(), launched);

  // Off: the cookie goes back; nothing else is undone or launched again.
  json::Value off = client.call("focus.toggle", "null");
  EXPECT_EQ(json::to_text(off["result"]), R"({"activated_profile_id":"default-quick-sprint","still_running":false})")
      << json::to_text(off);
  EXPECT_EQ(server->calls("Inhibit").size(), 1u);
  EXPECT_EQ(server->calls("UnInhibit"), (std::vector<std::string>{"1"}));
  EXPECT_TRUE(keyboard.state().timer.running);
  EXPECT_EQ(stubs.calls(), launched);

  // On again, then the service is told to stop: it gives the second cookie back on its way out.
  json::Value again = client.call("focus.toggle", "null");
  EXPECT_EQ(again["result"]["still_running"].as_bool(), std::optional<bool>(false)) << json::to_text(again);
  EXPECT_EQ(server->calls("Inhibit").size(), 2u);
  service.signal(SIGTERM);
  const auto finished = service.wait(60s);
  EXPECT_EQ(finished.exit_code, 0) << finished.err;
  EXPECT_EQ(server->calls("UnInhibit"), (std::vector<std::string>{"1", "2"})) << home.log_text();
  EXPECT_NE(home.log_text().find("forced OS DND off on shutdown"), std::string::npos) << home.log_text();
}

}  // namespace
