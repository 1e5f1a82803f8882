/*
 * Checks what a refresh does to the snapshot the device manager keeps, by running the manager
 * against a fake keyboard session. A test queues the device's next answers in the session's
 * scripts, calls the manager, then compares the returned snapshot, the stored one, the events sent
 * to a subscriber and the captured log lines. Queued steps are used in order before the default
 * answer, and the tests move the clock themselves, so slow and overlapping answers play out in a
 * fixed order.
 */
#include "scrivanta/device_driver/device_manager.hpp"

#include "manager_fixture.hpp"

#include <gtest/gtest.h>

namespace scrivanta::device_driver::test {
namespace {

using namespace std::chrono_literals;

class SnapshotRefreshTest : public ManagerTest {
 protected:
  // Sets the default answer before registering, because registration itself reads the device: the
  // stored snapshot starts at 80 percent, which later comparisons rely on. Serial S1 gives the
  // manager key korrin:S1, while KB-1 is the session's own id, used to detach it.
  std::shared_ptr<FakeSession> keyboard(std::vector<std::string> names = {}) {
    auto cfg = FakeSessionConfig::keyboard("KB-1", "S1");
    cfg.capability_names = std::move(names);
    auto kb = FakeSession::create(cfg);
    kb->snapshot_script.set_default(steps::value(battery(80)));
    run(manager->register_session(kb));
    return kb;
  }
  static DeviceInfo battery(std::uint16_t percent) {
    DeviceInfo info = info_with_serial("S1");
    info.battery.percent = percent;
    return info;
  }
  DeviceSnapshot stored() { return run(manager->list_devices()).at(0); }
};

TEST_F(SnapshotRefreshTest, ASilentDeviceIsGivenUpAfterTenSecondsAndKeepsItsSnapshot) {
  auto kb = keyboard();
  const DeviceSnapshot before = stored();
  auto events = manager->subscribe();
  kb->snapshot_script.push(steps::hang<DeviceInfo>());
  auto refreshed = run([&]() -> asio::awaitable<std::unique_ptr<std::optional<DeviceSnapshot>>> {
    // The refresh runs as its own task because this coroutine has to move the clock; awaiting it
    // directly would wait for a limit that never passes.
    auto task = runtime::spawn(runtime.executor(), boxed(manager->refresh_snapshot("korrin:S1")));
    co_await advance_when_asleep(1, 10s);
    co_return std::move(*(co_await task.join()));
  }());
  // The result has two layers: a non-null pointer says the refresh finished, and the empty
  // optional inside says it had no snapshot to give.
  ASSERT_NE(refreshed, nullptr);
  EXPECT_EQ(*refreshed, std::nullopt);
  EXPECT_EQ(logs.count("device refresh didn't answer within 10s; keeping previous"), 1u);
  EXPECT_EQ(stored(), before);
  EXPECT_TRUE(drain(events).empty());
}

TEST_F(SnapshotRefreshTest, ASlowAnswerWithinTheLimitIsStoredAndOnePastItIsNot) {
  auto kb = keyboard();
  struct Case {
    std::chrono::seconds delay;
    bool stored;
  };
  for (const Case& c : std::vector<Case>{{9s, true}, {11s, false}}) {
    kb->snapshot_script.push(steps::delayed(clock, c.delay, steps::value(battery(33))));
    auto refreshed = run([&]() -> asio::awaitable<std::unique_ptr<std::optional<DeviceSnapshot>>> {
      auto task = runtime::spawn(runtime.executor(), boxed(manager->refresh_snapshot("korrin:S1")));
      // Both sleepers must be on the clock before it moves. For 9s it moves 9s, so the answer
      // beats the limit by a second; for 11s it moves 10s, so the limit ends the refresh first.
      co_await advance_when_asleep(2, c.delay < 10s ? c.delay : 10s);  // the limit and the device
      co_return std::move(*(co_await task.join()));
    }());
    EXPECT_EQ(refreshed->has_value(), c.stored) << c.delay.count();
  }
  EXPECT_EQ(logs.count("device refresh didn't answer within 10s; keeping previous"), 1u);
}

TEST_F(SnapshotRefreshTest, FailingDeviceKeepsThePreviousSnapshot) {
  auto kb = keyboard();
  const DeviceSnapshot before = stored();
  kb->snapshot_script.push(steps::error<DeviceInfo>(device_error("crc mismatch")));
  EXPECT_EQ(run(manager->refresh_snapshot("korrin:S1")), std::nullopt);
  auto warned = logs.with_message("device snapshot failed at refresh; keeping previous");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("error"), "crc mismatch");
  EXPECT_EQ(stored(), before);
  // An unknown key gives the same empty answer as a failed read, so the result alone doesn't tell
  // the two apart.
  EXPECT_EQ(run(manager->refresh_snapshot("korrin:nope")), std::nullopt);
}

TEST_F(SnapshotRefreshTest, EveryRefreshAnnouncesAndStoresConnected) {
  keyboard();
  auto events = manager->subscribe();
  ASSERT_TRUE(run(manager->set_reachability("korrin:S1", Reachability::Unreachable)).has_value());
  EXPECT_EQ(run(manager->set_reachability("korrin:S1", Reachability::Unreachable)), std::nullopt);
  // Repeating a state is no change, hence one event for two calls. Draining here also keeps that
  // event out of the count for the refreshes below.
  EXPECT_EQ(drain(events).size(), 1u);
  auto refreshed = run(manager->refresh_snapshot("korrin:S1"));
  ASSERT_TRUE(refreshed.has_value());
  EXPECT_EQ(refreshed->reachability, Reachability::Connected);
  EXPECT_EQ(run(manager->refresh_snapshot("korrin:S1")), refreshed) << "nothing changed";
  auto sent = drain(events);
  ASSERT_EQ(sent.size(), 2u) << "a refresh announces even when nothing changed";
  EXPECT_EQ(snapshot_of(sent[1]), *refreshed);
}

TEST_F(SnapshotRefreshTest, AnOlderAnswerNeverOverwritesANewerOne) {
  auto kb = keyboard();
  auto events = manager->subscribe();
  runtime::Event first_asked, release_first;
  kb->snapshot_script.push(steps::signalling(first_asked, steps::gated(release_first, steps::value(battery(50)))));
  kb->snapshot_script.push(steps::value(battery(60)));
  using Answer = std::unique_ptr<std::optional<DeviceSnapshot>>;
  auto answers = run([&]() -> asio::awaitable<std::unique_ptr<std::pair<Answer, Answer>>> {
    auto first = runtime::spawn(runtime.executor(), boxed(manager->refresh_snapshot("korrin:S1")));
    // The first refresh must have taken the gated step before the second starts. Otherwise the
    // second could draw it and wait for a release that is set after it returns.
    co_await first_asked.wait();
    Answer second = co_await boxed(manager->refresh_snapshot("korrin:S1"));
    // By now 60 is stored, so the 50 released here comes too late: it is dropped, and the first
    // caller receives the stored 60 instead.
    release_first.set();
    auto first_answer = co_await first.join();
    co_return std::make_unique<std::pair<Answer, Answer>>(std::move(*first_answer), std::move(second));
  }());
  ASSERT_NE(answers, nullptr);
  const auto& older = *answers->first;
  const auto& newer = *answers->second;
  ASSERT_TRUE(newer.has_value());
  EXPECT_EQ(newer->battery->percent, std::optional<std::uint16_t>(60));
  ASSERT_TRUE(older.has_value());
  EXPECT_EQ(older->battery->percent, std::optional<std::uint16_t>(60)) << "the late, older answer is not stored";
  EXPECT_EQ(stored().battery->percent, std::optional<std::uint16_t>(60));
  EXPECT_EQ(drain(events).size(), 1u);
}

TEST_F(SnapshotRefreshTest, ARefreshAskedBeforeANewSessionsRegistrationNeverUndoesIt) {
  auto kb = keyboard();
  runtime::Event asked, release;
  kb->snapshot_script.push(steps::signalling(asked, steps::gated(release, steps::value(battery(50)))));
  auto second = FakeSession::create(FakeSessionConfig::keyboard("KB-2", "S1"));
  second->snapshot_script.set_default(steps::value(battery(60)));
  using Answer = std::unique_ptr<std::optional<DeviceSnapshot>>;
  auto older = run([&]() -> asio::awaitable<Answer> {
    auto refresh = runtime::spawn(runtime.executor(), boxed(manager->refresh_snapshot("korrin:S1")));
    co_await asked.wait();
    // The new session has the same serial, so it takes over korrin:S1 and stores 60 while the old
    // session's 50 is still held back.
    co_await manager->register_session(second);
    release.set();
    co_return std::move(*(co_await refresh.join()));
  }());
  ASSERT_NE(older, nullptr);
  ASSERT_TRUE(older->has_value());
  EXPECT_EQ((*older)->battery->percent, std::optional<std::uint16_t>(60)) << "the late, older answer is not stored";
  EXPECT_EQ(stored().battery->percent, std::optional<std::uint16_t>(60));
}

TEST_F(SnapshotRefreshTest, LatchedMotorIsClearedWhenTheMotorReportsIdleButADrumRunKeepsItBusy) {
  auto kb = keyboard();
  auto events = manager->subscribe();
  auto latched = run(manager->modify_device("korrin:S1", [](RegisteredDevice& d) { return d.set_motor_moving(true); }));
  ASSERT_TRUE(latched.has_value());
  EXPECT_TRUE(latched->motor_busy);
  run(manager->set_drum_display_busy("korrin:S1", true));
  EXPECT_EQ(drain(events).size(), 1u) << "drum run while already busy sends nothing";

  // The idle report clears the latch, yet the snapshot stays busy because motor_busy also covers
  // the drum run set above.
  kb->motor_health_script.push(steps::value(MotorHealth{.deep_idle = true}));
  auto refreshed = run(manager->refresh_snapshot("korrin:S1"));
  ASSERT_TRUE(refreshed.has_value());
  EXPECT_TRUE(refreshed->motor_busy);
  EXPECT_EQ(
      logs.count("motor_moving was latched but the motor reports idle — clearing (a move-ended push was dropped)"), 1u);
  drain(events);
  // With the latch gone, the drum run was the last reason to be busy. Had the refresh left the
  // latch set, this call would change nothing and send no event.
  run(manager->set_drum_display_busy("korrin:S1", false));
  auto sent = drain(events);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(snapshot_of(sent[0]).motor_busy);

  // A moving motor or a failing health query leaves the latch alone.
  run(manager->modify_device("korrin:S1", [](RegisteredDevice& d) { return d.set_motor_moving(true); }));
  kb->motor_health_script.push(steps::value(MotorHealth{.tallyglass_pending_ticks = 2}));
  EXPECT_TRUE(run(manager->refresh_snapshot("korrin:S1"))->motor_busy);
  kb->motor_health_script.push(steps::error<MotorHealth>(device_error("no motor routing")));
  EXPECT_TRUE(run(manager->refresh_snapshot("korrin:S1"))->motor_busy);
  EXPECT_EQ(kb->motor_health_script.calls(), 3u);
}

// A latched motor is asked about through the lookup in the manager's options: a family surface it
// refuses is not asked, and the latch stays.
TEST_F(SnapshotRefreshTest, ALatchedMotorIsAskedOnlyThroughTheFamilySurfaceLookup) {
  std::size_t lookups = 0;
  // The manager must be replaced before keyboard() registers the session, or the device would be
  // known to the old one.
  manager = make_manager([&lookups](DeviceSession&) -> OpResult<std::shared_ptr<FamilySurface>> {
    ++lookups;
    return std::unexpected(missing_surface("Sample family"));
  });
  auto kb = keyboard();
  run(manager->modify_device("korrin:S1", [](RegisteredDevice& d) { return d.set_motor_moving(true); }));
  // An idle answer stands ready, so asking the motor would clear the latch; the busy result and
  // the zero calls show that it was not asked.
  kb->motor_health_script.set_default(steps::value(MotorHealth{.deep_idle = true}));
  auto refreshed = run(manager->refresh_snapshot("korrin:S1"));
  ASSERT_TRUE(refreshed.has_value());
  EXPECT_TRUE(refreshed->motor_busy);
  EXPECT_EQ(lookups, 1u);
  EXPECT_EQ(kb->motor_health_script.calls(), 0u);
}

TEST_F(SnapshotRefreshTest, BatteryDriftIsReportedOnlyForReachablePushCoveredDevices) {
  struct Case {
    std::vector<std::string> names;
    bool unreachable;
    std::size_t warnings;
  };
  // The stored value is 80 and the device answers 79, so each row has a drift of one point. The
  // warning needs both the state-push capability and a reachable device: the second row lacks the
  // reachability, the third the capability.
  for (const Case& c : std::vector<Case>{{{"state-push"}, false, 1}, {{"state-push"}, true, 0}, {{}, false, 0}}) {
    auto kb = keyboard(c.names);
    if (c.unreachable) run(manager->set_reachability("korrin:S1", Reachability::Unreachable));
    kb->snapshot_script.push(steps::value(battery(79)));
    auto refreshed = run(manager->refresh_snapshot("korrin:S1"));
    EXPECT_EQ(refreshed->battery->percent, std::optional<std::uint16_t>(79));
    auto warned = logs.with_message(
        "integrity sweep: battery drifted from cache despite device-state push coverage — investigate the push "
        "pipeline");
    ASSERT_EQ(warned.size(), c.warnings);
    if (c.warnings == 1) {
      EXPECT_EQ(warned[0].field("cached"), R"({"charging":null,"percent":80,"voltage_mv":null})");
      EXPECT_EQ(warned[0].field("live"), R"({"charging":null,"percent":79,"voltage_mv":null})");
    }
    // Detaching and clearing the log let the next row start with a new session at 80 percent and
    // its own warning count.
    run(manager->detach_session("KB-1"));
    logs.clear();
  }
}

TEST_F(SnapshotRefreshTest, SettersAnnounceOnlyRealChanges) {
  keyboard();
  auto events = manager->subscribe();
  EXPECT_TRUE(run(manager->set_mount_path("korrin:S1", std::string("/media/k"))));
  // True means the device is known, not that something changed: the repeat returns true but sends
  // no event, and an unknown key returns false.
  EXPECT_TRUE(run(manager->set_mount_path("korrin:S1", std::string("/media/k"))));
  EXPECT_FALSE(run(manager->set_mount_path("korrin:other", std::string("/media/k"))));
  EXPECT_EQ(drain(events).size(), 1u);
  run(manager->set_account_matched("korrin:S1", AccountMatch::Mismatch));
  run(manager->set_account_matched("korrin:S1", AccountMatch::Mismatch));
  run(manager->set_account_matched("korrin:none", AccountMatch::Match));
  auto sent = drain(events);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(snapshot_of(sent[0]).account_match, AccountMatch::Mismatch);
  EXPECT_EQ(stored().mount_path, std::optional<std::string>("/media/k"));
  // The managed fields survive a refresh.
  auto refreshed = run(manager->refresh_snapshot("korrin:S1"));
  EXPECT_EQ(refreshed->mount_path, std::optional<std::string>("/media/k"));
  EXPECT_EQ(refreshed->account_match, AccountMatch::Mismatch);
}

}  // namespace
}  // namespace scrivanta::device_driver::test
