// The offline-update methods as a client on the service's Unix socket sees them: a subscriber
// that receives only its device's later progress, status and cancel answers, and no event after
// its unsubscribe.

#include <gtest/gtest.h>

#include "scrivanta/ipc_server/offline_update/hub.hpp"
#include "scrivanta/ipc_server/offline_update/offline_update_methods.hpp"
#include "scrivanta/testing/fake_session.hpp"
#include "subscription_server.hpp"

namespace scrivanta::ipc_server::offline_update::test {
namespace {

namespace steps = scrivanta::testing::steps;
using scrivanta::testing::FakeSession;
using scrivanta::testing::FakeSessionConfig;

api::OfflineUpdateProgress sending(std::string device_id, std::uint32_t done) {
  api::OfflineUpdateProgress p;
  p.device_id = std::move(device_id);
  p.phase = api::OfflineUpdatePhase::sending;
  p.bytes_done = done;
  p.bytes_total = 100;
  return p;
}

class SocketRig {
 public:
  SocketRig()
      : server([this](dispatcher::MethodRouter& router, runtime::Runtime& runtime) {
          manager = dd::DeviceManager::create(
              {.capacity = 64, .executor = runtime.executor(), .clock = nullptr, .wall_clock_ms = {}});
          hub = OfflineUpdateHub::create(manager, nullptr);
          dispatcher::register_offline_update(router, {hub});
        }) {
    dd::DeviceInfo info;
    info.serial = "D1";
    drafting->snapshot_script.set_default(steps::value(info));
    auto snapshot = server.runtime().block_on(manager->register_session(drafting));
    device_id = snapshot ? snapshot->device_id : "<none>";
  }
  std::shared_ptr<FakeSession> drafting = [] {
    auto config = FakeSessionConfig::drafting(dd::DeviceFamily::sarnetor, "DR-1", "D1");
    config.capabilities = {1};
    return FakeSession::create(config);
  }();
  std::shared_ptr<dd::DeviceManager> manager;
  HubHandle hub;
  scrivanta::ipc_server::testing::ServerHarness server;
  std::string device_id;
};

json::Value parse(const std::string& text) { return json::from_text<json::Value>(text).value_or(json::Value()); }

TEST(OfflineUpdateSocket, AClientFollowsItsDeviceAndStopsFollowingOnUnsubscribe) {
  SocketRig rig;
  scrivanta::ipc_server::testing::UdsClient client(rig.server.socket_path());
  // Without the handshake the connection holds no capability: the methods refuse.
  EXPECT_NE(client.call(9, "device.offlineUpdate.status", R"({"device_id":"x"})").find("-32004"), std::string::npos);
  ASSERT_TRUE(
      parse(client.call(10, "system.handshake", R"({"client_version":"1.0.1","client_kind":"plexoctl"})"))["result"]
          .is_object());
  const json::Value subscribed =
      parse(client.call(1, "device.offlineUpdate.subscribe", R"({"device_id":")" + rig.device_id + R"("})"));
  ASSERT_TRUE(subscribed["result"]["subscription_id"].is_string()) << json::to_text(subscribed);
  const std::string sub = *subscribed["result"]["subscription_id"].as_string();

  publish_progress(*rig.hub, sending("other:1", 1));
  publish_progress(*rig.hub, sending(rig.device_id, 2));
  const json::Value event = parse(client.receive());
  EXPECT_EQ(event["method"], json::Value("device.offlineUpdate.event"));
  EXPECT_EQ(event["subscription"], json::Value(sub));
  EXPECT_EQ(json::to_text(event["params"]), json::to_text(sending(rig.device_id, 2).to_value()));

  // The device has no running job and its latest progress is not final: no active progress.
  rig.drafting->set_alive(false);
  const json::Value status =
      parse(client.call(2, "device.offlineUpdate.status", R"({"device_id":")" + rig.device_id + R"("})"));
  EXPECT_EQ(status["result"]["running"], json::Value(false)) << json::to_text(status);
  EXPECT_TRUE(status["result"]["active"].is_null());

  // A cancel of a device whose link is gone stops nothing and says so; the stale progress is
  // followed by the cancelled one on the stream.
  const json::Value cancelled =
      parse(client.call(3, "device.offlineUpdate.cancel", R"({"device_id":")" + rig.device_id + R"("})"));
  EXPECT_EQ(json::to_text(cancelled["result"]), R"({"cancelled":true,"reason":"device_disconnected"})")
      << json::to_text(cancelled);
  const json::Value stopped = parse(client.receive());
  EXPECT_EQ(stopped["params"]["phase"], json::Value("cancelled")) << json::to_text(stopped);

  const json::Value gone =
      parse(client.call(4, "device.offlineUpdate.unsubscribe", R"({"subscription_id":")" + sub + R"("})"));
  EXPECT_EQ(json::to_text(gone["result"]), R"({"ok":true})");
  publish_progress(*rig.hub, sending(rig.device_id, 3));
  // The next message on the connection is the answer to this call, not an event.
  const json::Value after =
      parse(client.call(5, "device.offlineUpdate.unsubscribe", R"({"subscription_id":")" + sub + R"("})"));
  EXPECT_EQ(json::to_text(after["result"]), R"({"ok":false})") << json::to_text(after);
}

}  // namespace
}  // namespace scrivanta::ipc_server::offline_update::test
