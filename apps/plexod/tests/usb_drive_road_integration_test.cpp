// The USB-drive choice through the real service: a drafting device that switches its own drive,
// simulated below libusb with umockdev, is plugged in. One connection follows the device's choice
// while another, after its handshake, chooses to show the drive: the device is told, the choice
// lands in the device's identity.json, and the follower sees the new version.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/rpc_client.hpp"
#include "scrivanta/testing/service_process.hpp"
#include "scrivanta/testing/sim_drafting.hpp"
#include "scrivanta/testing/usb_service_session.hpp"

namespace {

// libusb must start inside umockdev's preloaded environment, in this program and in the service
// it starts (which inherits the preload and the testbed's folder).
[[maybe_unused]] const bool kPreloaded = (scrivanta::testing::run_under_umockdev_preload(), true);

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = scrivanta::protocol::json;
using scrivanta::testing::listed_device_id;
using scrivanta::testing::RpcClient;
using scrivanta::testing::SimDrafting;
using scrivanta::testing::UsbServiceSession;

std::string text_of(const json::Value& v) { return v.as_string() ? *v.as_string() : std::string("?"); }

TEST(UsbDriveOverTheService, ShowingTheDriveTellsTheDeviceAndLandsInIdentityJson) {
  // Declared before the session, which serves it until the service has ended.
  SimDrafting drafting;
  UsbServiceSession road("usbdrive");
  auto& home = road.home;
  const fs::path identity = home.config() / "devices" / "SN-42" / "identity.json";
  scrivanta::testing::write_file(identity, R"({"schema_version":1,"device_id":"sarnetor:SN-42","nickname":"desk"})");

  drafting.configure([](SimDrafting::State& s) {
    s.family_code = 1;
    // The device names its capabilities, among them the drive switch.
    s.firmware_capabilities = std::uint64_t{1} << 11;
    s.capability_names = {"drive-mode-control"};
    s.drive_shown = false;
  });
  ASSERT_TRUE(road.start());

  road.plug({.vendor_id = 0x39B6, .product_id = 0x0013, .serial = "SN-42"}, drafting.handler());

  RpcClient follower(home.socket(), 60s);
  ASSERT_TRUE(follower.connection.connected());
  std::string device_id;
  ASSERT_TRUE(
      scrivanta::testing::eventually([&] { return !(device_id = listed_device_id(follower, "SN-42")).empty(); }, 60s))
      << home.log_text();
  ASSERT_EQ(device_id, "sarnetor:SN-42");
  // At its hello the device is told the stored choice: nothing stored, so hidden.
  ASSERT_TRUE(scrivanta::testing::eventually(
      [&] { return home.log_text().find("told the device whether to show its USB drive") != std::string::npos; }, 60s))
      << home.log_text();
  EXPECT_FALSE(drafting.state().drive_shown);

  const std::string params = R"({"device_id":")" + device_id + R"("})";
  json::Value got = follower.call("device.usbDrive.get", params);
  EXPECT_EQ(json::to_text(got["result"]), R"({"device_id":"sarnetor:SN-42","removal_failed":false,"shown":false})")
      << json::to_text(got);
  json::Value subscribed = follower.call("device.usbDrive.subscribe", params);
  const std::string id = text_of(subscribed["result"]["subscription_id"]);
  EXPECT_TRUE(id.starts_with("usb-drive-")) << json::to_text(subscribed);
  auto first = follower.next_notification_of("device.usbDrive.event", 30s);
  ASSERT_TRUE(first) << follower.seen();
  EXPECT_EQ(json::to_text((*first)["params"]),
            R"({"device_id":"sarnetor:SN-42","removal_failed":false,"shown":false,"version":1})");

  RpcClient writer(home.socket(), 60s);
  ASSERT_TRUE(writer.connection.connected());
  const std::string set_params = R"({"device_id":")" + device_id + R"(","shown":true})";
  // Without a handshake the connection may not change a device's drive.
  EXPECT_EQ(writer.call("device.usbDrive.set", set_params)["error"]["code"].as_i64(), -32004);
  ASSERT_TRUE(writer.handshake());
  json::Value set = writer.call("device.usbDrive.set", set_params);
  EXPECT_EQ(json::to_text(set["result"]), R"({"device_id":"sarnetor:SN-42","shown":true})") << json::to_text(set);

  EXPECT_TRUE(drafting.state().drive_shown) << home.log_text();
  auto doc = scrivanta::testing::file_text(identity);
  auto stored = json::parse(doc);
  ASSERT_TRUE(stored) << doc;
  EXPECT_EQ((*stored)["usb_drive_shown"], json::Value(true)) << doc;
  EXPECT_EQ((*stored)["nickname"], json::Value("desk")) << doc;
  auto second = follower.next_notification_of("device.usbDrive.event", 30s);
  ASSERT_TRUE(second) << follower.seen();
  EXPECT_EQ(text_of((*second)["subscription"]), id);
  EXPECT_EQ(json::to_text((*second)["params"]),
            R"({"device_id":"sarnetor:SN-42","removal_failed":false,"shown":true,"version":2})");
  got = follower.call("device.usbDrive.get", params);
  EXPECT_EQ(json::to_text(got["result"]), R"({"device_id":"sarnetor:SN-42","removal_failed":false,"shown":true})");
}

}  // namespace
