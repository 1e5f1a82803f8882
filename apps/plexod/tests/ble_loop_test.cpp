// The Bluetooth device loop under a manual clock: a scripted source of fake sessions, the real
// device manager and the real Bluetooth registry in a temporary folder.

#include "scrivanta/plexod/devices/ble_loop.hpp"
#include "scrivanta/plexod/devices/usb_loop_supervisor.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/ipc_server/device_methods.hpp"
#include "scrivanta/ipc_server/subscription_registry.hpp"
#include "scrivanta/platform/stores/ble_registry.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/fake_session.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace scrivanta::plexod::devices {
namespace {

namespace asio = boost::asio;
namespace dd = scrivanta::device_driver;
using namespace std::chrono_literals;
using testing::FakeSession;
using testing::FakeSessionConfig;
using testing::Script;
namespace steps = testing::steps;
using time_point = runtime::Clock::time_point;

// The double quotes are part of the ids. The same text is the key of the open scripts, the key of
// the recorded open times and the value expected in the log fields, so it has to match in full.
const std::string kPaired = "\"0A:1B:2C:3D:4E:5F\"";
const std::string kStranger = "\"0A:1B:2C:3D:4E:60\"";
const std::string kKnown = "\"0A:1B:2C:3D:4E:61\"";

// Answers the loop's scans and opens from scripts and records each call with the manual clock's
// time, so that a test can compare exact gaps. The loop's coroutines run on worker threads while
// the test reads the records, hence the mutex and the getters that return copies.
class ScriptedSource final : public BleDeviceSource {
 public:
  explicit ScriptedSource(runtime::Clock& clock) : clock_(clock) {}

  Script<std::vector<ScannedPeripheral>> scans{steps::value(std::vector<ScannedPeripheral>{})};

  // The open script of one peripheral (created on first use; its default fails).
  Script<dd::SessionHandle>& opens(const std::string& id) {
    // The returned reference outlives the lock. That works because each script sits behind its own
    // pointer and no entry is ever erased, so adding other peripherals does not move it.
    std::lock_guard lock(mutex_);
    auto& script = open_scripts_[id];
    if (!script) {
      script = std::make_unique<Script<dd::SessionHandle>>(
          steps::error<dd::SessionHandle>(dd::message_error("Failed to connect to BLE peripheral")));
    }
    return *script;
  }
  struct ScanCall {
    std::size_t active;
    bool boosted;
    time_point at;
  };
  std::vector<ScanCall> scan_calls() const {
    std::lock_guard lock(mutex_);
    return scan_calls_;
  }
  std::vector<time_point> open_times(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = open_times_.find(id);
    return it == open_times_.end() ? std::vector<time_point>{} : it->second;
  }

  std::string display_name() const override { return "Korrin"; }
  std::string log_target() const override { return "scrivanta-plexod.devices-ble"; }
  // The default intervals are in force, and the tests' steps rest on them: 3 s between passes and
  // 5 s between a session's liveness rounds.
  BleIntervals intervals() const override { return {}; }
  asio::awaitable<dd::OpResult<std::vector<ScannedPeripheral>>> scan(std::size_t active, bool boosted) override {
    {
      // The call is recorded before the script is awaited, so a scan that hangs still shows up in
      // `scan_calls`. The inner scope releases the mutex before the coroutine can suspend.
      std::lock_guard lock(mutex_);
      scan_calls_.push_back({active, boosted, clock_.now()});
    }
    co_return co_await scans.next();
  }
  asio::awaitable<dd::OpResult<dd::SessionHandle>> open(std::string id) override {
    {
      // This lock has to end before `opens` is called below, which takes the same non-recursive
      // mutex and would otherwise deadlock.
      std::lock_guard lock(mutex_);
      open_times_[id].push_back(clock_.now());
    }
    co_return co_await opens(id).next();
  }

