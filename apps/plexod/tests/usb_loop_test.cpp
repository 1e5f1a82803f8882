// The USB discovery loop, its claims and the supervisor, over a scripted source, fake sessions
// and the real device manager under a manual clock.

#include "scrivanta/plexod/devices/usb_loop.hpp"

#include <gmock/gmock.h>

#include <stdexcept>

#include "scrivanta/drafting_driver/usb_source.hpp"
#include "scrivanta/korrin_driver/korrin_ble_source.hpp"
#include "scrivanta/korrin_driver/korrin_usb_source.hpp"
#include "scrivanta/plexod/devices/usb_loop_supervisor.hpp"
#include "usb_scripted_source.hpp"

namespace scrivanta::plexod::devices::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Keys here put exactly ten characters, `39b6:0041:`, before the serial. StartupListing cuts the
// serial out with substr(10), so a prefix of another length would break it.
const std::string kKey = "39b6:0041:KB-0001";
const std::string kOther = "39b6:0041:KB-0002";

// ---- Sources ----

// The names the loops log as `family` and run their tasks under.
TEST_F(UsbLoopTest, TheSourcesNamesAndTargets) {
  auto korrin = korrin_usb_device_source(
      std::make_shared<korrin_driver::KorrinUsbSource>(korrin_driver::KorrinUsbSourceOptions{runtime.executor(), {}}));
  auto drafting = drafting_usb_device_source(std::make_shared<drafting_driver::DraftingUsbSource>());
  EXPECT_EQ(korrin->display_name(), "Korrin");
  EXPECT_EQ(korrin->log_target(), "scrivanta-plexod.devices");
  EXPECT_EQ(drafting->display_name(), "drafting tool");
  EXPECT_EQ(drafting->log_target(), "scrivanta-plexod.devices-drafting");
  const korrin_driver::KorrinBleSource ble(korrin_driver::KorrinBleSourceOptions{});
  EXPECT_EQ(ble.display_name(), "Korrin");
  EXPECT_EQ(ble.loop_target(), "scrivanta-plexod.devices-ble");
}

// ---- Claims ----

TEST_F(UsbLoopTest, OnlyTheTokenOfTheCurrentOpeningClaimMayReleaseIt) {
  auto first = run(state->try_claim(kKey));
  ASSERT_TRUE(first);
  EXPECT_FALSE(run(state->try_claim(kKey))) << "a second claim of a claimed key";
  EXPECT_TRUE(run(state->claim_still_ours(kKey, *first)));
  EXPECT_FALSE(run(state->claim_still_ours(kOther, *first)));

  // Removed by a detach and claimed again at the same instant: the old token is not the new one.
  ASSERT_TRUE(run(state->remove_claim(kKey)));
  // The manual clock has not moved, so both tokens carry the same `since`. The checks below
  // therefore hold only if a claim is told apart by something besides its time.
  auto second = run(state->try_claim(kKey));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->since, first->since);
  EXPECT_FALSE(run(state->claim_still_ours(kKey, *first)));
  run(state->release_claim_if_ours(kKey, *first));
  EXPECT_TRUE(claim(kKey)) << "a stale token released somebody else's claim";
  run(state->release_claim_if_ours(kKey, *second));
  EXPECT_FALSE(claim(kKey));
  // A registered claim is nobody's to release by token.
  run(state->with_claims([](UsbLoopState::Claims& claims) { claims[kKey] = Registered{"W"}; }));
  run(state->release_claim_if_ours(kKey, *second));
  EXPECT_EQ(claim(kKey), ClaimState(Registered{"W"}));
}

// ---- Supervisor ----

