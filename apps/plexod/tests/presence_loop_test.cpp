// Presence under a manual clock, with fake sessions registered in a real device manager.

#include "scrivanta/plexod/devices/presence.hpp"
#include "scrivanta/plexod/registration.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/fake_session.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace scrivanta::plexod::devices {
namespace {

namespace asio = boost::asio;
namespace dd = scrivanta::device_driver;
using namespace std::chrono_literals;
using testing::FakeSession;
using testing::FakeSessionConfig;
namespace steps = testing::steps;

// What the follow-up services were asked, in order.
class RecordingFollowUps final : public PresenceFollowUps {
 public:
  // The lock is held inside a coroutine, which works because nothing is awaited between taking it
  // and co_return. An added co_await in here could resume on another thread with the mutex still
  // held.
  asio::awaitable<void> assert_account_match(std::string device_id) override {
    std::lock_guard lock(mutex_);
    account_checks.push_back(std::move(device_id));
    co_return;
  }
  // Records the request first and then hands back whatever `answer` holds, so a test can make the
  // fill fail and still see which slots were asked for.
  asio::awaitable<AutoFillOutcome> auto_fill_slot_os_profile(std::string device_id, std::uint8_t slot,
                                                             protocol::OsProfile os) override {
    std::lock_guard lock(mutex_);
    fills.emplace_back(std::move(device_id), slot, os);
    co_return answer;
  }
  std::vector<std::string> checks() const {
    std::lock_guard lock(mutex_);
    return account_checks;
  }
  std::vector<std::tuple<std::string, std::uint8_t, protocol::OsProfile>> filled() const {
    std::lock_guard lock(mutex_);
    return fills;
  }

  // Coroutines on the runtime's threads read this under the mutex, but a test writes it without.
  // Set it before start(), while no presence task is running.
  AutoFillOutcome answer = AutoFillOutcome::unchanged();

 private:
  // Guards the two lists: the presence task appends on a worker thread while the test thread
  // reads. It is mutable so that the const readers can lock it, and they return copies rather than
  // references into the lists.
  mutable std::mutex mutex_;
  std::vector<std::string> account_checks;
  std::vector<std::tuple<std::string, std::uint8_t, protocol::OsProfile>> fills;
};

class PresenceTest : public ::testing::Test {
 protected:
  // The destructor body runs before any member is destroyed. The task holds the address of `clock`
  // and writes `passes` through a callback that captured `this`, so it is aborted while both still
  // exist.
  ~PresenceTest() override { presence.abort(); }

  // Builds a session whose heartbeats succeed unless a test scripts otherwise. Steps pushed later
  // are used up first, then the default answers again. With answers_hello false the hello has no
  // script, and the presence loop sees it fail.
  std::shared_ptr<FakeSession> add(FakeSessionConfig config, bool answers_hello = true) {
    auto session = FakeSession::create(std::move(config));
    if (answers_hello) session->host_hello_script.set_default(steps::value(dd::HelloAnswer{}));
    session->host_heartbeat_script.set_default(steps::ok());
    // Blocks until the manager knows the device, so sessions added before start() are all present
    // when the first pass runs.
    auto registered = runtime.block_on(register_session(session));
    EXPECT_TRUE(registered.has_value() && !registered->empty());
    return session;
  }

  // Registers the session; answers its device id (the snapshot stays off the task's frames).
  asio::awaitable<std::string> register_session(dd::SessionHandle session) {
    auto snapshot = std::make_unique<dd::DeviceSnapshot>(co_await manager->register_session(std::move(session)));
    co_return snapshot->device_id;
  }

  // The first pass needs no clock movement, so tests go straight from start() to until_pass(1).
  // Each finished pass stores its own number in `passes`, which therefore names the last finished
  // pass and not a pass in progress.
  void start() {
    presence =
        runtime::spawn(runtime.executor(), run_presence({.manager = manager,
                                                         .follow_ups = follow_ups,
                                                         .clock = &clock,
                                                         .after_pass = [this](std::uint64_t n) { passes = n; }}));
  }
  // Waits until `n` passes have finished.
  void until_pass(std::uint64_t n) {
    // Waiting uses >= so that an overshoot ends the wait, and the equality below then reports it.
    // A failed ASSERT in this helper returns only from the helper; the calling test carries on.
    ASSERT_TRUE(testing::eventually([&] { return passes.load() >= n; })) << "pass " << n << " never finished";
    EXPECT_EQ(passes.load(), n) << "a pass ran that the clock had not made due";
  }
  // The next tick: the clock moves 5 s and the pass it makes due finishes.
  void next_pass() {
    const auto done = passes.load();
    // The loop has to be asleep on the manual clock before the clock moves, so that the advance
    // finds its timer. One sleeper means the tick alone, with no heartbeat bound pending.
    ASSERT_TRUE(testing::eventually([&] { return clock.sleepers() == 1; }));
    clock.advance(kPresencePeriod);
    until_pass(done + 1);
  }
  dd::Reachability reachability(const std::string& device_id) {
    auto devices = runtime.block_on(manager->list_devices());
    for (const auto& snapshot : devices.value()) {
      if (snapshot.device_id == device_id) return snapshot.reachability;
    }
    // The value returned after this is only there to satisfy the return type. An unknown id is
    // reported by the failure, not by the reachability.
    ADD_FAILURE() << "no device " << device_id;
    return dd::Reachability::Connected;
  }

