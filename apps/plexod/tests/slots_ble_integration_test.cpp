// A keyboard on a Bluetooth slot through the real service (the simulated keyboard behind
// python3-dbusmock's BlueZ on a private system bus): device.slots.list shows the slot it is
// connected through as connected and active, and device.slots.setProfile reaches that keyboard as
// OsProfileSet for the slot asked, not for the link it is on.

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "scrivanta/korrin_wire/endpoints.hpp"
#include "scrivanta/platform/stores/known_devices.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/testing/bluez_keyboard_mock.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/rpc_client.hpp"
#include "scrivanta/testing/service_process.hpp"
#include "scrivanta/testing/sim_keyboard.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = scrivanta::protocol::json;
namespace kw = korrin::wire;
using namespace std::chrono_literals;
using namespace scrivanta::testing;

std::string text_of(const json::Value& v) { return v.as_string() ? *v.as_string() : std::string("?"); }

const json::Value& at(const json::Value& array, std::size_t i) {
  static const json::Value kNull;
  const json::Array* items = array.as_array();
  return items && i < items->size() ? (*items)[i] : kNull;
}

TEST(SlotsOverBluetooth, TheConnectedSlotIsListedAndAnotherSlotsProfileReachesTheKeyboard) {
  TempDir bus_folder;
  std::string why;
  auto mock = BluezKeyboardMock::start(bus_folder.path(), {"hci0"}, {}, &why);
  ASSERT_NE(mock, nullptr) << why;
  SimKeyboard keyboard;
  keyboard.configure([](SimKeyboard::State& s) {
    s.serial = "KB-BLE";
    s.firmware_capabilities = std::uint64_t{1} << 54;  // the keyboard answers TransportInfo
    s.transport_index = 2;                             // its Bluetooth slot 1, API slot 2
  });
  BluezKeyboardSpec spec;
  spec.paired = true;
  spec.bonded = true;
  spec.serial = std::vector<std::uint8_t>{'K', 'B', '-', 'B', 'L', 'E'};
  mock->add_keyboard(spec, &keyboard);

  ServiceHome home("slotble");
  home.set("DBUS_SYSTEM_BUS_ADDRESS", mock->bus_address());
  fs::create_directories(home.config());
  ASSERT_TRUE(scrivanta::platform::known_devices::write_known_devices(
      home.config() / scrivanta::platform::known_devices::kFileName, true));
  ServiceProcess service(home, {});
  ASSERT_TRUE(service.wait_until_up()) << service.err();

  RpcClient client(home.socket(), 90s);
  ASSERT_TRUE(client.handshake());
  std::string id;
  json::Value slots;
  // Registered, greeted (the transport index is learnt with the first hello) and listed on slot 2.
  ASSERT_TRUE(scrivanta::testing::eventually(
      [&] {
        if (id.empty()) {
          json::Value listed = client.call("devices.list", "null");
          const json::Array* devices = listed["result"]["devices"].as_array();
          if (!devices) return false;
          for (const json::Value& d : *devices) {
            if (text_of(d["serial"]) == "KB-BLE") id = text_of(d["device_id"]);
          }
          if (id.empty()) return false;
        }
        json::Value answer = client.call("device.slots.list", R"({"device_id":")" + id + R"("})");
        slots = answer["result"]["slots"];
        return text_of(at(slots, 2)["state"]) == "connected";
      },
      60s))
      << json::to_text(slots) << home.log_text();
  EXPECT_EQ(at(slots, 2)["active"].as_bool(), true);
  EXPECT_TRUE(at(slots, 2)["last_seen_ms"].as_f64().has_value());
  EXPECT_EQ(text_of(at(slots, 0)["state"]), "empty");
  EXPECT_EQ(text_of(at(slots, 0)["kind"]), "usb");
  EXPECT_EQ(at(slots, 0)["active"].as_bool(), false);

  // The USB slot's profile, set while the keyboard is on Bluetooth: the keyboard is told for
  // transport 0.
  json::Value answer =
      client.call("device.slots.setProfile", R"({"device_id":")" + id + R"(","slot_index":0,"os_profile":"windows"})");
  ASSERT_TRUE(answer["result"].is_object()) << json::to_text(answer) << home.log_text();
  const auto profiles = keyboard.state().os_profiles;
  ASSERT_TRUE(profiles.contains(0)) << home.log_text();
  EXPECT_EQ(profiles.at(0), kw::OsKind::Windows);
  EXPECT_FALSE(profiles.contains(2)) << "the slot in use was not touched";
}

}  // namespace