 private:
  runtime::Clock& clock_;
  mutable std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Script<dd::SessionHandle>>> open_scripts_;
  std::vector<ScanCall> scan_calls_;
  std::map<std::string, std::vector<time_point>> open_times_;
};

// A Bluetooth keyboard session whose probe reports `serial`.
std::shared_ptr<FakeSession> ble_keyboard(const std::string& wire_id, std::optional<std::string> serial) {
  // The config carries no serial; the loop learns it from the probe's answer set below. Passing
  // `std::nullopt` as `serial` gives a keyboard that does not tell its serial.
  auto config = FakeSessionConfig::keyboard(wire_id, std::nullopt, dd::Transport::Ble);
  config.ble_slot = 0;
  auto session = FakeSession::create(config);
  dd::DeviceInfo info;
  info.serial = std::move(serial);
  info.firmware_version = "3.1.0";
  session->snapshot_script.set_default(steps::value(info));
  return session;
}

// Runs one loop on real worker threads but on a clock that moves only when a test advances it. The
// hooks given to the loop count finished passes, ended sessions and greetings; the helpers wait
// for those counts in real time before moving the clock again. A test calls `start`, waits for
// pass 1, then steps with `next_pass`.
class BleLoopTest : public ::testing::Test {
 protected:
  // The loop's hooks capture `this`, so it is told to stop before the members go.
  ~BleLoopTest() override { loop.abort(); }

  void start(std::optional<ipc_server::permission::KeyboardKnownFlag> flag = std::nullopt, bool supervised = false) {
    // The rescan count is read here, before the loop is spawned. A bump made right after `start`
    // therefore counts as a rescan since the spawn, however late the loop first runs.
    BleLoopParts parts{.source = source,
                       .registry = registry,
                       .manager = manager,
                       .known_keyboard = std::move(flag),
                       .rescans_at_spawn = registry->rescan_count(),
                       .greet = [this](dd::SessionHandle) -> asio::awaitable<void> {
                         ++greetings;
                         co_return;
                       },
                       .clock = &clock,
                       .after_pass =
                           [this](const BlePassReport& report) {
                             // The report is stored before the pass number, so a test that sees
                             // `passes` reach n reads the report of pass n or a later one through
                             // `report`.
                             std::lock_guard lock(mutex);
                             last = report;
                             passes = report.pass;
                           },
                       .after_session = [this](const std::string&) { ++ended; }};
    if (supervised) {
      // The supervisor calls the lambda again for each restart. Every run is built from the same
      // parts, with the rescan count of the first spawn and not a newer one.
      loop = runtime::spawn(runtime.executor(),
                            supervise_device_loop(runtime.executor(), clock, source->log_target(),
                                                  [parts = std::move(parts)] { return ble_device_loop(parts); }));
    } else {
      // Without the supervisor an exception ends the loop for good.
      loop = runtime::spawn(runtime.executor(), ble_device_loop(std::move(parts)));
    }
  }
  BlePassReport report() {
    std::lock_guard lock(mutex);
    return last;
  }
  void until_pass(std::uint64_t n) {
    // The wait is in real time, since the pass runs on another thread; the check after it makes
    // sure that one clock step led to one pass and no more.
    ASSERT_TRUE(testing::eventually([&] { return passes.load() >= n; })) << "pass " << n << " never finished";
    ASSERT_EQ(passes.load(), n) << "a pass ran that the clock had not made due";
  }
  // Waits until every session task the loop started but `running` has ended.
  void settle(std::uint64_t running = 0) {
    // The number of started sessions comes from the last finished pass. `running` is how many of
    // them the test expects to stay connected; without it the wait for a live session would time
    // out.
    const auto now = report();
    ASSERT_TRUE(testing::eventually([&] { return ended.load() + running >= now.sessions_started; }));
  }
  // Settles, then makes the next pass due.
  void next_pass(std::uint64_t running = 0) {
    // Sessions end on their own tasks and are reaped by a later pass. Settling before the clock
    // moves pins each result to the very next pass; otherwise a slow task could slip a pass and
    // shift every expected time by 3 s.
    settle(running);
    const auto pass = passes.load();
    clock.advance(3s);
    until_pass(pass + 1);
  }
  std::vector<std::string> field_of(std::string_view message, std::string_view field) {
    std::vector<std::string> values;
    for (const auto& event : logs.with_message(message)) values.push_back(event.field(field));
    return values;
  }
  std::size_t registered() { return runtime.block_on(manager->list_devices()).value().size(); }

