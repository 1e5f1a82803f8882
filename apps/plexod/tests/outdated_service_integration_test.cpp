// The outdated-device list through the real service: legacy drafting units simulated on USB with
// umockdev, which the service process (run under the same preload library and testbed) lists, and
// a client that follows devices.outdated.* over the service's socket.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/testing/uds_connection.hpp"
#include "scrivanta/testing/usb_service_session.hpp"

namespace {

// The simulated devices need umockdev's preload library, in this program and in the service.
[[maybe_unused]] const bool kPreloaded = (scrivanta::testing::run_under_umockdev_preload(), true);

namespace json = scrivanta::protocol::json;
using scrivanta::testing::rpc_request;
using scrivanta::testing::UdsConnection;
using scrivanta::testing::UsbDeviceSpec;
using scrivanta::testing::UsbServiceSession;

json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::Value();
}

std::vector<std::string> units_of(const json::Value& snapshot) {
  std::vector<std::string> out;
  if (const auto* units = snapshot["value"]["units"].as_array()) {
    for (const auto& u : *units) out.push_back(u.as_string() ? *u.as_string() : std::string("<not text>"));
  }
  return out;
}

UsbDeviceSpec legacy_sarnetor() {
  UsbDeviceSpec spec;
  spec.vendor_id = 0x0525;
  spec.product_id = 0xA4A5;
  spec.manufacturer = "Kestrovia";
  spec.product = "Scrivanta";
  return spec;
}

UsbDeviceSpec legacy_ostrel() {
  UsbDeviceSpec spec;
  spec.vendor_id = 0x303A;
  spec.product_id = 0x4002;
  spec.product = "Ostrel";
  return spec;
}

TEST(OutdatedService, ListsLegacyUnitsOnUsbAndFollowsThemComingAndGoing) {
  UsbServiceSession road("outdated");
  auto& bed = road.bed;
  auto& home = road.home;
  bed.add_usb_device(legacy_sarnetor());
  UsbDeviceSpec keyboard;  // a current device: never listed
  keyboard.serial = "KB-1";
  bed.add_usb_device(keyboard);
  ASSERT_TRUE(road.start());

  UdsConnection client(home.socket());
  ASSERT_TRUE(client.connected());
  const json::Value subscribed = parse(client.call(rpc_request(1, "devices.outdated.subscribe")));
  ASSERT_TRUE(subscribed["result"]["subscription_id"].as_string()) << json::to_text(subscribed);
  // The snapshots as they come: the current one first, then every change.
  auto until_units = [&](const std::vector<std::string>& wanted) -> std::optional<json::Value> {
    for (;;) {
      auto body = client.next();
      if (!body) return std::nullopt;
      json::Value message = parse(*body);
      if (message["method"].as_string() && *message["method"].as_string() == "devices.outdated.event" &&
          units_of(message["params"]) == wanted) {
        return message["params"];
      }
    }
  };
  auto found = until_units({"sarnetor"});
  ASSERT_TRUE(found) << "the legacy Sarnetor was never listed\n" << home.log_text();
  const auto version = (*found)["version"].as_u64();

  const json::Value got = parse(client.call(rpc_request(2, "devices.outdated.get")));
  EXPECT_EQ(units_of(got["result"]), (std::vector<std::string>{"sarnetor"})) << json::to_text(got);

  // An Ostrel plugged in is listed first; unplugged, it goes again.
  auto ostrel = bed.add_usb_device(legacy_ostrel());
  bed.announce_added(*ostrel);
  auto both = until_units({"ostrel", "sarnetor"});
  ASSERT_TRUE(both) << "the Ostrel plugged in was never listed\n" << home.log_text();
  EXPECT_EQ((*both)["version"].as_u64(), *version + 1);
  bed.remove_usb_device(*ostrel);
  ASSERT_TRUE(until_units({"sarnetor"})) << "the Ostrel unplugged stayed listed\n" << home.log_text();
}

}  // namespace