  // Declaration order matters from here on: the manager takes the runtime's executor and the
  // clock's address, so both are built before it and destroyed after it. The log capture comes
  // first and so outlives them all.
  testing::LogCapture logs{platform::LogLevel::Debug};
  runtime::ManualClock clock;
  runtime::Runtime runtime{{.worker_threads = 3, .blocking_threads = 1}};
  std::shared_ptr<dd::DeviceManager> manager = dd::DeviceManager::create(
      {.capacity = 64, .executor = runtime.executor(), .clock = &clock, .wall_clock_ms = [] { return 1u; }});
  std::shared_ptr<RecordingFollowUps> follow_ups = std::make_shared<RecordingFollowUps>();
  // Written on a worker thread and read by the test thread, hence atomic. Zero means that no pass
  // has finished yet.
  std::atomic<std::uint64_t> passes{0};
  runtime::Task<void> presence;
};

TEST_F(PresenceTest, ThreeMissedHeartbeatsMarkUnreachableAndTheNextAnswerConnected) {
  auto kb = add(FakeSessionConfig::keyboard("KB-1", "S1"));
  // Heartbeats of passes 2 to 6: four misses, then an answer.
  for (int i = 0; i < 4; ++i) kb->host_heartbeat_script.push(steps::error<void>(dd::device_error("no answer")));
  start();
  until_pass(1);
  EXPECT_EQ(kb->hello_requests(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{2u, 1u}}))
      << "the first pass greets as a Linux host with the mask 1";

  // The two counts add up over the whole log, while the reachability is the state right after the
  // pass. Row i belongs to pass i + 2, because pass 1 greets and sends no heartbeat; row 2 is pass
  // 4, the third miss.
  struct Step {
    std::size_t misses_logged;
    std::size_t unreachable_warnings;
    dd::Reachability reachability;
  };
  const std::vector<Step> table = {
      {1, 0, dd::Reachability::Connected},    // pass 2: first miss
      {2, 0, dd::Reachability::Connected},    // pass 3: second miss
      {3, 1, dd::Reachability::Unreachable},  // pass 4: third miss marks it
      {4, 1, dd::Reachability::Unreachable},  // pass 5: a fourth logs at debug only
      {4, 1, dd::Reachability::Connected},    // pass 6: answered
  };
  for (std::size_t i = 0; i < table.size(); ++i) {
    next_pass();
    EXPECT_EQ(logs.count("host_heartbeat failed"), table[i].misses_logged) << "pass " << i + 2;
    EXPECT_EQ(logs.count("device unreachable: 3 consecutive heartbeat misses"), table[i].unreachable_warnings)
        << "pass " << i + 2;
    EXPECT_EQ(reachability("korrin:S1"), table[i].reachability) << "pass " << i + 2;
  }
  auto misses = logs.with_message("host_heartbeat failed");
  ASSERT_EQ(misses.size(), 4u);
  EXPECT_EQ(misses[3].field("misses"), "4");
  EXPECT_EQ(misses[3].field("wire_id"), "KB-1");
  EXPECT_EQ(misses[3].field("error"), "no answer");
  // Passes 2 to 6 make five calls: the four scripted errors and one default success.
  EXPECT_EQ(kb->host_heartbeat_script.calls(), 5u);
  EXPECT_EQ(kb->hello_requests().size(), 1u) << "a greeted session is not greeted again before the 12th pass";
}

