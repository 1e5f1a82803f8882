/*
 * Exercises the device manager's table: sessions register under a device id, merge when they
 * belong to the same device, and leave again on detach. Fake sessions answer snapshot requests
 * from a script, and run drives the manager's coroutines to completion, so each step can be
 * checked in turn. Results are read from returned snapshots, subscribed events and captured logs.
 * Further tests cover composing and merging snapshots, the identity a device states about itself,
 * and the typing probe, which runs on the fixture's clock.
 */
#include "scrivanta/device_driver/activity.hpp"
#include "scrivanta/device_driver/device_manager.hpp"

#include "manager_fixture.hpp"

#include <gtest/gtest.h>

namespace scrivanta::device_driver::test {
namespace {

class DeviceTableTest : public ManagerTest {};

TEST_F(DeviceTableTest, SecondTransportMergesIntoTheKnownDeviceWithUsbFirst) {
  // Subscribed before the first registration so that both the attach and the update reach this
  // queue.
  auto events = manager->subscribe();
  auto ble = FakeSession::create(FakeSessionConfig::keyboard("KB-BLE", "S1", Transport::Ble));
  ble->set_transport(Transport::Ble, 1);
  auto usb = FakeSession::create(FakeSessionConfig::keyboard("KB-USB", "S1"));
  DeviceInfo info = info_with_serial("S1");
  info.firmware_version = "1.2.3";
  info.battery.percent = 80;
  ble->snapshot_script.set_default(steps::value(info));
  usb->snapshot_script.set_default(steps::value(info));

  // Bluetooth registers first, so USB coming first in the merged entry cannot be a result of
  // arrival order. The wire ids differ; the shared serial S1 is what joins the two sessions.
  auto first = run(manager->register_session(ble));
  EXPECT_EQ(first.device_id, "korrin:S1");
  EXPECT_EQ(first.transport, Transport::Ble);
  auto second = run(manager->register_session(usb));
  EXPECT_EQ(second.transport, Transport::Usb);
  ASSERT_EQ(second.transports.size(), 2u);
  EXPECT_EQ(second.transports[0], (TransportEntry{Transport::Usb, std::nullopt}));
  EXPECT_EQ(second.transports[1], (TransportEntry{Transport::Ble, 1}));

  auto sent = drain(events);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(kind_of(sent[0]), "attached");
  EXPECT_EQ(kind_of(sent[1]), "updated");
  // The event must carry the same snapshot that the caller got back.
  EXPECT_EQ(snapshot_of(sent[1]), second);
  EXPECT_EQ(logs.count("device registered"), 1u);
  auto attached = logs.with_message("session attached to known device");
  ASSERT_EQ(attached.size(), 1u);
  EXPECT_EQ(attached[0].field("sessions"), "2");

  // Re-opening the same link replaces the stale copy.
  auto reopened = FakeSession::create(FakeSessionConfig::keyboard("KB-USB", "S1"));
  reopened->snapshot_script.set_default(steps::value(info));
  // The wire id KB-USB is reused, so the count stays at two instead of growing to three, and the
  // new session object becomes the primary one.
  EXPECT_EQ(run(manager->register_session(reopened)).transports.size(), 2u);
  EXPECT_EQ(run(manager->primary_session("korrin:S1")).value(), reopened);

  // Detaching USB leaves Bluetooth preferred; detaching that unregisters the device.
  drain(events);
  EXPECT_TRUE(run(manager->detach_session("KB-USB")));
  // The queue was emptied just before the detach, so the single event left here comes from it and
  // not from the reopening.
  auto left = drain(events);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(snapshot_of(left[0]).transport, Transport::Ble);
  EXPECT_EQ(run(manager->primary_session("korrin:S1")).value(), ble);
  EXPECT_TRUE(run(manager->detach_session("KB-BLE")));
  auto gone = drain(events);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(std::get<DeviceDetached>(gone[0]).device_id, "korrin:S1");
  EXPECT_TRUE(run(manager->list_devices()).empty());
  EXPECT_FALSE(run(manager->detach_session("KB-BLE"))) << "an unknown wire id changes nothing";
  EXPECT_TRUE(drain(events).empty());
}

TEST_F(DeviceTableTest, SessionListAndUsbHoldFollowTheTable) {
  auto ble = FakeSession::create(FakeSessionConfig::keyboard("KB-BLE", "S2", Transport::Ble));
  ble->set_transport(Transport::Ble, 0);
  auto usb = FakeSession::create(FakeSessionConfig::keyboard("KB-USB", "S2"));
  auto other = FakeSession::create(FakeSessionConfig::keyboard("KB-OTHER", "S1", Transport::Ble));
  other->set_transport(Transport::Ble, 1);
  // S2 goes in before S1 and Bluetooth before USB, so the order expected below must come from the
  // table: by device id, then USB first.
  for (const auto& session : {ble, usb, other}) run(manager->register_session(session));

  auto pairs = run(manager->list_sessions());
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0].first, "korrin:S1");
  EXPECT_EQ(pairs[0].second, other);
  EXPECT_EQ(pairs[1].first, "korrin:S2");
  EXPECT_EQ(pairs[1].second, usb) << "the preferred (USB) session first";
  EXPECT_EQ(pairs[2].first, "korrin:S2");
  EXPECT_EQ(pairs[2].second, ble);