TEST_F(UsbLoopTest, SupervisorRestartsAnEndedOrFailedLoopAfterTwoSeconds) {
  // Counts the loop's starts and so picks each run's behaviour: run 1 returns, run 2 throws, run 3
  // waits forever. Atomic because the loop runs on the runtime's workers while the test's thread
  // reads it.
  std::atomic<int> runs{0};
  auto supervisor = runtime::spawn(
      runtime.executor(),
      supervise_device_loop(runtime.executor(), clock, "scrivanta-plexod.devices", [&runs]() -> asio::awaitable<void> {
        const int run = ++runs;
        if (run == 2) throw std::runtime_error("loop blew up");
        if (run >= 3) co_await runtime::never();
        co_return;
      }));
  wait_until([&] { return logged("device loop exited; restarting") == 1; }, "the first end");
  auto exited = logs.with_message("device loop exited; restarting");
  EXPECT_EQ(exited[0].level, platform::LogLevel::Error);
  EXPECT_EQ(exited[0].field("task"), "scrivanta-plexod.devices");
  // The pause is on the clock: no restart until 2 s have passed.
  wait_until([&] { return clock.sleepers() == 1; }, "the pause");
  // 1999 ms leaves the sleeper one millisecond short of its 2000 ms; the next 1 ms completes the
  // pause and lets run 2 start. The two steps pin the pause from both sides.
  clock.advance(1999ms);
  EXPECT_EQ(clock.sleepers(), 1u);
  EXPECT_EQ(runs.load(), 1);
  clock.advance(1ms);
  wait_until([&] { return logged("device loop died; restarting") == 1; }, "the failure");
  auto died = logs.with_message("device loop died; restarting");
  EXPECT_EQ(died[0].field("task"), "scrivanta-plexod.devices");
  EXPECT_THAT(died[0].field("error"), ::testing::HasSubstr("loop blew up"));
  // The pause does not grow with repeated failures.
  advance_when_asleep(1, 2s);
  wait_until([&] { return runs.load() == 3; }, "the third run");
  // Run 3 never ends by itself, so the supervisor has to be aborted. Joining it before the final
  // counts lets them show that the abort added neither an exited nor a died line.
  supervisor.abort();
  (void)run(supervisor.join());
  EXPECT_EQ(logged("device loop exited; restarting"), 1u);
  EXPECT_EQ(logged("device loop died; restarting"), 1u);
}

// Aborting the supervisor must also tear down the loop it is running, without reporting that as a
// death. The loop signals its start first, so the abort meets a running loop and not one still to
// be started.
TEST_F(UsbLoopTest, AbortingTheSupervisorStopsItsLoop) {
  runtime::Event started;
  std::atomic<bool> unwound{false};
  // Lives in the loop's coroutine frame, so its destructor runs when that frame is unwound or
  // destroyed. This shows that the loop really ended, which an aborted task cannot report by
  // returning.
  struct Flag {
    std::atomic<bool>& flag;
    ~Flag() { flag = true; }
  };
  auto supervisor = runtime::spawn(
      runtime.executor(), supervise_device_loop(runtime.executor(), clock, "t", [&]() -> asio::awaitable<void> {
        Flag flag{unwound};
        // The copy shares its state with `started`: setting it here is what the test's thread sees
        // through started.is_set().
        runtime::Event signal = started;
        signal.set();
        co_await runtime::never();
      }));
  wait_until([&] { return started.is_set(); }, "the loop");
  supervisor.abort();
  (void)run(supervisor.join());
  wait_until([&] { return unwound.load(); }, "the loop's end");
  EXPECT_EQ(logged("device loop died; restarting"), 0u);
}

// ---- Discovery loop ----

struct StartupCase {
  std::string name;
  bool listing_fails;
  std::vector<std::string> attached;
  std::string message;
  std::string count;  // the `count` field, "<absent>" when the line has none
};

class StartupListing : public UsbLoopTest, public ::testing::WithParamInterface<StartupCase> {};

