// The service-wide device tasks on manual clocks: the 300 s snapshot refresh over a device manager
// holding fake keyboards, the focused-app cache and its task over a watcher fed by hand, and the
// watcher start that waits for the known-keyboard flag.

#include "scrivanta/plexod/device_tasks/focused_app_tasks.hpp"
#include "scrivanta/plexod/device_tasks/snapshot_refresh.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/event.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/fake_session.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace scrivanta::plexod::device_tasks {
namespace {

namespace asio = boost::asio;
namespace dd = scrivanta::device_driver;
namespace fa = scrivanta::platform::focused_app;
namespace steps = scrivanta::testing::steps;
using namespace std::chrono_literals;
using scrivanta::testing::eventually;
using scrivanta::testing::FakeSession;
using scrivanta::testing::FakeSessionConfig;
using scrivanta::testing::LogCapture;

// ---- The snapshot refresh ---------------------------------------------------------------------

class SnapshotRefresh : public ::testing::Test {
 protected:
  ~SnapshotRefresh() override {
    task.abort();
    rt.shutdown();
  }

  // A keyboard whose every snapshot request is noted (in order, across keyboards) and answered.
  std::shared_ptr<FakeSession> attach(const std::string& serial) {
    auto kb = FakeSession::create(FakeSessionConfig::keyboard("WIRE-" + serial, serial));
    kb->snapshot_script.set_default(noting(serial));
    EXPECT_TRUE(rt.block_on(registered(kb)).value_or(false));
    return kb;
  }
  asio::awaitable<bool> registered(std::shared_ptr<FakeSession> kb) {
    auto snapshot = std::make_unique<dd::DeviceSnapshot>(co_await manager->register_session(std::move(kb)));
    co_return !snapshot->device_id.empty();
  }
  testing::ScriptStep<dd::DeviceInfo> noting(std::string serial) {
    return [this, serial]() -> asio::awaitable<dd::OpResult<dd::DeviceInfo>> {
      {
        std::lock_guard lock(mutex);
        asked.push_back(serial);
      }
      dd::DeviceInfo info;
      info.serial = serial;
      co_return info;
    };
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex);
    return asked;
  }
  void forget_requests() {
    std::lock_guard lock(mutex);
    asked.clear();
  }
  void start() { task = runtime::spawn(rt.executor(), run_snapshot_refresh(manager, &ticks)); }
  // True once the refresh sleeps until its next tick with `expected` asked since the last check.
  void expect_pass_done(const std::vector<std::string>& expected) {
    ASSERT_TRUE(eventually([&] { return requests().size() >= expected.size() && ticks.sleepers() == 1; }))
        << requests().size();
    EXPECT_EQ(requests(), expected);
    forget_requests();
  }

  runtime::ManualClock ticks;  // the refresh's
  // The manager's, never moved: a refresh held by a test is never cut short by its time limit.
  runtime::ManualClock device_clock;
  runtime::Runtime rt{{.worker_threads = 2}};
  std::shared_ptr<dd::DeviceManager> manager = dd::DeviceManager::create(
      {.capacity = 16, .executor = rt.executor(), .clock = &device_clock, .wall_clock_ms = [] { return 1u; }});
  std::mutex mutex;
  std::vector<std::string> asked;
  runtime::Task<void> task;
};

TEST_F(SnapshotRefresh, TheFirstPassRunsAtOnceAndEachFurtherOneEvery300Seconds) {
  attach("S2");
  attach("S1");
  forget_requests();
  start();
  expect_pass_done({"S1", "S2"});  // in the manager's order, not the order of attaching
  ticks.advance(299s);
  ASSERT_TRUE(eventually([&] { return ticks.sleepers() == 1; }));
  EXPECT_EQ(requests(), std::vector<std::string>{}) << "nothing is due before 300 s";
  ticks.advance(1s);
  expect_pass_done({"S1", "S2"});
  ticks.advance(300s);
  expect_pass_done({"S1", "S2"});
}

TEST_F(SnapshotRefresh, WithNoDeviceAPassDoesNothingAndTheNextTickFindsTheNewOne) {
  start();
  ASSERT_TRUE(eventually([&] { return ticks.sleepers() == 1; }));
  attach("S1");
  forget_requests();
  ticks.advance(300s);
  expect_pass_done({"S1"});
}

// Devices are refreshed one after another: a slow one holds up those after it, and the ticks that
// fell due meanwhile each start a pass as soon as the running one ends.
TEST_F(SnapshotRefresh, ASlowDeviceDelaysTheOthersAndNoTickIsSkipped) {
  auto first = attach("S1");
  attach("S2");
  forget_requests();
  runtime::Event entered;
  runtime::Event gate;
  first->snapshot_script.push(steps::signalling(entered, steps::gated(gate, noting("S1"))));
  start();
  ASSERT_TRUE(rt.block_on(entered.wait()).has_value());
  ticks.advance(600s);  // two more ticks fall due while S1 has not answered
  EXPECT_EQ(requests(), std::vector<std::string>{}) << "S2 waits for S1";
  gate.set();
  expect_pass_done({"S1", "S2", "S1", "S2", "S1", "S2"});
  ticks.advance(299s);
  ASSERT_TRUE(eventually([&] { return ticks.sleepers() == 1; }));
  EXPECT_EQ(requests(), std::vector<std::string>{}) << "the next tick stays on the 300 s grid";
  ticks.advance(1s);
  expect_pass_done({"S1", "S2"});
}

