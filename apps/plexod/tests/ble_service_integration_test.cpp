// The real service finds keyboards on a mocked BlueZ (python3-dbusmock's bluez5 with the GATT
// keyboard, on a private system bus it reaches through DBUS_SYSTEM_BUS_ADDRESS): a keyboard bonded
// with this computer is registered over Bluetooth LE and announced on devices.subscribe; one that
// only advertises is never connected to; one that cannot be connected to is backed off until a
// rescan clears the back-offs.

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scrivanta/platform/stores/known_devices.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/testing/bluez_keyboard_mock.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/rpc_client.hpp"
#include "scrivanta/testing/service_process.hpp"
#include "scrivanta/testing/sim_keyboard.hpp"
#include "scrivanta/testing/uds_connection.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = scrivanta::protocol::json;
using namespace std::chrono_literals;
using namespace scrivanta::testing;

json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

TEST(BleService, ABondedKeyboardIsRegisteredOverBluetoothAndAnAdvertisingOneIsLeftAlone) {
  TempDir bus_folder;
  std::string why;
  auto mock = BluezKeyboardMock::start(bus_folder.path(), {"hci0"}, {}, &why);
  ASSERT_NE(mock, nullptr) << why;

  SimKeyboard bonded_keyboard;
  bonded_keyboard.configure([](SimKeyboard::State& s) { s.serial = "KB-BONDED"; });
  BluezKeyboardSpec bonded;
  bonded.address = "0A:1B:2C:3D:4E:5F";
  bonded.alias = "Korrin K1";
  bonded.paired = true;
  bonded.bonded = true;
  bonded.serial = std::vector<std::uint8_t>{'K', 'B', '-', 'B', 'O', 'N', 'D', 'E', 'D'};
  const std::string bonded_path = mock->add_keyboard(bonded, &bonded_keyboard);

  SimKeyboard stranger_keyboard;
  stranger_keyboard.configure([](SimKeyboard::State& s) { s.serial = "KB-STRANGER"; });
  BluezKeyboardSpec stranger;
  stranger.address = "0A:1B:2C:3D:4E:60";
  stranger.alias = "Korrin K2";
  stranger.serial = std::vector<std::uint8_t>{'K', 'B', '-', 'S', 'T', 'R'};
  const std::string stranger_path = mock->add_keyboard(stranger, &stranger_keyboard);

  ServiceHome home("ble");
  home.set("DBUS_SYSTEM_BUS_ADDRESS", mock->bus_address());
  // A keyboard of the family was met on this computer before, so the loop scans from the start.
  fs::create_directories(home.config());
  ASSERT_TRUE(scrivanta::platform::known_devices::write_known_devices(
      home.config() / scrivanta::platform::known_devices::kFileName, true));
  ServiceProcess service(home, {});
  ASSERT_TRUE(service.wait_until_up()) << service.err();

  UdsConnection client(home.socket());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send(R"({"jsonrpc":"2.0","id":1,"method":"devices.subscribe"})"));
  bool answered = false;
  std::optional<json::Value> attached;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!attached && std::chrono::steady_clock::now() < deadline) {
    auto body = client.next(5s);
    if (!body) continue;
    json::Value message = parse(*body);
    if (message["id"].as_i64() == 1) {
      answered = message["result"].is_object();
      continue;
    }
    const auto* method = message["method"].as_string();
    const auto* kind = message["params"]["kind"].as_string();
    if (method && *method == "devices.event" && kind && *kind == "attached") {
      attached = message["params"]["device"];
    }
  }
  EXPECT_TRUE(answered);
  ASSERT_TRUE(attached.has_value()) << home.log_text();
  const auto* serial = (*attached)["serial"].as_string();
  ASSERT_NE(serial, nullptr);
  EXPECT_EQ(*serial, "KB-BONDED");
  // The log writer runs on its own thread: the line can trail the event that followed it.
  EXPECT_TRUE(scrivanta::testing::eventually([&] {
    return home.log_text().find("registered BLE device with manager") != std::string::npos;
  })) << home.log_text();
  EXPECT_TRUE(scrivanta::testing::eventually([&] {
    return home.log_text().find("leaving it alone") != std::string::npos;
  })) << "the advertising stranger is logged";

  EXPECT_GE(mock->count_calls("Connect", bonded_path), 1u);
  EXPECT_EQ(mock->count_calls("Connect", stranger_path), 0u) << "the service never connects to a stranger";
  EXPECT_TRUE(stranger_keyboard.received().empty());
}