TEST_P(StartupListing, RegistersWhatIsThereThenFollowsTheStream) {
  const StartupCase& c = GetParam();
  source->fail_listing(c.listing_fails);
  source->set_attached(c.attached);
  // Each listed key gets its keyboard before the loop starts, since an open without a script
  // fails. For `39b6:0041:KB-0001` the wire id is `W-39b6:0041:KB-0001` and the serial `KB-0001`.
  for (const std::string& key : c.attached) source->opens(key).push(opened(keyboard("W-" + key, key.substr(10))));
  source->opens("39b6:0041:LATE").push(opened(keyboard("W-LATE", "LATE")));
  // Held until the test ends: dropping the sender would end the stream and send the loop into its
  // pause before a new watch.
  auto stream = source->push_stream();
  auto loop = runtime::spawn(runtime.executor(), run_usb_discovery_loop(parts));

  wait_until([&] { return logged(c.message) == 1; }, c.message);
  auto line = logs.with_message(c.message).at(0);
  EXPECT_EQ(line.target, "scrivanta_plexod::devices");
  EXPECT_EQ(line.field("family"), "Korrin");
  EXPECT_EQ(line.field("count"), c.count);
  if (c.listing_fails) {
    EXPECT_EQ(line.field("error"), "listing failed");
  }
  wait_until([&] { return devices().size() == c.attached.size(); }, "the startup registrations");
  // Each attach logs its registration just after the manager holds the device.
  wait_until([&] { return logged("registered device with manager") == c.attached.size(); }, "the registration lines");
  // Startup attaches run one after another, in the listed order.
  auto registered = logs.with_message("registered device with manager");
  ASSERT_EQ(registered.size(), c.attached.size());
  for (std::size_t i = 0; i < c.attached.size(); ++i) EXPECT_EQ(registered[i].field("device_key"), c.attached[i]);

  send(stream, attached("39b6:0041:LATE"));
  wait_until([&] { return devices().size() == c.attached.size() + 1; }, "the hot-plugged keyboard");
  // The manager can list the device before the claim changes to registered, so the claim needs a
  // wait of its own.
  wait_until([&] { return claim("39b6:0041:LATE") == ClaimState(Registered{"W-LATE"}); }, "the claim registered");
  EXPECT_EQ(claim("39b6:0041:LATE"), ClaimState(Registered{"W-LATE"}));
  EXPECT_EQ(source->list_calls(), 1u);
  loop.abort();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupListing,
    ::testing::Values(
        StartupCase{"NothingAttached", false, {}, "no devices attached at startup", "<absent>"},
        StartupCase{
            "TwoAttached", false, {"39b6:0041:KB-0001", "39b6:0041:KB-0002"}, "devices detected at startup", "2"},
        StartupCase{"ListingFails", true, {}, "list_attached failed; relying on hotplug stream alone", "<absent>"}),
    [](const ::testing::TestParamInfo<StartupCase>& info) { return info.param.name; });

// The five failures are queued ahead of the stream, so watches 1 to 5 fail and the sixth succeeds.
// A pause that grew with repeated failures would be caught, since each round has to end after
// exactly 2000 ms.
TEST_F(UsbLoopTest, AFailingWatchIsRetriedEveryTwoSeconds) {
  for (int i = 0; i < 5; ++i) source->push_watch_failure("no hotplug here");
  auto stream = source->push_stream();
  source->opens(kKey).push(opened(keyboard("W-1", "KB-0001")));
  auto loop = runtime::spawn(runtime.executor(), run_usb_discovery_loop(parts));
  for (std::size_t failures = 1; failures <= 5; ++failures) {
    // Both conditions are needed: the log line tells that this round has failed, the sleeper that
    // its pause has begun. Time advanced before the sleeper exists would not count towards that
    // pause.
    wait_until([&] { return logged("usb watch failed; retrying") == failures && clock.sleepers() == 1; }, "a failure");
    EXPECT_EQ(source->watch_calls(), failures);
    clock.advance(1999ms);
    EXPECT_EQ(clock.sleepers(), 1u) << "retried before 2 s";
    clock.advance(1ms);
  }
  auto failed = logs.with_message("usb watch failed; retrying");
  EXPECT_EQ(failed[0].level, platform::LogLevel::Error);
  EXPECT_EQ(failed[0].field("error"), "no hotplug here");
  // The attach may be sent before the sixth watch has taken its receiver; it then waits in the
  // queue.
  send(stream, attached(kKey));
  wait_until([&] { return devices().size() == 1; }, "normal operation");
  EXPECT_EQ(source->watch_calls(), 6u);
  loop.abort();
}

TEST_F(UsbLoopTest, AnEndedStreamIsReplacedAfterOneSecondWithoutASecondListing) {
  {
    auto first = source->push_stream();  // dropped at once: the stream ends
  }
  auto second = source->push_stream();
  source->opens(kKey).push(opened(keyboard("W-1", "KB-0001")));
  auto loop = runtime::spawn(runtime.executor(), run_usb_discovery_loop(parts));
  wait_until([&] { return source->watch_calls() == 1 && clock.sleepers() == 1; }, "the pause");
  // 999 ms must leave the loop asleep and 1 ms more must wake it: the pause after an ended stream
  // is 1 s, against 2 s after a failed watch.
  clock.advance(999ms);
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(1ms);
  // Awaited only after the clock has moved, as the loop writes this line once the pause is over.
  // LoopsEndingWithTheRuntimeLogNothing builds on that order.
  wait_until([&] { return logged("USB hotplug stream ended; re-establishing watch after backoff") == 1; }, "the end");
  EXPECT_EQ(logs.with_message("USB hotplug stream ended; re-establishing watch after backoff")[0].level,
            platform::LogLevel::Warn);
  wait_until([&] { return source->watch_calls() == 2; }, "the new watch");
  send(second, attached(kKey));
  wait_until([&] { return devices().size() == 1; }, "the keyboard");
  // Replacing the stream does not repeat the listing, while a loop restarted by the supervisor
  // does list again.
  EXPECT_EQ(source->list_calls(), 1u);
  loop.abort();
}