TEST_F(SnapshotRefresh, AFailedRefreshKeepsTheSnapshotAndThePassGoesOn) {
  auto first = attach("S1");
  attach("S2");
  const auto before = rt.block_on(manager->list_devices()).value();
  forget_requests();
  first->snapshot_script.push(steps::error<dd::DeviceInfo>(dd::device_error("link timed out")));
  start();
  expect_pass_done({"S2"});  // S1's failed request is not noted, S2's is
  EXPECT_EQ(first->snapshot_script.calls(), 2u) << "the registration's snapshot and the refresh";
  const auto after = rt.block_on(manager->list_devices()).value();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].device_id, before[0].device_id);
  EXPECT_EQ(after[0].serial, before[0].serial);
}

// ---- The focused-app cache --------------------------------------------------------------------

// A backend that keeps its sender, so the test feeds the watcher as a desktop observer would.
struct FeedBackend final : fa::FocusBackend {
  std::optional<fa::FocusSender> sender;
  std::atomic<int> starts{0};
  std::expected<void, fa::FocusWatcherError> start(fa::FocusSender s) override {
    ++starts;
    sender = std::move(s);
    return {};
  }
};

fa::FocusedApp app(std::string name, std::uint32_t pid) { return {name, "org.example." + name, pid}; }

class FocusedAppTasks : public ::testing::Test {
 protected:
  ~FocusedAppTasks() override {
    cache_task.abort();
    backend.sender.reset();  // its last copy wakes the watcher's pump, which needs the runtime
    rt.shutdown();
  }
  void start_cache() {
    cache = std::make_shared<FocusedAppCache>(watcher->current());
    cache_task = runtime::spawn(rt.executor(), run_focused_app_cache(watcher->subscribe(), watcher, cache));
  }
  bool cache_holds(const fa::FocusedApp& expected) {
    return eventually([&] { return cache->snapshot() == expected; });
  }

  runtime::Runtime rt{{.worker_threads = 2}};
  std::shared_ptr<fa::FocusedAppWatcher> watcher = fa::FocusedAppWatcher::create();
  FeedBackend backend;
  std::shared_ptr<FocusedAppCache> cache;
  runtime::Task<void> cache_task;
};

TEST_F(FocusedAppTasks, TheCacheStartsWithTheCurrentAppAndFollowsEveryChange) {
  start_cache();
  EXPECT_EQ(cache->snapshot(), fa::FocusedApp::unknown());
  ASSERT_TRUE(watcher->start(backend, rt.executor()));
  backend.sender->send(app("editor", 10));
  EXPECT_TRUE(cache_holds(app("editor", 10)));
  backend.sender->send(app("browser", 11));
  EXPECT_TRUE(cache_holds(app("browser", 11)));
}

TEST_F(FocusedAppTasks, AfterFallingBehindTheCacheTakesTheWatchersCurrentAppAndGoesOn) {
  ASSERT_TRUE(watcher->start(backend, rt.executor()));
  auto changes = watcher->subscribe();
  // More changes than the broadcast keeps, before the task reads any.
  for (std::uint32_t i = 0; i < fa::FocusedAppWatcher::kChangeSlots + 10; ++i) backend.sender->send(app("app", i));
  const fa::FocusedApp last = app("app", fa::FocusedAppWatcher::kChangeSlots + 9);
  ASSERT_TRUE(eventually([&] { return watcher->current() == last; }));
  cache = std::make_shared<FocusedAppCache>(fa::FocusedApp::unknown());
  cache_task = runtime::spawn(rt.executor(), run_focused_app_cache(std::move(changes), watcher, cache));
  EXPECT_TRUE(cache_holds(last));
  backend.sender->send(app("terminal", 99));
  EXPECT_TRUE(cache_holds(app("terminal", 99))) << "a lag does not end the task";
}

TEST_F(FocusedAppTasks, WhenTheWatcherGoesTheTaskEndsAndTheCacheKeepsItsValue) {
  ASSERT_TRUE(watcher->start(backend, rt.executor()));
  start_cache();
  backend.sender->send(app("editor", 10));
  ASSERT_TRUE(cache_holds(app("editor", 10)));
  backend.sender.reset();  // the backend's feed ends, and with it the watcher's pump
  watcher.reset();
  auto joined = rt.block_on(cache_task.join());
  ASSERT_TRUE(joined.has_value());
  EXPECT_TRUE(joined->has_value()) << "the task ended by itself";
  EXPECT_EQ(cache->snapshot(), app("editor", 10));
}

// ---- The watcher start ------------------------------------------------------------------------

