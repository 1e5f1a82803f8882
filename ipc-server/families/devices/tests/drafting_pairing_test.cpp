// The pairing ceremony of a drafting device through the server: begun, followed by the device
// manager once a second for at most 75 seconds on its (manual) clock, polled, cancelled and
// replaced. The bond state shows in the device's snapshot while the ceremony lasts.

#include <gtest/gtest.h>

#include "drafting_fixture.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace scrivanta::ipc_server::devices::testing {
namespace {

using namespace std::chrono_literals;
using scrivanta::testing::LogCapture;
namespace steps = scrivanta::testing::steps;

constexpr std::string_view kId = R"({"device_id":"wendal:P1"})";

class DevicePairing : public DraftingMethodsTest {
 protected:
  void SetUp() override {
    DraftingMethodsTest::SetUp();
    device_ = attach_fake(FakeSessionConfig::drafting(dd::DeviceFamily::wendal, "W-1", "P1"));
  }
  dd::PairingState pairing() { return snapshot("wendal:P1").pairing; }
  // One second of the ceremony: waits until its task sleeps, then moves the clock on.
  void tick() {
    run(clock.wait_for_sleepers(1));
    clock.advance(1s);
  }
  void await_no_sleeper() {
    EXPECT_TRUE(scrivanta::testing::eventually([&] { return clock.sleepers() == 0; }, 30s));
  }
  std::shared_ptr<FakeSession> device_;
};

TEST_F(DevicePairing, ConfirmedAtOnceArmsNothing) {
  device_->pair_begin_script.push(steps::value(dd::PairingStatus::Confirmed));
  device_->set_bond_status(dd::PairingState::Paired);
  EXPECT_EQ(client().result("device.pair.begin", kId), R"({"status":"confirmed"})");
  EXPECT_EQ(pairing(), dd::PairingState::Paired);
  EXPECT_EQ(clock.sleepers(), 0u);
  EXPECT_EQ(device_->pair_poll_script.calls(), 0u);
}

TEST_F(DevicePairing, PendingWithNobodyPollingEndsAtTheDeadline) {
  device_->pair_begin_script.push(steps::value(dd::PairingStatus::Pending));
  device_->pair_poll_script.set_default(steps::value(dd::PairingStatus::Pending));
  LogCapture logs;
  EXPECT_EQ(client().result("device.pair.begin", kId), R"({"status":"pending"})");
  EXPECT_EQ(pairing(), dd::PairingState::Pairing);
  for (int second = 1; second <= 74; ++second) tick();
  // Polled once a second until the deadline; the 75th second ends the ceremony without a poll.
  EXPECT_TRUE(scrivanta::testing::eventually([&] { return device_->pair_poll_script.calls() == 74u; }, 30s));
  EXPECT_EQ(pairing(), dd::PairingState::Pairing);
  tick();
  await_no_sleeper();
  EXPECT_TRUE(scrivanta::testing::eventually([&] { return pairing() == dd::PairingState::NotPaired; }, 30s));
  EXPECT_EQ(device_->pair_poll_script.calls(), 74u);
  auto warned = logs.with_message("pairing ceremony passed the daemon deadline; disarming");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("device_id"), "wendal:P1");
}

TEST_F(DevicePairing, PollWithAFinalStatusDisarms) {
  device_->pair_begin_script.push(steps::value(dd::PairingStatus::Pending));
  device_->pair_poll_script.push(steps::value(dd::PairingStatus::Pending));
  device_->pair_poll_script.push(steps::value(dd::PairingStatus::Refused));
  EXPECT_EQ(client().result("device.pair.begin", kId), R"({"status":"pending"})");
  tick();  // the ceremony's own poll: still pending
  EXPECT_TRUE(scrivanta::testing::eventually([&] { return device_->pair_poll_script.calls() == 1u; }, 30s));
  EXPECT_EQ(client().result("device.pair.poll", R"(["wendal:P1"])"), R"({"status":"refused"})");
  EXPECT_EQ(pairing(), dd::PairingState::NotPaired);
  // The ceremony's task ends at its next poll, which finds nothing left to disarm.
  device_->pair_poll_script.set_default(steps::value(dd::PairingStatus::Idle));
  tick();
  await_no_sleeper();
  EXPECT_EQ(pairing(), dd::PairingState::NotPaired);
}

TEST_F(DevicePairing, SecondBeginReplacesTheFirstCeremony) {
  device_->pair_begin_script.set_default(steps::value(dd::PairingStatus::Pending));
  device_->pair_poll_script.set_default(steps::value(dd::PairingStatus::Pending));
  EXPECT_EQ(client().result("device.pair.begin", kId), R"({"status":"pending"})");
  EXPECT_EQ(client().result("device.pair.begin", kId), R"({"status":"pending"})");
  // One task is left: one sleeper, one poll a second.
  for (std::size_t second = 1; second <= 3; ++second) {
    tick();
    EXPECT_TRUE(scrivanta::testing::eventually([&] { return device_->pair_poll_script.calls() == second; }, 30s));
    EXPECT_LE(clock.sleepers(), 1u);
  }
  EXPECT_EQ(device_->pair_poll_script.calls(), 3u);
}

TEST_F(DevicePairing, CancelStopsTheCeremony) {
  device_->pair_begin_script.push(steps::value(dd::PairingStatus::Pending));
  device_->pair_poll_script.set_default(steps::value(dd::PairingStatus::Pending));
  device_->pair_cancel_script.push(steps::value(dd::PairingStatus::Idle));
  EXPECT_EQ(client().result("device.pair.begin", kId), R"({"status":"pending"})");
  EXPECT_EQ(client().result("device.pair.cancel", kId), R"({"status":"idle"})");
  await_no_sleeper();
  EXPECT_EQ(pairing(), dd::PairingState::NotPaired);
  EXPECT_EQ(device_->pair_poll_script.calls(), 0u);
}

// The ceremony goes before the device is looked up, so a device gone mid-ceremony is still
// disarmed, and then answered as unknown.
TEST_F(DevicePairing, CancelForADeviceThatLeftDuringTheCeremony) {
  device_->pair_begin_script.push(steps::value(dd::PairingStatus::Pending));
  device_->pair_poll_script.set_default(steps::value(dd::PairingStatus::Pending));
  EXPECT_EQ(client().result("device.pair.begin", kId), R"({"status":"pending"})");
  ASSERT_TRUE(run(manager->detach_session("W-1")));
  EXPECT_EQ(client().result("device.pair.cancel", kId),
            R"(error {"code":-32602,"message":"no such device: wendal:P1"})");
  await_no_sleeper();
  EXPECT_EQ(device_->pair_poll_script.calls(), 0u);
  EXPECT_EQ(device_->pair_cancel_script.calls(), 0u);
}

TEST_F(DevicePairing, FailuresAreMappedWithTheMethodAndTheDevice) {
  device_->pair_begin_script.push(steps::error<dd::PairingStatus>(dd::device_error("link lost")));
  device_->pair_poll_script.push(steps::error<dd::PairingStatus>(dd::unsupported_operation("pair_poll")));
  EXPECT_EQ(client().result("device.pair.begin", kId),
            R"(error {"code":-32603,"message":"device.pair.begin for wendal:P1: link lost"})");
  EXPECT_EQ(
      client().result("device.pair.poll", kId),
      R"(error {"code":-32032,"message":"device.pair.poll for wendal:P1: this device does not implement pair_poll"})");
  EXPECT_EQ(clock.sleepers(), 0u);
}

}  // namespace
}  // namespace scrivanta::ipc_server::devices::testing