  struct Case {
    std::string serial;
    bool held;
  };
  // S1 is registered but only over Bluetooth, S3 is unknown, and an empty serial must match
  // nothing.
  for (const Case& c : std::vector<Case>{{"S2", true}, {"S1", false}, {"S3", false}, {"", false}}) {
    EXPECT_EQ(run(manager->serial_held_over_usb(c.serial)), c.held) << c.serial;
  }
  EXPECT_TRUE(run(manager->detach_session("KB-USB")));
  EXPECT_FALSE(run(manager->serial_held_over_usb("S2"))) << "only Bluetooth is left";
  EXPECT_EQ(run(manager->list_sessions()).size(), 2u);
}

TEST_F(DeviceTableTest, FailedSnapshotRegistersWithMinimalInformation) {
  auto cfg = FakeSessionConfig::drafting(DeviceFamily::dorvik_pad, "DP-1", "A1");
  cfg.capabilities = {12, 0};
  cfg.capability_names = {"drafts"};
  auto session = FakeSession::create(cfg);
  // The error script makes the snapshot request fail, yet registration must still succeed with
  // what the session itself knows.
  session->snapshot_script.set_default(steps::error<DeviceInfo>(device_error("no answer")));
  auto snapshot = run(manager->register_session(session));
  // The serial here comes from the session, as the device gave none. The prefix is "dorvik", not
  // the enumerator's spelling.
  EXPECT_EQ(snapshot.device_id, "dorvik:A1");
  EXPECT_EQ(snapshot.serial, std::optional<std::string>("A1"));
  EXPECT_EQ(snapshot.battery, std::nullopt);
  EXPECT_EQ(snapshot.firmware_version, std::nullopt);
  // Codes 12 and 0 become drafts and keymap in the order given; the advertised name drafts repeats
  // code 12 and is listed once.
  EXPECT_EQ(snapshot.capabilities, (std::vector<std::string>{"drafts", "keymap"}));
  EXPECT_EQ(snapshot.reachability, Reachability::Connected);
  EXPECT_EQ(snapshot.pairing, PairingState::NotPaired);
  EXPECT_EQ(snapshot.snapshot_ms, 1'700'000'000'000u);
  auto warned = logs.with_message("device snapshot failed at register; using minimal info");
  ASSERT_EQ(warned.size(), 1u);
  // The log field holds the wire id DP-1, not the composed id dorvik:A1.
  EXPECT_EQ(warned[0].field("device_id"), "DP-1");
  EXPECT_EQ(warned[0].field("error"), "no answer");
}

TEST_F(DeviceTableTest, DeviceIdsAndListOrder) {
  struct Case {
    FakeSessionConfig config;
    std::optional<std::string> reported_serial;
    std::string id;
  };
  // A reported serial gives "family:serial", while a missing or empty one falls back to the wire
  // id, so W-8 with an empty serial stays "W-8" and does not become "wendal:".
  std::vector<Case> cases = {
      {FakeSessionConfig::drafting(DeviceFamily::wendal, "W-9"), std::nullopt, "W-9"},
      {FakeSessionConfig::drafting(DeviceFamily::wendal, "W-8"), std::string(), "W-8"},
      {FakeSessionConfig::drafting(DeviceFamily::ostrel, "O-1"), "Z9", "ostrel:Z9"},
      {FakeSessionConfig::keyboard("K-1"), "B7", "korrin:B7"},
      {FakeSessionConfig::drafting(DeviceFamily::sarnetor, "S-1"), "Q", "sarnetor:Q"},
  };
  for (auto& c : cases) {
    auto session = FakeSession::create(c.config);
    DeviceInfo info;
    info.serial = c.reported_serial;
    session->snapshot_script.set_default(steps::value(info));
    EXPECT_EQ(run(manager->register_session(session)).device_id, c.id);
  }
  std::vector<std::string> ids;
  for (auto& s : run(manager->list_devices())) ids.push_back(s.device_id);
  // Ids are ordered by character value, so the uppercase W entries come before the lowercase
  // family prefixes, and the order of registration does not matter.
  EXPECT_EQ(ids, (std::vector<std::string>{"W-8", "W-9", "korrin:B7", "ostrel:Z9", "sarnetor:Q"}));
  EXPECT_TRUE(run(manager->is_registered("ostrel:Z9")));
  EXPECT_FALSE(run(manager->is_registered("ostrel:")));
}