TEST_F(PresenceTest, AHungSessionHoldsUpNoOther) {
  auto hung = add(FakeSessionConfig::keyboard("KB-HUNG", "A1"));
  auto fine = add(FakeSessionConfig::keyboard("KB-FINE", "B1"));
  // This heartbeat never completes by itself. Only the loop's bound on a call ends it, and that
  // counts as a miss.
  hung->host_heartbeat_script.set_default(steps::hang<void>());
  // The three errors are used up in passes 2, 3 and 4, so this device is marked unreachable at
  // pass 4 and its default success at pass 5 brings it back.
  for (int i = 0; i < 3; ++i) fine->host_heartbeat_script.push(steps::error<void>(dd::device_error("lost")));
  start();
  until_pass(1);

  // Each of the next passes waits for the hung heartbeat until its bound, then goes on to the
  // other device.
  for (std::uint64_t pass = 2; pass <= 5; ++pass) {
    // Only pass 2 needs a tick of its own. It starts at 5 s and its hung call ends at 20 s, by
    // which time the ticks of 10, 15 and 20 s have fallen due, so passes 3 to 5 follow without
    // another period.
    if (pass == 2) {
      ASSERT_TRUE(testing::eventually([&] { return clock.sleepers() == 1; }));
      clock.advance(kPresencePeriod);
    }
    // The passes that fell due while one waited run back to back.
    ASSERT_TRUE(testing::eventually([&] { return hung->host_heartbeat_script.calls() == pass - 1; }));
    ASSERT_TRUE(testing::eventually([&] { return clock.sleepers() == 1; }));  // the bound's timer
    clock.advance(kPresenceCallBound);
    until_pass(pass);
    // The hung device is reached first, so this count only grows once the loop has given up on it
    // and moved on within the same pass.
    EXPECT_EQ(fine->host_heartbeat_script.calls(), pass - 1) << "pass " << pass;
  }
  EXPECT_EQ(reachability("korrin:A1"), dd::Reachability::Unreachable);
  EXPECT_EQ(reachability("korrin:B1"), dd::Reachability::Connected) << "answered at the fifth pass";
  auto warned = logs.with_message("device unreachable: 3 consecutive heartbeat misses");
  // Both devices miss for the third time in pass 4, and the warnings come in the order in which
  // the pass reaches them.
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[0].field("device_id"), "korrin:A1");
  EXPECT_EQ(warned[1].field("device_id"), "korrin:B1");
  EXPECT_EQ(logs.with_message("host_heartbeat failed").at(0).field("error"), "host_heartbeat timed out after 15s");
}