// The runtime's end stops the source's watcher first and then aborts the loops: nothing is
// logged then, since the log writer may already have stopped.
TEST_F(UsbLoopTest, LoopsEndingWithTheRuntimeLogNothing) {
  std::optional<runtime::Sender<UsbHotplugEvent>> stream = source->push_stream();
  auto supervisor = runtime::spawn(runtime.executor(),
                                   supervise_device_loop(runtime.executor(), clock, std::string(source->log_target()),
                                                         [p = parts] { return run_usb_discovery_loop(p); }));
  wait_until([&] { return source->watch_calls() == 1; }, "the watch");
  const std::size_t before = logs.events().size();
  stream.reset();  // the watcher went first
  // The shutdown has to fall inside the pause: the line about the ended stream is due only after
  // it, so it must not appear any more. The supervisor must add no line about its loop either.
  wait_until([&] { return clock.sleepers() == 1; }, "the pause");
  runtime.shutdown();
  EXPECT_EQ(logs.events().size(), before);
}

TEST_F(UsbLoopTest, DetachHandlingByClaim) {
  // Subscribed before the loop starts, so the keyboard's attach and detach are both waiting here
  // when the events are drained at the end.
  auto events = manager->subscribe();
  auto stream = source->push_stream();
  source->opens(kKey).push(opened(keyboard("W-1", "KB-0001")));
  auto loop = runtime::spawn(runtime.executor(), run_usb_discovery_loop(parts));
  wait_until([&] { return logged("no devices attached at startup") == 1; }, "the start");

  // A key never seen: logged, the manager is not asked.
  send(stream, detached("39b6:0041:NEVER"));
  wait_until([&] { return logged("detach for unknown device_key; ignoring") == 1; }, "the unknown detach");
  EXPECT_EQ(logs.with_message("detach for unknown device_key; ignoring")[0].field("device_key"), "39b6:0041:NEVER");

  send(stream, attached(kKey));
  wait_until([&] { return devices().size() == 1; }, "the keyboard");
  send(stream, detached(kKey));
  wait_until([&] { return logged("detached USB session") == 1; }, "the detach");
  auto line = logs.with_message("detached USB session")[0];
  EXPECT_EQ(line.field("device_key"), kKey);
  EXPECT_EQ(line.field("wire_id"), "W-1");
  EXPECT_THAT(devices(), IsEmpty());
  // The claim must go along with the device; a leftover one would make the next attach of this key
  // be skipped as already claimed.
  EXPECT_THAT(claims(), IsEmpty());
  // Events are told apart by their variant index, 0 for an attach and 1 for a detach. Each must
  // appear exactly once and in that order.
  std::vector<std::size_t> kinds;
  while (auto event = events.try_receive()) kinds.push_back(event->index());
  EXPECT_THAT(kinds, ElementsAre(0u, 1u)) << "one attach, one detach";
  loop.abort();
}