TEST_F(DeviceTableTest, CompositionDerivesCodesAndMergeKeepsManagedFields) {
  auto cfg = FakeSessionConfig::drafting(DeviceFamily::sarnetor, "S-1", "Q");
  cfg.capabilities = {12, 14};
  cfg.capability_names = {"drafts", "drive-mode-control"};
  cfg.hardware_generation = 3;
  auto session = FakeSession::create(cfg);
  DeviceInfo info = info_with_serial("Q");
  info.firmware_version = "2026.7.11";
  session->snapshot_script.set_default(steps::value(info));
  auto composed = compose_snapshot(*session, info, 5);
  // The session's codes 12 and 14 give the first two names. Firmware 2026.7.11 adds
  // custom-keymaps, and the name drive-mode-control adds usb-drive-switch. Code 14 is also derived
  // from the family but appears once.
  EXPECT_EQ(composed.capabilities,
            (std::vector<std::string>{"drafts", "draft-replace", "custom-keymaps", "usb-drive-switch"}));
  EXPECT_EQ(composed.hardware_generation, std::optional<std::uint8_t>(3));

  DeviceSnapshot stored = composed;
  // These values differ from the composed ones so the merge shows which side each field came from.
  // Mount path, account match and the motor flag must survive from the stored copy.
  stored.mount_path = "/media/q";
  stored.account_match = AccountMatch::Match;
  stored.motor_busy = true;
  stored.reachability = Reachability::Unreachable;
  stored.hardware_generation = 7;
  DeviceSnapshot fresh = composed;
  // A generation missing from the fresh snapshot must not erase the known one, so the stored 7 is
  // kept, while the timestamp follows the fresh copy.
  fresh.hardware_generation.reset();
  fresh.snapshot_ms = 9;
  auto merged = merge_snapshot(stored, fresh);
  EXPECT_EQ(merged.mount_path, std::optional<std::string>("/media/q"));
  EXPECT_EQ(merged.account_match, AccountMatch::Match);
  EXPECT_TRUE(merged.motor_busy);
  EXPECT_EQ(merged.reachability, Reachability::Connected);
  EXPECT_EQ(merged.hardware_generation, std::optional<std::uint8_t>(7));
  EXPECT_EQ(merged.snapshot_ms, 9u);
}

TEST(StatedIdentity, MatchesFamilyAndClass) {
  // The arguments are the stated family, the stated class and the expected family, whose class is
  // looked up: family 4 has class 0, families 1 and 2 have class 1.
  EXPECT_TRUE(check_stated_identity(4, 0, 4).has_value());
  EXPECT_TRUE(check_stated_identity(2, 1, 2).has_value());
  EXPECT_EQ(check_stated_identity(4, 1, 4).error(),
            message_error("device-stated identity mismatch: family 4 class 1 (PID-derived family 4 class 0)"));
  // The classes agree here, so the family alone has to cause the mismatch.
  EXPECT_EQ(check_stated_identity(3, 1, 1).error().display(),
            "device-stated identity mismatch: family 3 class 1 (PID-derived family 1 class 1)");
  // An expected family without a class fails the lookup before any comparison, so even 0, 0, 0 is
  // an error.
  EXPECT_EQ(check_stated_identity(4, 0, 5).error().display(), "no registry class for expected family 5");
  EXPECT_EQ(check_stated_identity(0, 0, 0).error().display(), "no registry class for expected family 0");
}

TEST_F(DeviceTableTest, ActivityHookSeesOnlyKeyDownsAndTheProbeReadsTheCell) {
  auto cell = std::make_shared<ActivityCell>(clock, clock.now());
  InputActivityProbe probe(cell, 500);
  // No time has passed since the start, yet the answer is false: kNever marks the absence of a key
  // press, so the start time is not mistaken for one.
  EXPECT_FALSE(probe.actively_typing()) << "no key went down since start";
  manager->note_activity(true);  // no hook yet: nothing
  EXPECT_EQ(cell->last_ms(), ActivityCell::kNever);
  manager->set_activity_hook(activity_hook(cell));
  clock.advance(std::chrono::seconds(2));
  manager->note_activity(false);
  EXPECT_EQ(cell->last_ms(), ActivityCell::kNever);
  manager->note_activity(true);
  // The cell counts milliseconds from the start time it was given, so a press after two seconds
  // reads 2000.
  EXPECT_EQ(cell->last_ms(), 2000u);
  EXPECT_TRUE(probe.actively_typing());
  // The 500 ms window excludes its end: 499 ms after the press still counts as typing, 500 ms does
  // not.
  clock.advance(std::chrono::milliseconds(499));
  EXPECT_TRUE(probe.actively_typing());
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(probe.actively_typing());
}

}  // namespace
}  // namespace scrivanta::device_driver::test