  // Debug level is needed because some tests check lines below INFO, such as the repeated scan
  // failures.
  testing::LogCapture logs{platform::LogLevel::Debug};
  testing::TempDir tmp;
  platform::ServiceDirs dirs{tmp.path() / "config", tmp.path() / "cache", tmp.path() / "logs"};
  std::shared_ptr<platform::ble_devices::BleRegistry> registry = platform::ble_devices::BleRegistry::load(dirs).value();
  // Loop, manager and source all share this one clock, so their times can be compared directly.
  runtime::ManualClock clock;
  runtime::Runtime runtime{{.worker_threads = 3, .blocking_threads = 1}};
  std::shared_ptr<dd::DeviceManager> manager = dd::DeviceManager::create(
      {.capacity = 64, .executor = runtime.executor(), .clock = &clock, .wall_clock_ms = [] { return 1u; }});
  std::shared_ptr<ScriptedSource> source = std::make_shared<ScriptedSource>(clock);
  // Guards `last`; the counters below are atomic because the hooks raise them on worker threads.
  std::mutex mutex;
  BlePassReport last;
  std::atomic<std::uint64_t> passes{0};
  std::atomic<std::uint64_t> ended{0};
  std::atomic<std::uint64_t> greetings{0};
  // Declared last and so destroyed first, before the runtime and the other members it uses.
  runtime::Task<void> loop;
};

TEST_F(BleLoopTest, FailedOpensBackOffFromFifteenSecondsToFiveMinutesAndARescanClearsAndBoosts) {
  // The peripheral is in every scan and its open script is left at the default, so each open
  // fails.
  source->scans.set_default(steps::value(std::vector<ScannedPeripheral>{{kPaired, true}}));
  start();
  until_pass(1);
  while (logs.count("BLE open failed; leaving the peripheral alone for a while") < 7) {
    next_pass();
    // The limit only stops a run that has gone wrong. The seven opens span 18 + 33 + 63 + 123 +
    // 243 + 303 = 783 s, which is 261 passes after the first, and one more pass reaps the last:
    // 263 in all.
    if (HasFatalFailure() || passes.load() > 400) FAIL() << "seven failures never came";
  }
  EXPECT_EQ(field_of("BLE open failed; leaving the peripheral alone for a while", "retry_in_secs"),
            (std::vector<std::string>{"15", "30", "60", "120", "240", "300", "300"}));
  EXPECT_EQ(field_of("BLE open failed; leaving the peripheral alone for a while", "failures"),
            (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7"}));
  EXPECT_EQ(field_of("BLE open failed; leaving the peripheral alone for a while", "breaker_key").at(0), kPaired);
  // Each open is reaped at the next pass (3 s later) and retried at the first pass past its delay.
  const auto opens = source->open_times(kPaired);
  // The seventh delay has not run out yet, so the seven opens give six gaps to compare.
  ASSERT_GE(opens.size(), 7u);
  std::vector<long> gaps;
  for (std::size_t i = 1; i < 7; ++i)
    gaps.push_back(std::chrono::duration_cast<std::chrono::seconds>(opens[i] - opens[i - 1]).count());
  EXPECT_EQ(gaps, (std::vector<long>{18, 33, 63, 123, 243, 303}));
  // Every open has been reaped by now, so the session's own line and the opens match one to one.
  EXPECT_EQ(logs.count("BLE open failed; will retry later"), opens.size());

  // A rescan clears the breaker: the next pass opens at once, and the scans of 70 s are thorough.
  const std::size_t opened_before = source->open_times(kPaired).size();
  registry->bump_rescan();
  registry->bump_rescan();  // two bumps between two passes are one change
  next_pass();
  settle();
  // `settle` does not move the clock, so this is still the time of the pass that saw the bumps,
  // from which the 70 s of boost are counted.
  const auto seen_at = clock.now();
  auto cleared = logs.with_message("pairing window opened; clearing BLE backoffs");
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_EQ(cleared[0].field("cleared"), "1");
  EXPECT_EQ(cleared[0].field("family"), "Korrin");
  EXPECT_EQ(source->open_times(kPaired).size(), opened_before + 1);
  // 26 passes cover 78 s and so cross the end of the boost: the scan at 69 s is still boosted, the
  // one at 72 s is not.
  for (int i = 0; i < 26; ++i) next_pass();
  for (const auto& call : source->scan_calls()) {
    if (call.at < seen_at) {
      EXPECT_FALSE(call.boosted);
    } else {
      EXPECT_EQ(call.boosted, call.at < seen_at + 70s) << (call.at - seen_at).count();
    }
  }
  // Index 7 is the first failure after the clear. Had the old count survived, it would read 300.
  EXPECT_EQ(field_of("BLE open failed; leaving the peripheral alone for a while", "retry_in_secs").at(7), "15")
      << "the cleared breaker starts again";
  EXPECT_EQ(logs.count("pairing window opened; clearing BLE backoffs"), 1u);
}

// Each devices.rescan, asked of the devices family's own handler on the loop's clock, clears the
// backoffs and moves the end of the boost to 70 s after the loop sees it: a rescan 60 s after
// another keeps the scans boosted until 70 s after the second, and a keyboard backed off since
// the first is opened again at once.
TEST_F(BleLoopTest, EveryDevicesRescanClearsTheBackoffsAndMovesTheBoostToSeventySecondsAfterIt) {
  ipc_server::devices::DeviceMethods methods = ipc_server::devices::device_method_handlers_new(
      manager, std::make_shared<ipc_server::subscription::SubscriptionRegistry>());
  // The handler has to bump the very registry that the loop watches, or the rescan would never
  // reach it.
  methods = ipc_server::devices::DeviceMethods::with_shared_handle(std::move(methods), registry);
  methods.log_clock = &clock;
  std::shared_ptr<ipc_server::dispatcher::MethodHandler> rescan;
  for (const auto& handler : ipc_server::devices::general_handlers(methods)) {
    if (handler.name == "devices.rescan") rescan = handler.handler;
  }
  ASSERT_NE(rescan, nullptr);
  // One rescan and the pass that sees it. When this returns, the clock still stands at that pass,
  // so the caller can read the time from it.
  const auto rescan_now = [&] {
    ipc_server::dispatcher::ConnectionInfo connection;
    auto answer = runtime.block_on(rescan->call(protocol::json::Value(), connection));
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(answer->has_value());
    next_pass();
    settle();
  };
  source->scans.set_default(steps::value(std::vector<ScannedPeripheral>{{kPaired, true}}));
  start();
  until_pass(1);
  rescan_now();
  // The failed open of pass 1 is reaped in this same pass, after the clearing, and starts a 15 s
  // backoff. The keyboard is then opened 15 s and 48 s after this instant, and its third backoff
  // of 60 s, begun at 51 s, would last until 111 s.
  const auto first_seen = clock.now();
  while (clock.now() < first_seen + 60s) next_pass();
  const std::size_t opened_before = source->open_times(kPaired).size();
  ASSERT_FALSE(logs.with_message("BLE open failed; leaving the peripheral alone for a while").empty());
  // The waiting stopped at 60 s, so this rescan is seen at 63 s, well inside the backoff that ends
  // at 111 s. The extra open can come only from the clearing.
  rescan_now();
  const auto second_seen = clock.now();
  EXPECT_EQ(source->open_times(kPaired).size(), opened_before + 1) << "the backoff was not cleared";
  // The first rescan came before the first failed open was reaped; the second cleared its backoff.
  EXPECT_EQ(logs.count("pairing window opened; clearing BLE backoffs"), 1u);
  while (clock.now() < second_seen + 80s) next_pass();
  // Counts the scans that only the second rescan can explain. The first boost ends at 70 s and the
  // second at 63 + 70 = 133 s, so the scans from 72 s to 132 s must be boosted.
  std::size_t boosted_past_the_first = 0;
  for (const auto& call : source->scan_calls()) {
    // Scans before the first rescan was seen are left out; they belong to neither boost.
    if (call.at < first_seen) continue;
    const bool boosted = call.at < second_seen + 70s;
    EXPECT_EQ(call.boosted, boosted) << (call.at - first_seen).count();
    if (boosted && call.at >= first_seen + 70s) ++boosted_past_the_first;
  }
  EXPECT_GT(boosted_past_the_first, 0u) << "no scan ran between the first rescan's 70 s and the second's";
  EXPECT_EQ(logs.count("devices.rescan: BLE wire-dead backoffs cleared; next scan boosted"), 2u);
}

TEST_F(BleLoopTest, AForgottenKeyboardIsNeverRegistered) {
  // The serial is forgotten before the loop starts, but nothing ties it to a peripheral id yet.
  // The first pass therefore has to open the keyboard to learn its serial.
  ASSERT_TRUE(registry->forget_device("S-GONE").value());
  auto forgotten = ble_keyboard("BLE-GONE", "S-GONE");
  source->opens(kPaired).set_default(steps::value<dd::SessionHandle>(forgotten));
  source->scans.set_default(steps::value(std::vector<ScannedPeripheral>{{kPaired, true}}));
  start();
  until_pass(1);
  // Each of these four passes sees the peripheral again and skips it by the id learned in pass 1,
  // which gives the four log lines counted below.
  for (int i = 0; i < 4; ++i) next_pass();

  EXPECT_EQ(source->open_times(kPaired).size(), 1u) << "once mapped to the forgotten serial, never opened again";
  auto refused = logs.with_message("BLE device is forgotten on this host; disconnecting without registering");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].field("serial"), "S-GONE");
  EXPECT_EQ(refused[0].field("peripheral_id"), kPaired);
  EXPECT_EQ(logs.count("BLE scan: peripheral maps to a forgotten device; skipping"), 4u);
  EXPECT_EQ(registered(), 0u);
  EXPECT_EQ(logs.count("registered BLE device with manager"), 0u);
  EXPECT_EQ(greetings.load(), 0u) << "a refused keyboard is not greeted";
}

TEST_F(BleLoopTest, AKeyboardForgottenWhileConnectedIsDetachedAndNotOpenedAgain) {
  auto live = ble_keyboard("BLE-LIVE", "S-LIVE");
  source->opens(kPaired).set_default(steps::value<dd::SessionHandle>(live));
  source->scans.set_default(steps::value(std::vector<ScannedPeripheral>{{kPaired, true}}));
  start();
  until_pass(1);
  // Registration happens on the session's task and can come after the pass has been reported, so
  // it is waited for separately.
  ASSERT_TRUE(testing::eventually([&] { return logs.count("registered BLE device with manager") == 1; }));
  auto registered_line = logs.with_message("registered BLE device with manager").at(0);
  EXPECT_EQ(registered_line.field("device_id"), "korrin:S-LIVE");
  EXPECT_EQ(registered_line.field("firmware"), "3.1.0");
  EXPECT_EQ(registered(), 1u);
  EXPECT_EQ(greetings.load(), 1u);

  ASSERT_TRUE(registry->forget_device("S-LIVE").value());
  // Both timers must be set before the clock moves. A session that began its wait after the
  // advance would count its 5 s from the new time and never fall due.
  ASSERT_TRUE(testing::eventually([&] { return clock.sleepers() == 2; }));  // the loop and the session
  clock.advance(5s);                                                        // a liveness round is due
  ASSERT_TRUE(testing::eventually([&] { return ended.load() == 1; }));
  // The 5 s step also passed the loop's 3 s interval, so exactly one more pass runs.
  until_pass(2);
  EXPECT_EQ(logs.count("device forgotten while connected; detaching BLE session"), 1u);
  EXPECT_EQ(registered(), 0u);
  // The keyboard is still in every scan; it stays closed because its id now maps to a forgotten
  // serial.
  for (int i = 0; i < 3; ++i) next_pass();
  EXPECT_EQ(source->open_times(kPaired).size(), 1u);
  EXPECT_GE(logs.count("BLE scan: peripheral maps to a forgotten device; skipping"), 1u);
}

TEST_F(BleLoopTest, OnlyKeyboardsPairedHereOrKnownToTheRegistryAreOpened) {
  // This stores the id in the registry under its serial, so the loop can recognise the keyboard
  // from a scan alone.
  ASSERT_FALSE(registry->admit_unknown("S-KNOWN", kKnown));  // met before
  source->scans.set_default(
      steps::value(std::vector<ScannedPeripheral>{{kStranger, false}, {kPaired, true}, {kKnown, false}}));
  start();
  until_pass(1);
  for (int i = 0; i < 3; ++i) next_pass();
  struct Case {
    std::string id;
    bool opened;
  };
  // The flag in the scan result says whether the keyboard is paired with this computer. `kKnown`
  // has it false, like the stranger, so only the registry entry can have let it through.
  for (const Case& c : std::vector<Case>{{kStranger, false}, {kPaired, true}, {kKnown, true}}) {
    EXPECT_EQ(!source->open_times(c.id).empty(), c.opened) << c.id;
  }
  auto left = logs.with_message("BLE keyboard is neither paired with this computer nor known here; leaving it alone");
  ASSERT_EQ(left.size(), 1u) << "logged once, however often it is seen";
  EXPECT_EQ(left[0].field("peripheral_id"), kStranger);
}

TEST_F(BleLoopTest, TheLoopWaitsForAKnownKeyboardOrARescan) {
  struct Case {
    const char* name;
    bool bump;  // else the flag is set
  };
  for (const Case& c : std::vector<Case>{{"flag", false}, {"rescan", true}}) {
    SCOPED_TRACE(c.name);
    // The flag starts false, so neither a known keyboard nor a rescan lets the loop begin.
    auto [writer, flag] = ipc_server::permission::KeyboardKnownFlag::create(false);
    // Both cases use the same source and its record keeps growing, so scans are counted from here.
    const auto scans_before = source->scan_calls().size();
    // A new loop numbers its passes from 1 again; the old value would satisfy `until_pass` at
    // once.
    passes = 0;
    start(flag);
    // A minute is many times the 3 s interval, so a loop that ignored the gate would have scanned
    // by now.
    clock.advance(60s);
    EXPECT_EQ(source->scan_calls().size(), scans_before) << "no scan before the gate opens";
    if (c.bump) {
      registry->bump_rescan();
    } else {
      writer.set(true);
    }
    until_pass(1);
    const auto calls = source->scan_calls();
    ASSERT_EQ(calls.size(), scans_before + 1);
    EXPECT_FALSE(calls.back().boosted) << "the bump that opened the gate does not boost";
    // Aborting only asks the loop to stop. Joining makes sure it no longer scans the shared source
    // when the next case counts its calls.
    loop.abort();
    (void)runtime.block_on(loop.join());
  }
  EXPECT_EQ(logs.count("pairing window opened; clearing BLE backoffs"), 0u);
}

TEST_F(BleLoopTest, ASilentControlChannelIsRetriedOnceThenBacksOffThreeMinutes) {
  auto silent = ble_keyboard("BLE-SILENT", std::nullopt);
  // The open succeeds and only the probe fails, which is what sets a silent control channel apart
  // from a failed open.
  silent->snapshot_script.set_default(steps::error<dd::DeviceInfo>(dd::device_error("sync echo failed")));
  source->opens(kPaired).set_default(steps::value<dd::SessionHandle>(silent));
  source->scans.set_default(steps::value(std::vector<ScannedPeripheral>{{kPaired, true}}));
  start();
  until_pass(1);
  next_pass();  // reaps the first: free retry, opened again at once
  settle();
  EXPECT_EQ(source->open_times(kPaired).size(), 2u);
  next_pass();  // reaps the second: 180 s
  auto warned = logs.with_message(
      "BLE control channel unresponsive; backing off so the OS's own Bluetooth connection isn't disturbed");
  // Two silences but one warning: the free retry does not log a backoff.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("failures"), "2");
  EXPECT_EQ(warned[0].field("backoff_secs"), "180");
  // The second silence is reaped 6 s after the first open, so its backoff ends at 186 s. These
  // passes reach 183 s, one step short.
  for (int i = 0; i < 59; ++i) next_pass();  // 177 s of backoff
  EXPECT_EQ(source->open_times(kPaired).size(), 2u);
  next_pass();  // 180 s: tried again, and its silence is free again
  // Reaps the third silence, which is free because the count began again, so the fourth open comes
  // in this pass and not 180 s later.
  next_pass();
  settle();
  EXPECT_EQ(source->open_times(kPaired).size(), 4u);
  EXPECT_EQ(logs.count("BLE link opened but the control channel is unresponsive; disconnecting without registering"),
            4u);
  EXPECT_EQ(registered(), 0u);
}

TEST_F(BleLoopTest, ASessionTaskThatFailsUnexpectedlyCountsAsAFailedOpen) {
  source->opens(kPaired).set_default([]() -> asio::awaitable<dd::OpResult<dd::SessionHandle>> {
    throw std::runtime_error("driver bug");
    // Never reached, but `co_return` is what makes the lambda a coroutine, so the exception comes
    // out of the awaited open and not out of the call that creates it.
    co_return std::unexpected(dd::message_error("unreachable"));
  });
  source->scans.set_default(steps::value(std::vector<ScannedPeripheral>{{kPaired, true}}));
  start();
  until_pass(1);
  next_pass();
  EXPECT_EQ(field_of("BLE open failed; leaving the peripheral alone for a while", "retry_in_secs"),
            std::vector<std::string>{"15"});
  // Four passes are 12 s, less than the 15 s delay, so a second open here would mean that the
  // failure had not been counted.
  for (int i = 0; i < 4; ++i) next_pass();
  EXPECT_EQ(source->open_times(kPaired).size(), 1u) << "backed off, not retried every pass";
}

TEST_F(BleLoopTest, ALostSessionIsDetachedAndOpenedAgainWithoutBackoff) {
  // Both sessions have the same wire id and serial: one keyboard that comes back, not a second
  // one.
  auto first = ble_keyboard("BLE-1", "S1");
  auto second = ble_keyboard("BLE-1", "S1");
  // Pushed steps are used in order before the default, so the second open gets the second session.
  source->opens(kPaired).push(steps::value<dd::SessionHandle>(first));
  source->opens(kPaired).push(steps::value<dd::SessionHandle>(second));
  source->scans.set_default(steps::value(std::vector<ScannedPeripheral>{{kPaired, true}}));
  start();
  until_pass(1);
  ASSERT_TRUE(testing::eventually([&] { return logs.count("registered BLE device with manager") == 1; }));
  ASSERT_TRUE(testing::eventually([&] { return clock.sleepers() == 2; }));  // the loop and the session
  // The session stays connected through this pass, so `settle` must not wait for it to end.
  next_pass(1);
  EXPECT_EQ(source->open_times(kPaired).size(), 1u) << "a running session is not opened again";
  EXPECT_EQ(source->scan_calls().back().active, 1u);

  first->set_alive(false);
  // The loop must be asleep again after its pass before the clock moves.
  ASSERT_TRUE(testing::eventually([&] { return clock.sleepers() == 2; }));
  clock.advance(2s);  // the session's round falls due 5 s after its registration
  ASSERT_TRUE(testing::eventually([&] { return ended.load() == 1; }));
  EXPECT_EQ(logs.count("BLE transport closed; treating as disconnect"), 1u);
  auto detached = logs.with_message("BLE session detached; will rescan");
  ASSERT_EQ(detached.size(), 1u);
  EXPECT_EQ(detached[0].field("wire_id"), "BLE-1");
  EXPECT_EQ(registered(), 0u);
  // The clock stood at 5 s, before the loop's next pass at 6 s, so this single step makes one pass
  // due, which reaps the lost session and opens the keyboard again.
  next_pass();
  ASSERT_TRUE(testing::eventually([&] { return logs.count("registered BLE device with manager") == 2; }));
  EXPECT_EQ(source->open_times(kPaired).size(), 2u);
  // Losing a working session is not a failed open, so no breaker is set and the reopening needs no
  // delay.
  EXPECT_EQ(logs.count("BLE open failed; leaving the peripheral alone for a while"), 0u);
}

TEST_F(BleLoopTest, ScanFailuresWarnOnceAndAHungScanIsAbandonedAfterThirtySeconds) {
  // The three failures are used up by the first three passes; the fourth gets the default empty
  // scan, which counts as a success.
  for (int i = 0; i < 3; ++i) {
    source->scans.push(steps::error<std::vector<ScannedPeripheral>>(dd::message_error("adapter not found")));
  }
  start();
  until_pass(1);
  for (int i = 0; i < 3; ++i) next_pass();
  std::vector<std::string> levels;
  for (const auto& event : logs.events()) {
    if (event.message.rfind("BLE scan", 0) == 0) levels.push_back(std::string(platform::log_level_name(event.level)));
  }
  // Only the first failure of a row warns, the repeats drop to debug, and the first success after
  // them is logged at info.
  EXPECT_EQ(levels, (std::vector<std::string>{"WARN", "DEBUG", "DEBUG", "INFO"}));
  EXPECT_EQ(logs.with_message("BLE scan failed; will keep retrying").at(0).field("error"), "adapter not found");

  source->scans.push(steps::hang<std::vector<ScannedPeripheral>>());
  // One scan runs per pass, so the count of scans reaches `before + 1` as soon as the hanging scan
  // has begun, while its pass is still open.
  const auto before = report().pass;
  clock.advance(3s);
  ASSERT_TRUE(testing::eventually([&] { return source->scan_calls().size() == before + 1; }));
  // The one sleeper is the scan's time limit. It has to be set before the 30 s advance, or it
  // would not run out.
  ASSERT_TRUE(testing::eventually([&] { return clock.sleepers() == 1; }));
  clock.advance(30s);
  until_pass(before + 1);
  // The success in between ended the row of failures, so this one warns again as the second line
  // with this message.
  EXPECT_EQ(logs.with_message("BLE scan failed; will keep retrying").at(1).field("error"),
            "scan pass took over 30 s (a connected device slow to answer, or the radio off)");
}

TEST_F(BleLoopTest, ARestartedLoopStartsAfreshAndPassesItsGateForARescanSinceTheSpawn) {
  auto [writer, flag] = ipc_server::permission::KeyboardKnownFlag::create(false);
  source->scans.set_default(steps::value(std::vector<ScannedPeripheral>{{kPaired, true}}));
  start(flag, /*supervised=*/true);
  // `start` has already read the rescan count, so this bump is newer than the spawn even if the
  // loop has not run yet.
  registry->bump_rescan();  // opens the gate of the first run
  until_pass(1);
  next_pass();  // the failed open of pass 1 leaves a 15 s breaker
  ASSERT_EQ(report().breakers, 1u);
  // Pushed and not set as default, so only one scan throws and the restarted loop gets normal
  // results again.
  source->scans.push([]() -> asio::awaitable<dd::OpResult<std::vector<ScannedPeripheral>>> {
    throw std::runtime_error("scan bug");
    co_return std::vector<ScannedPeripheral>{};
  });
  // `next_pass` cannot be used here: the pass that throws never reports itself, so waiting for it
  // would time out.
  clock.advance(3s);  // pass 3 dies in its scan
  ASSERT_TRUE(testing::eventually([&] { return logs.count("device loop died; restarting") == 1; }));
  auto died = logs.with_message("device loop died; restarting").at(0);
  EXPECT_EQ(died.field("task"), "scrivanta-plexod.devices-ble");
  EXPECT_NE(died.field("error").find("scan bug"), std::string::npos) << died.field("error");

  // The new run counts its passes and sessions from zero: with the old run's ended session still
  // counted, `settle` would not wait for the new run's open.
  passes = 0;
  // Reset while no loop is running, so no hook can count in between.
  ended = 0;
  ASSERT_TRUE(testing::eventually([&] { return clock.sleepers() == 1; }));  // the 2 s restart pause
  clock.advance(2s);
  until_pass(1);  // the flag is still false: the bump since the spawn opens the new run's gate
  settle();
  // The old breaker would have held until 18 s after the first open, and the new run starts at 3 +
  // 3 + 2 = 8 s. An open this early shows that the breaker table was not carried over.
  EXPECT_EQ(source->open_times(kPaired).size(), 2u) << "the new run has no breaker: it opens at once";
  EXPECT_EQ(logs.count("pairing window opened; clearing BLE backoffs"), 0u)
      << "the new run takes the current count as seen";
  // The old bump opens the gate a second time but does not boost, just as in the first run.
  EXPECT_FALSE(source->scan_calls().back().boosted);
}

}  // namespace
}  // namespace scrivanta::plexod::devices
