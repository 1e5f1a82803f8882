// The offline update through the real service: a drafting device simulated below libusb with
// umockdev, announcing the offline update, is plugged in. This build sets up no release server:
// the check answers not_configured without asking any server, and a client on the WebSocket that
// follows the device and starts its update sees the job end failed as not_configured; status
// agrees, and the job's end is logged.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/rpc_client.hpp"
#include "scrivanta/testing/service_process.hpp"
#include "scrivanta/testing/sim_drafting.hpp"
#include "scrivanta/testing/umockdev_sim_keyboard.hpp"
#include "scrivanta/testing/umockdev_usb.hpp"

namespace {

// libusb must start inside umockdev's preloaded environment, in this program and in the service
// it starts (which inherits the preload and the testbed's folder).
[[maybe_unused]] const bool kPreloaded = (scrivanta::testing::run_under_umockdev_preload(), true);

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = scrivanta::protocol::json;
using scrivanta::testing::RpcClient;
using scrivanta::testing::ServiceHome;
using scrivanta::testing::ServiceProcess;
using scrivanta::testing::SimDrafting;
using scrivanta::testing::UmockdevSimKeyboard;
using scrivanta::testing::UmockdevTestbed;
using scrivanta::testing::UmockdevUsbDevice;

std::string text_of(const json::Value& v) { return v.as_string() ? *v.as_string() : std::string("?"); }

// Runs a command, answers its standard output and exit status.
std::pair<std::string, int> run_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {out, -1};
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  const int status = ::pclose(pipe);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(OfflineUpdateOverTheService, WithoutAReleaseServerTheDeviceIsNotConfigured) {
  UmockdevTestbed bed;
  ServiceHome home("offline");
  for (const char* name : {"LD_PRELOAD", "UMOCKDEV_DIR"}) {
    const char* value = std::getenv(name);
    ASSERT_NE(value, nullptr) << name;
    home.set(name, value);
  }
  SimDrafting drafting;
  drafting.configure([](SimDrafting::State& s) {
    s.family_code = 1;  // sarnetor, as the product id says
    // The device names its capabilities and announces the offline update.
    s.firmware_capabilities = (std::uint64_t{1} << 11) | (std::uint64_t{1} << 41);
    s.capability_names = {"offline-update"};
  });
  ServiceProcess service(home, {});
  ASSERT_TRUE(service.wait_until_up()) << service.err();

  std::shared_ptr<UmockdevSimKeyboard> drafting_end;
  auto drafting_usb = bed.add_usb_device(
      {.vendor_id = 0x39B6, .product_id = 0x0013, .serial = "SN-77"},
      [&](UmockdevUsbDevice& d) { drafting_end = UmockdevSimKeyboard::attach(d, drafting.handler()); });

  RpcClient client(home.socket(), 60s);
  ASSERT_TRUE(client.connection.connected());
  ASSERT_TRUE(client.handshake());
  std::string device_id;
  ASSERT_TRUE(scrivanta::testing::eventually(
      [&] {
        json::Value listed = client.call("devices.list");
        const json::Array* devices = listed["result"]["devices"].as_array();
        if (!devices) return false;
        for (const json::Value& d : *devices) {
          if (text_of(d["serial"]) == "SN-77") device_id = text_of(d["device_id"]);
        }
        return !device_id.empty();
      },
      60s))
      << home.log_text();
  const std::string params = R"({"device_id":")" + device_id + R"("})";

  json::Value checked = client.call("device.offlineUpdate.check", params);
  EXPECT_EQ(json::to_text(checked["result"]),
            R"({"download_bytes":null,"from_version":null,"mandatory":null,"reason":"not_configured",)"
            R"("to_version":null,"upgrade_available":false})")
      << json::to_text(checked);
  // The device was asked for its status and nothing else: no attestation for a server.
  EXPECT_FALSE(drafting.received_on(93).empty());
  EXPECT_TRUE(drafting.received_on(96).empty());

  // A WebSocket client (the desktop's, by the discovery token) follows the device, then starts
  // its update.
  const json::Value discovery = json::parse(scrivanta::testing::file_text(home.discovery())).value_or(json::Value());
  const std::string url = text_of(discovery["ws_url"]) + "?token=" + text_of(discovery["token"]);
  auto request = [](int id, const std::string& method, const std::string& p) {
    return "'" + std::string(R"({"jsonrpc":"2.0","id":)") + std::to_string(id) + R"(,"method":")" + method +
           R"(","params":)" + p + "}'";
  };
  const std::string command = std::string("/usr/bin/python3 ") + PLEXOD_TEST_DIR + "/ws_session.py '" + url + "' " +
                              request(1, "system.handshake", R"({"client_version":"1.0.1","client_kind":"plexo-ui"})") +
                              " " + request(2, "device.offlineUpdate.subscribe", params) + " " +
                              request(3, "device.offlineUpdate.start", params) + " " +
                              request(4, "device.offlineUpdate.start", R"({"device_id":""})");
  auto [output, status] = run_command(command);
  ASSERT_EQ(status, 0) << output << home.log_text();
  std::vector<json::Value> messages;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (auto parsed = json::parse(line)) messages.push_back(*parsed);
  }
  auto answer = [&](int id) {
    for (const auto& m : messages) {
      if (m["id"].as_i64() == id) return m;
    }
    return json::Value();
  };
  EXPECT_TRUE(answer(2)["result"]["subscription_id"].is_string()) << output;
  EXPECT_EQ(json::to_text(answer(3)["result"]), R"({"started":true})") << output;
  EXPECT_EQ(text_of(answer(4)["error"]["message"]), "device.offlineUpdate.start: device_id must not be empty");
  std::vector<json::Value> events;
  for (const auto& m : messages) {
    if (text_of(m["method"]) == "device.offlineUpdate.event") events.push_back(m);
  }
  ASSERT_EQ(events.size(), 1u) << output;
  EXPECT_EQ(text_of(events[0]["subscription"]), text_of(answer(2)["result"]["subscription_id"]));
  EXPECT_EQ(text_of(events[0]["params"]["phase"]), "failed") << output;
  EXPECT_EQ(text_of(events[0]["params"]["reason"]), "not_configured") << output;

  json::Value after = client.call("device.offlineUpdate.status", params);
  EXPECT_EQ(after["result"]["running"], json::Value(false)) << json::to_text(after);
  EXPECT_EQ(text_of(after["result"]["active"]["phase"]), "failed") << json::to_text(after);
  EXPECT_TRUE(scrivanta::testing::eventually(
      [&] { return home.log_text().find("\"message\":\"offline update finished\"") != std::string::npos; }, 30s))
      << home.log_text();
}

}  // namespace
