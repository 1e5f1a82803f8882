// The per-device supervisor in the real service with the developer keyboard
// (SCRIVANTA_FAKE_DEVICE): the keyboard is set up without a client asking, so the battery its
// state pushes report reaches the device snapshot that devices.list shows, and its key-action
// queue is open for macros.run (see the macros service test).

#include <gtest/gtest.h>

#include <string>

#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/rpc_client.hpp"
#include "scrivanta/testing/service_process.hpp"

namespace {

namespace json = scrivanta::protocol::json;
using namespace std::chrono_literals;
using scrivanta::testing::RpcClient;
using scrivanta::testing::ServiceHome;
using scrivanta::testing::ServiceProcess;

// The voltage of the developer keyboard's first snapshot; its pushes report 4040 + count % 20
// for counts 7, 14, ..., so the first push reads 4047.
constexpr std::uint64_t kSnapshotVoltage = 4050;
constexpr std::uint64_t kFirstPushVoltage = 4047;

TEST(DeviceTasksService, TheKeyboardsStatePushesReachItsSnapshot) {
  ServiceHome home("device-tasks");
  home.set("SCRIVANTA_FAKE_DEVICE", "1");
  ServiceProcess service(home, {});
  ASSERT_TRUE(service.wait_until_up()) << service.err();
  RpcClient client(home.socket());
  ASSERT_TRUE(client.connection.connected());
  ASSERT_TRUE(client.handshake());
  json::Value listed;
  std::uint64_t voltage = 0;
  ASSERT_TRUE(scrivanta::testing::eventually(
      [&] {
        listed = client.call("devices.list");
        const auto* devices = listed["result"]["devices"].as_array();
        if (devices == nullptr || devices->empty()) return false;
        voltage = (*devices)[0]["battery"]["voltage_mv"].as_u64().value_or(0);
        return voltage != 0 && voltage != kSnapshotVoltage;
      },
      60s))
      << json::to_text(listed) << home.log_text();
  EXPECT_EQ(voltage, kFirstPushVoltage) << json::to_text(listed);
}

}  // namespace