TEST_F(PresenceTest, AnsweredHellosRunTheFollowUpsAndEveryTwelfthPassGreetsAgain) {
  // This session and the BLE one below share the serial S1, so they are two connections of one
  // device, korrin:S1. Each is greeted and followed up separately.
  auto usb = add(FakeSessionConfig::keyboard("KB-USB", "S1"));
  auto ble_cfg = FakeSessionConfig::keyboard("KB-BLE", "S1", dd::Transport::Ble);
  ble_cfg.ble_slot = 1;
  auto ble = add(ble_cfg);
  auto no_slot = FakeSessionConfig::keyboard("KB-NOSLOT", "S2", dd::Transport::Ble);
  auto unslotted = add(no_slot);
  auto refused = add(FakeSessionConfig::keyboard("KB-SILENT", "S3"), false);
  // Both fills will fail. The counts below show that a failed fill neither holds back the
  // announcement nor causes another greeting before the 12th pass.
  follow_ups->answer = AutoFillOutcome::failed("slot store unreadable");
  start();
  until_pass(1);

  struct Expected {
    std::shared_ptr<FakeSession> session;
    std::size_t hellos;
  };
  for (const Expected& e : std::vector<Expected>{{usb, 1}, {ble, 1}, {unslotted, 1}, {refused, 1}}) {
    EXPECT_EQ(e.session->hello_requests().size(), e.hellos) << e.session->wire_id();
  }
  // Three answered hellos ran the account check; the fills name the slot per transport.
  EXPECT_EQ(follow_ups->checks(), (std::vector<std::string>{"korrin:S1", "korrin:S1", "korrin:S2"}));
  using Fill = std::tuple<std::string, std::uint8_t, protocol::OsProfile>;
  // USB fills slot 0, and BLE slot 1 becomes index 2. S2 is missing because a BLE session without
  // a slot gives no index to fill, although its account check still ran.
  EXPECT_EQ(follow_ups->filled(), (std::vector<Fill>{{"korrin:S1", 0, protocol::OsProfile::linux_os},
                                                     {"korrin:S1", 2, protocol::OsProfile::linux_os}}));
  auto failed = logs.with_message("slot OS profile auto-fill failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[1].field("slot_index"), "2");
  EXPECT_EQ(failed[1].field("error"), "slot store unreadable");
  EXPECT_EQ(logs.count("host_hello failed; will retry"), 1u);
  auto announced = logs.with_message("announced Plexo presence (host_hello)");
  ASSERT_EQ(announced.size(), 3u);
  EXPECT_EQ(announced[0].field("os"), "linux");

  for (std::uint64_t pass = 2; pass <= 12; ++pass) next_pass();
  EXPECT_EQ(usb->hello_requests().size(), 2u) << "the 12th pass greets again";
  EXPECT_EQ(usb->host_heartbeat_script.calls(), 10u) << "passes 2 to 11 heartbeat";
  EXPECT_EQ(refused->hello_requests().size(), 12u) << "a refused hello is tried every pass";
  EXPECT_EQ(refused->host_heartbeat_script.calls(), 0u);
  // Three answered sessions greeted in passes 1 and 12 give six checks; the twelve refused hellos
  // add none.
  EXPECT_EQ(follow_ups->checks().size(), 6u);
}

TEST_F(PresenceTest, AHelloDoesNotMarkAnUnreachableDeviceConnected) {
  // Capabilities known: the hello needs no snapshot refresh, whose fresh answer would count as
  // contact with the device.
  auto config = FakeSessionConfig::keyboard("KB-1", "S1");
  config.capability_names = {"keymap"};
  auto kb = add(config);
  kb->host_heartbeat_script.set_default(steps::error<void>(dd::device_error("gone quiet")));
  start();
  until_pass(1);
  // Passes 2 to 11 bring ten misses and pass 12 greets in place of a heartbeat. The device is
  // unreachable from pass 4 on.
  for (std::uint64_t pass = 2; pass <= 12; ++pass) next_pass();
  EXPECT_EQ(kb->hello_requests().size(), 2u);
  EXPECT_EQ(reachability("korrin:S1"), dd::Reachability::Unreachable) << "the re-greeting answered, heartbeats did not";
  kb->host_heartbeat_script.set_default(steps::ok());
  // Pass 13 sends a heartbeat again, since pass 12 greeted, and this first success is what
  // restores the state.
  next_pass();
  EXPECT_EQ(reachability("korrin:S1"), dd::Reachability::Connected);
  EXPECT_EQ(logs.count("device unreachable: 3 consecutive heartbeat misses"), 1u);
}

TEST_F(PresenceTest, SessionsReportingOneWireIdShareTheirGreeting) {
  // Two devices whose sessions report the same wire id: the second one processed gets a
  // heartbeat, not a hello.
  auto first = add(FakeSessionConfig::keyboard("SAME", "S1"));
  auto second = add(FakeSessionConfig::keyboard("SAME", "S2"));
  start();
  until_pass(1);
  // Whether a session has been greeted is remembered by wire id, not by device id. S1's hello
  // therefore already counts for S2 later in the same pass, and S2's one call in pass 1 is a
  // heartbeat.
  EXPECT_EQ(first->hello_requests().size(), 1u);
  EXPECT_EQ(second->hello_requests().size(), 0u);
  EXPECT_EQ(second->host_heartbeat_script.calls(), 1u);
}

TEST_F(PresenceTest, PassesTickWithNoDeviceAndSlotIndicesFollowTheTransport) {
  start();
  until_pass(1);
  next_pass();
  next_pass();

  // USB gives index 0 and a BLE slot gives its number plus one, so slot 2 becomes 3. A BLE session
  // without a slot, or the third transport, gives no index.
  struct Case {
    dd::Transport transport;
    std::optional<std::uint8_t> ble_slot;
    std::optional<std::uint8_t> slot_index;
  };
  for (const Case& c : std::vector<Case>{{dd::Transport::Usb, std::nullopt, 0},
                                         {dd::Transport::Ble, 0, 1},
                                         {dd::Transport::Ble, 2, 3},
                                         {dd::Transport::Ble, std::nullopt, std::nullopt},
                                         {dd::Transport::Parcelon, std::nullopt, std::nullopt}}) {
    auto session = FakeSession::create(FakeSessionConfig::keyboard("X", "S"));
    session->set_transport(c.transport, c.ble_slot);
    EXPECT_EQ(auto_fill_slot_index(*session), c.slot_index) << static_cast<int>(c.transport);
  }
}

TEST(DeviceTasks, PresenceStartsFirstAndTheBluetoothLoopLast) {
  const auto tasks = device_task_table();
  // Rules out an empty table, on which front() and back() would be undefined, and a single entry
  // that would be first and last at once.
  ASSERT_GE(tasks.size(), 2u);
  EXPECT_EQ(tasks.front().task, "presence");
  EXPECT_EQ(tasks.back().task, "scrivanta-plexod.devices-ble");
}

}  // namespace
}  // namespace scrivanta::plexod::devices