// Events that name nothing the loop knows, or keys of any bytes: logged and skipped, never a
// crash or a second registration.
TEST_F(UsbLoopTest, StrayAndRepeatedEventsRegisterNothingTwice) {
  auto events = manager->subscribe();
  auto stream = source->push_stream();
  source->opens(kKey).push(opened(keyboard("W-1", "KB-0001")));
  auto loop = runtime::spawn(runtime.executor(), run_usb_discovery_loop(parts));
  // The explicit length carries the key past its embedded zero byte; built from the literal alone,
  // the string would end after the byte 0xff.
  const std::string odd(std::string("39b6:0041:\xff\x00\n/../\"", 17));
  send(stream, detached("39b6:0041:GONE"));
  send(stream, attached(odd));
  send(stream, attached(""));
  send(stream, attached(kKey));
  send(stream, attached(kKey));
  send(stream, detached(odd));
  send(stream, detached(kKey));
  send(stream, detached(kKey));
  // The first unknown detach names a key never attached, the second is the repeated detach of
  // kKey, which is sent last. The loop takes events in order, so a count of 2 means that the
  // earlier ones were handled and the checks below need no waits.
  wait_until([&] { return logged("detach for unknown device_key; ignoring") == 2; }, "the stray detaches");
  EXPECT_EQ(logged("registered device with manager"), 1u);
  EXPECT_EQ(logged("register skipped: key already claimed/registered"), 1u);
  EXPECT_EQ(logged("detached USB session"), 1u);
  EXPECT_GE(logged("failed to open USB device; will retry"), 2u);
  EXPECT_EQ(logs.with_message("detach during in-flight open; claim released").size(), 1u) << "the odd key's retry";
  EXPECT_THAT(devices(), IsEmpty());
  std::vector<std::size_t> kinds;
  while (auto event = events.try_receive()) kinds.push_back(event->index());
  EXPECT_THAT(kinds, ElementsAre(0u, 1u));
  loop.abort();
}

TEST_F(UsbLoopTest, ALoopThatDiesIsRestartedAndSkipsWhatItRegistered) {
  source->set_attached({kKey});
  source->opens(kKey).push(opened(keyboard("W-1", "KB-0001")));
  // The first watch throws and the second gets the stream pushed next. The listing comes before
  // the watch, so the keyboard is already registered when the loop dies.
  source->push_watch_throw();
  auto stream = source->push_stream();
  auto supervisor = runtime::spawn(runtime.executor(),
                                   supervise_device_loop(runtime.executor(), clock, std::string(source->log_target()),
                                                         [p = parts] { return run_usb_discovery_loop(p); }));
  wait_until([&] { return logged("device loop died; restarting") == 1; }, "the death");
  auto died = logs.with_message("device loop died; restarting")[0];
  EXPECT_EQ(died.field("task"), "scrivanta-plexod.devices");
  EXPECT_THAT(died.field("error"), ::testing::HasSubstr("watch blew up"));
  EXPECT_EQ(devices().size(), 1u);
  // Everything but the transport watch sleeps on the clock now: the supervisor's pause.
  wait_until([&] { return clock.sleepers() == 2; }, "the pause");
  // Ends the supervisor's pause. The new run lists kKey again, finds it claimed in the state that
  // outlived the first run, and must skip it instead of opening it a second time.
  clock.advance(2s);
  wait_until([&] { return source->list_calls() == 2; }, "the second listing");
  wait_until([&] { return logged("register skipped: key already claimed/registered") == 1; }, "the skip");
  EXPECT_EQ(logged("registered device with manager"), 1u);
  EXPECT_EQ(devices().size(), 1u);
  supervisor.abort();
}

TEST_F(UsbLoopTest, BothTasksOfASourceRunSupervisedUnderTheirNames) {
  // Both tasks ask for the listing, so this one switch makes both of them die.
  source->throw_on_listing(true);
  auto handles = spawn_usb_source_loops(parts);
  ASSERT_EQ(handles.size(), 2u);
  wait_until([&] { return logged("device loop died; restarting") == 1; }, "the discovery loop's death");
  // The reconcile task's first pass comes 5 s after its start.
  wait_until([&] { return clock.sleepers() == 2; }, "the pauses");
  // The clock reaches 2 s, when only the discovery loop is due. It dies again and sleeps until 4
  // s, while the reconcile task still sleeps until 5 s.
  clock.advance(2s);
  wait_until([&] { return logged("device loop died; restarting") == 2; }, "the second death");
  wait_until([&] { return clock.sleepers() == 2; }, "the pauses");
  // The clock reaches 5 s: the discovery loop, due at 4 s, dies a third time and the reconcile
  // task dies in its first pass, which makes 4 deaths in all.
  clock.advance(3s);
  wait_until([&] { return logged("device loop died; restarting") == 4; }, "both deaths");
  // A set, since the last two deaths may be logged in either order and the discovery loop appears
  // three times. It also sorts the names for ElementsAre.
  std::set<std::string> tasks;
  for (const auto& line : logs.with_message("device loop died; restarting")) tasks.insert(line.field("task"));
  EXPECT_THAT(tasks, ElementsAre("scrivanta-plexod.devices", "scrivanta-plexod.devices-reconcile"));
  for (auto& handle : handles) handle.abort();
}

}  // namespace
}  // namespace scrivanta::plexod::devices::test
