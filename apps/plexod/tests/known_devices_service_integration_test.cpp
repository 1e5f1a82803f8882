// The active keyboard and the known devices through the real service: the development keyboard
// (SCRIVANTA_FAKE_DEVICE) makes a Korrin known (version 2, stored, the accessibility permission
// needed) and becomes the active keyboard; a client's choice is stored and survives a restart,
// as does the known flag.

#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>

#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/testing/bluez_keyboard_mock.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/rpc_client.hpp"
#include "scrivanta/testing/service_process.hpp"
#include "scrivanta/testing/sim_keyboard.hpp"

namespace {

namespace json = scrivanta::protocol::json;
using scrivanta::testing::eventually;
using scrivanta::testing::file_text;
using scrivanta::testing::RpcClient;
using scrivanta::testing::ServiceHome;
using scrivanta::testing::ServiceProcess;

std::string text(const json::Value& v) { return v.as_string() ? *v.as_string() : std::string("null"); }

// "<version> <chosen> <active>" of devices.activeKeyboard.get.
std::string active_state(RpcClient& client) {
  const json::Value r = client.call("devices.activeKeyboard.get")["result"];
  return std::to_string(r["version"].as_u64().value_or(0)) + " " + text(r["value"]["chosen"]) + " " +
         text(r["value"]["active"]);
}
// "<version> <korrin>" of devices.known.get.
std::string known_state(RpcClient& client) {
  const json::Value r = client.call("devices.known.get")["result"];
  return std::to_string(r["version"].as_u64().value_or(0)) + " " +
         (r["value"]["korrin"].as_bool().value_or(false) ? "true" : "false");
}

std::size_t occurrences(const std::string& haystack, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

TEST(KnownDevicesService, AKorrinIsKnownAndActiveAndTheChoiceSurvivesARestart) {
  ServiceHome home("known");
  const auto known_file = home.config() / "known-devices.json";
  const auto chosen_file = home.config() / "active-keyboard.json";
  {
    home.set("SCRIVANTA_FAKE_DEVICE", "1");
    ServiceProcess service(home, {});
    ASSERT_TRUE(service.wait_until_up()) << service.err();
    RpcClient client(home.socket());
    ASSERT_TRUE(client.handshake());

    EXPECT_TRUE(eventually([&] { return known_state(client) == "2 true"; })) << known_state(client);
    EXPECT_TRUE(eventually([&] {
      return file_text(known_file) == "{\n  \"schema_version\": 1,\n  \"korrin\": true\n}";
    })) << file_text(known_file);
    // The accessibility watcher follows the known flag.
    EXPECT_TRUE(eventually([&] {
      return client.call("system.accessibility.status")["result"]["needed"].as_bool() == std::optional<bool>(true);
    }));
    EXPECT_TRUE(eventually([&] { return active_state(client) == "2 null korrin:KO-DEV-0001"; }))
        << active_state(client);

    // A keyboard that is not attached is stored as the choice; the attached one stays active.
    const json::Value set = client.call("devices.activeKeyboard.set", R"({"device_id":"korrin:KO-LATER-01"})");
    EXPECT_EQ(json::to_text(set["result"]["value"]), R"({"active":"korrin:KO-DEV-0001","chosen":"korrin:KO-LATER-01"})")
        << json::to_text(set);
    EXPECT_TRUE(eventually([&] {
      return file_text(chosen_file) == "{\n  \"schema_version\": 1,\n  \"chosen\": \"korrin:KO-LATER-01\"\n}";
    })) << file_text(chosen_file);
    // Refused: the answer names the reason and nothing changes.
    const json::Value refused = client.call("devices.known.declare", R"({"family":"sarnetor"})");
    EXPECT_EQ(text(refused["error"]["message"]), "devices.known.declare: only a Korrin can be declared, not Sarnetor");

    service.signal(SIGTERM);
    EXPECT_EQ(service.wait().exit_code, 0) << service.err();
  }
  EXPECT_EQ(occurrences(home.log_text(), "a Korrin is known on this computer"), 1u);

  // Started again: the stored flag and choice come back; the keyboard attaching again is already
  // known (no new version, no second log line) and the choice still waits for its keyboard.
  ServiceProcess restarted(home, {}, "svc2");
  ASSERT_TRUE(restarted.wait_until_up()) << restarted.err();
  RpcClient client(home.socket());
  ASSERT_TRUE(client.handshake());
  EXPECT_EQ(client.call("system.accessibility.status")["result"]["needed"].as_bool(), std::optional<bool>(true));
  EXPECT_TRUE(eventually([&] { return active_state(client) == "2 korrin:KO-LATER-01 korrin:KO-DEV-0001"; }))
      << active_state(client);
  EXPECT_EQ(known_state(client), "1 true");
  restarted.signal(SIGTERM);
  EXPECT_EQ(restarted.wait().exit_code, 0) << restarted.err();
  EXPECT_EQ(occurrences(home.log_text(), "a Korrin is known on this computer"), 1u);
}

TEST(KnownDevicesService, AnUnreadableKnownDevicesFileStopsTheStart) {
  ServiceHome home("unknown");
  // A folder at the path cannot be read as the document (nor set aside as a malformed one).
  std::filesystem::create_directories(home.config() / "known-devices.json" / "in-the-way");
  const auto ended = scrivanta::testing::run_to_end(home, {});
  EXPECT_NE(ended.exit_code, 0);
  const std::string said = home.log_text() + ended.err;
  EXPECT_NE(said.find("Couldn’t read which devices this computer has met (known-devices.json)"), std::string::npos)
      << said;
  EXPECT_TRUE(std::filesystem::exists(home.config() / "known-devices.json" / "in-the-way"));
}

// The Bluetooth device loop waits for a known Korrin: on a computer that never met one it scans
// nothing, and a declare opens its gate, after which a bonded keyboard is found and registered.
TEST(KnownDevicesService, ADeclaredKorrinOpensTheBluetoothLoop) {
  scrivanta::testing::TempDir bus_folder;
  std::string why;
  auto mock = scrivanta::testing::BluezKeyboardMock::start(bus_folder.path(), {"hci0"}, {}, &why);
  ASSERT_NE(mock, nullptr) << why;
  scrivanta::testing::SimKeyboard keyboard;
  keyboard.configure([](scrivanta::testing::SimKeyboard::State& s) { s.serial = "KB-BONDED"; });
  scrivanta::testing::BluezKeyboardSpec bonded;
  bonded.address = "0A:1B:2C:3D:4E:5F";
  bonded.alias = "Korrin K1";
  bonded.paired = true;
  bonded.bonded = true;
  bonded.serial = std::vector<std::uint8_t>{'K', 'B', '-', 'B', 'O', 'N', 'D', 'E', 'D'};
  const std::string path = mock->add_keyboard(bonded, &keyboard);

  ServiceHome home("knownble");
  home.set("DBUS_SYSTEM_BUS_ADDRESS", mock->bus_address());
  ServiceProcess service(home, {});
  ASSERT_TRUE(service.wait_until_up()) << service.err();
  RpcClient client(home.socket());
  ASSERT_TRUE(client.handshake());
  ASSERT_TRUE(client.call("devices.subscribe")["result"]["subscription_id"].as_string());
  EXPECT_EQ(known_state(client), "1 false");
  EXPECT_EQ(mock->count_calls("Connect", path), 0u);

  const json::Value declared = client.call("devices.known.declare", R"({"family":"korrin"})");
  EXPECT_EQ(json::to_text(declared["result"]), R"({"value":{"korrin":true},"version":2})") << json::to_text(declared);
  auto attached = client.next_notification_where(
      [](const json::Value& n) {
        const std::string* kind = n["params"]["kind"].as_string();
        const std::string* serial = n["params"]["device"]["serial"].as_string();
        return kind && *kind == "attached" && serial && *serial == "KB-BONDED";
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(attached.has_value()) << home.log_text();
  EXPECT_GE(mock->count_calls("Connect", path), 1u);
}

}  // namespace