class WatcherStart : public FocusedAppTasks {
 protected:
  PickFocusBackend picker() {
    return [this]() -> std::expected<std::unique_ptr<fa::FocusBackend>, fa::FocusWatcherError> {
      ++picks;
      if (pick_failure) return std::unexpected(*pick_failure);
      return std::unique_ptr<fa::FocusBackend>(std::make_unique<Forwarding>(backend, start_failure));
    };
  }
  // Hands the start to the fixture's backend (which keeps the sender), or fails it.
  struct Forwarding final : fa::FocusBackend {
    Forwarding(FeedBackend& to, std::optional<fa::FocusWatcherError> failure) : to(to), failure(std::move(failure)) {}
    std::expected<void, fa::FocusWatcherError> start(fa::FocusSender s) override {
      if (failure) return std::unexpected(*failure);
      return to.start(std::move(s));
    }
    FeedBackend& to;
    std::optional<fa::FocusWatcherError> failure;
  };
  runtime::Task<void> start_task(ipc_server::permission::KeyboardKnownFlag flag) {
    return runtime::spawn(rt.executor(), start_focused_app_watcher(watcher, std::move(flag), rt.executor(), picker()));
  }
  // Waits for the task's end; false when it failed or was cancelled.
  bool ended(runtime::Task<void>& task) {
    auto joined = rt.block_on(task.join());
    return joined.has_value() && joined->has_value();
  }

  LogCapture logs{platform::LogLevel::Warn};
  std::atomic<int> picks{0};
  std::optional<fa::FocusWatcherError> pick_failure;
  std::optional<fa::FocusWatcherError> start_failure;
};

TEST_F(WatcherStart, AKnownKeyboardStartsTheWatcherOnceOrWarnsWhy) {
  const fa::FocusWatcherError no_display{fa::FocusWatcherError::Kind::Unavailable,
                                         "no $DISPLAY or $WAYLAND_DISPLAY set; running in 'unknown app' mode"};
  const fa::FocusWatcherError init{fa::FocusWatcherError::Kind::InitFailed, "cannot open display"};
  struct Case {
    const char* name;
    std::optional<fa::FocusWatcherError> pick_failure;
    std::optional<fa::FocusWatcherError> start_failure;
    std::optional<std::string> warning;  // the one warning, when there is one
    std::string error;                   // its error field
  };
  const Case cases[] = {
      {"a backend for this desktop", std::nullopt, std::nullopt, std::nullopt, ""},
      {"no backend", no_display, std::nullopt, "no focused-app watcher available on this platform",
       "focused-app watcher unavailable: no $DISPLAY or $WAYLAND_DISPLAY set; running in 'unknown app' mode"},
      {"a backend that fails to start", std::nullopt, init, "focused-app watcher failed to start",
       "focused-app watcher init failed: cannot open display"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    watcher = fa::FocusedAppWatcher::create();
    backend.sender.reset();
    backend.starts = 0;
    picks = 0;
    logs.clear();
    pick_failure = c.pick_failure;
    start_failure = c.start_failure;
    auto [writer, flag] = ipc_server::permission::KeyboardKnownFlag::create(true);
    auto task = start_task(flag);
    ASSERT_TRUE(ended(task));
    EXPECT_EQ(picks.load(), 1);
    if (!c.warning) {
      EXPECT_EQ(backend.starts.load(), 1);
      EXPECT_TRUE(logs.events().empty());
      // The backend now feeds the watcher.
      backend.sender->send(app("editor", 7));
      EXPECT_TRUE(eventually([&] { return watcher->current() == app("editor", 7); }));
      continue;
    }
    EXPECT_EQ(backend.starts.load(), 0);
    auto lines = logs.with_message(*c.warning);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, platform::LogLevel::Warn);
    EXPECT_EQ(lines[0].target, "scrivanta_plexod");
    EXPECT_EQ(lines[0].field("error"), c.error);
    EXPECT_EQ(logs.events().size(), 1u);
    EXPECT_EQ(watcher->current(), fa::FocusedApp::unknown());
  }
}

TEST_F(WatcherStart, NothingStartsUntilAKeyboardIsKnown) {
  auto [writer, flag] = ipc_server::permission::KeyboardKnownFlag::create(false);
  auto task = start_task(flag);
  // Other changes of the flag's channel that leave it false do not start anything.
  writer.set(false);
  EXPECT_FALSE(task.is_finished());
  EXPECT_EQ(picks.load(), 0);
  writer.set(true);
  ASSERT_TRUE(ended(task));
  EXPECT_EQ(picks.load(), 1);
  EXPECT_EQ(backend.starts.load(), 1);
}

TEST_F(WatcherStart, AFlagWhoseWriterGoesWhileFalseEndsTheTaskSilently) {
  {
    auto [writer, flag] = ipc_server::permission::KeyboardKnownFlag::create(false);
    auto task = start_task(flag);
    writer = ipc_server::permission::KeyboardKnownWriter();  // the known-devices service goes
    ASSERT_TRUE(ended(task));
  }
  auto fixed = start_task(ipc_server::permission::KeyboardKnownFlag::fixed(false));
  ASSERT_TRUE(ended(fixed));
  EXPECT_EQ(picks.load(), 0);
  EXPECT_TRUE(logs.events().empty());
}

}  // namespace
}  // namespace scrivanta::plexod::device_tasks