// The failure counts, in order, of the service's lines that back a keyboard off after a failed
// open ("failures" of "BLE open failed; leaving the peripheral alone for a while").
std::vector<std::string> backed_off_failures(const ServiceHome& home) {
  constexpr std::string_view kLine = "\"message\":\"BLE open failed; leaving the peripheral alone for a while\"";
  constexpr std::string_view kField = "\"failures\":";
  std::vector<std::string> counts;
  const std::string log = home.log_text();
  for (std::size_t at = 0; (at = log.find(kLine, at)) != std::string::npos; ++at) {
    const std::size_t line_end = log.find('\n', at);
    const std::size_t field = log.rfind(kField, line_end);
    const std::size_t line_start = log.rfind('\n', at);
    if (field == std::string::npos || (line_start != std::string::npos && field < line_start)) {
      counts.emplace_back("?");
      continue;
    }
    const std::size_t from = field + kField.size();
    counts.push_back(log.substr(from, log.find_first_of(",}", from) - from));
  }
  return counts;
}

// A bonded keyboard that cannot be connected to is backed off 15 s after its first failed open,
// 30 s after its second. Every devices.rescan clears the back-offs, the second within 70 s of the
// first as well: after each, the keyboard is tried again at the loop's next pass, as a keyboard
// that failed once (a back-off that had run out would count a second failure).
TEST(BleService, EveryRescanClearsTheBackOffsTheSecondWithinSeventySecondsToo) {
  TempDir bus_folder;
  std::string why;
  auto mock = BluezKeyboardMock::start(bus_folder.path(), {"hci0"}, {}, &why);
  ASSERT_NE(mock, nullptr) << why;
  BluezKeyboardSpec unreachable;
  unreachable.address = "0A:1B:2C:3D:4E:61";
  unreachable.paired = true;
  unreachable.bonded = true;
  unreachable.connect_error = "le-connection-abort-by-local";
  const std::string path = mock->add_keyboard(unreachable);

  ServiceHome home("ble-rescan");
  home.set("DBUS_SYSTEM_BUS_ADDRESS", mock->bus_address());
  home.set("SCRIVANTA_LOG", "info,scrivanta_plexod::devices=debug");
  fs::create_directories(home.config());
  ASSERT_TRUE(scrivanta::platform::known_devices::write_known_devices(
      home.config() / scrivanta::platform::known_devices::kFileName, true));
  ServiceProcess service(home, {});
  ASSERT_TRUE(service.wait_until_up()) << service.err();
  const auto backed_off = [&](std::size_t times) {
    return scrivanta::testing::eventually([&] { return backed_off_failures(home).size() >= times; }, 40s);
  };
  ASSERT_TRUE(backed_off(1)) << home.log_text();
  RpcClient owner(home.socket());
  for (std::size_t rescan = 1; rescan <= 2; ++rescan) {
    SCOPED_TRACE(rescan);
    EXPECT_TRUE(owner.call("devices.rescan", "null")["result"]["ok"].as_bool().value_or(false));
    ASSERT_TRUE(backed_off(rescan + 1)) << home.log_text();
    EXPECT_EQ(backed_off_failures(home).at(rescan), "1") << "the back-off was not cleared";
  }
  EXPECT_GE(mock->count_calls("Connect", path), 3u);
  EXPECT_TRUE(home.logged("\"message\":\"pairing window opened; clearing BLE backoffs\"", 2));
  // Each rescan's line, true of both: the back-offs cleared and the next scans boosted.
  EXPECT_TRUE(home.logged("\"message\":\"devices.rescan: BLE wire-dead backoffs cleared; next scan boosted\"", 2));
}

}  // namespace
