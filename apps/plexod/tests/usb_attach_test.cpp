// Opening and registering USB devices: the attach attempt, the retry window, the transport watch
// and its re-open, the reconcile task with its stale-claim sweep, and refused opens reaching the
// USB-access document. Scripted source, fake sessions, the real device manager, manual clock.

#include "scrivanta/plexod/devices/usb_attach.hpp"

#include <gmock/gmock.h>

#include <future>

#include "scrivanta/plexod/devices/usb_loop.hpp"
#include "usb_scripted_source.hpp"

namespace scrivanta::plexod::devices::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kKey = "39b6:0041:KB-0001";

dd::OperationError refused_open() { return dd::opening_error(true, "open USB after 5 attempts: LIBUSB_ERROR_ACCESS"); }
dd::OperationError failed_open() { return dd::message_error("open USB after 5 attempts: LIBUSB_ERROR_IO"); }

TEST_F(UsbLoopTest, APluggedInKeyboardIsOpenedGreetedAndRegisteredOnce) {
  auto session = keyboard("W-1", "KB-0001");
  source->opens(kKey).push(opened(session));
  run(attach_usb_device(parts, kKey, AttachRetry::Yes));
  ASSERT_EQ(devices().size(), 1u);
  EXPECT_EQ(devices()[0].device_id, "korrin:KB-0001");
  EXPECT_EQ(session->hello_requests().size(), 1u);
  EXPECT_EQ(claim(kKey), ClaimState(Registered{"W-1"}));
  auto line = logs.with_message("registered device with manager").at(0);
  EXPECT_EQ(line.level, platform::LogLevel::Info);
  EXPECT_EQ(line.target, "scrivanta_plexod::devices");
  EXPECT_EQ(line.field("family"), "Korrin");
  EXPECT_EQ(line.field("device_key"), kKey);
  EXPECT_EQ(line.field("device_id"), "korrin:KB-0001");
  EXPECT_EQ(line.field("serial"), "KB-0001");
  // The transport watch checks the session every 250 ms and leaves a live one alone.
  for (int i = 0; i < 4; ++i) advance_when_asleep(1, 250ms);
  wait_until([&] { return clock.sleepers() == 1; }, "the watch");
  EXPECT_EQ(devices().size(), 1u);
  EXPECT_EQ(logged("registered device with manager"), 1u);
}

// A greeting that never comes back holds the registration up by 3 s, never longer, and never
// stops it.
TEST_F(UsbLoopTest, AnUnansweredGreetingDelaysRegistrationByThreeSeconds) {
  auto session = keyboard("W-1", "KB-0001");
  session->host_hello_script.set_default(steps::hang<dd::HelloAnswer>());
  source->opens(kKey).push(opened(session));
  auto attach = runtime::spawn(runtime.executor(), attach_usb_device(parts, kKey, AttachRetry::No));
  wait_until([&] { return clock.sleepers() == 1; }, "the greeting");
  clock.advance(2999ms);
  EXPECT_THAT(devices(), IsEmpty());
  clock.advance(1ms);
  wait_until([&] { return devices().size() == 1; }, "the registration");
  EXPECT_EQ(logged("first host_hello unanswered; registering without it"), 1u);
  // The attach marks its claim registered just after the manager holds the device.
  wait_until([&] { return claim(kKey) == ClaimState(Registered{"W-1"}); }, "the claim registered");
  EXPECT_EQ(claim(kKey), ClaimState(Registered{"W-1"}));
}

TEST_F(UsbLoopTest, AnUnplugDuringTheOpenLeavesNothingRegistered) {
  auto events = manager->subscribe();
  runtime::Event gate;
  source->opens(kKey).push(steps::gated(gate, opened(keyboard("W-1", "KB-0001"))));
  // An open in flight outside the discovery loop (a reconcile pass), and the loop's detach.
  auto attach = runtime::spawn(runtime.executor(), attach_usb_device(parts, kKey, AttachRetry::No));
  wait_until([&] { return source->open_calls(kKey) == 1; }, "the open");
  run(handle_usb_detach(parts, kKey));
  EXPECT_EQ(logged("detach during in-flight open; claim released"), 1u);
  gate.set();
  (void)run(attach.join());
  EXPECT_EQ(logged("device detached while its open was in flight; discarded session"), 1u);
  EXPECT_THAT(devices(), IsEmpty());
  EXPECT_THAT(claims(), IsEmpty());
  std::vector<std::size_t> kinds;
  while (auto event = events.try_receive()) kinds.push_back(event->index());
  EXPECT_THAT(kinds, ElementsAre(0u, 1u)) << "registered, then detached again";
  EXPECT_EQ(clock.sleepers(), 0u) << "no watch or retry was left behind";
}

// Waits for the re-open's pause and checks it is exactly `pause` long.
#define EXPECT_PAUSE(pause, calls_after)                                                      \
  do {                                                                                        \
    wait_until([&] { return clock.sleepers() == 1; }, "the pause");                           \
    clock.advance((pause)-1ms);                                                               \
    EXPECT_EQ(clock.sleepers(), 1u) << "woke early";                                          \
    clock.advance(1ms);                                                                       \
    wait_until([&] { return source->open_calls(kKey) == (calls_after); }, "the re-open try"); \
  } while (false)

TEST_F(UsbLoopTest, ADeadTransportIsTornDownAndReopenedWithGrowingPauses) {
  source->set_attached({kKey});
  auto first = keyboard("W-1", "KB-0001");
  source->opens(kKey).push(opened(first));
  run(attach_usb_device(parts, kKey, AttachRetry::Yes));
  ASSERT_EQ(devices().size(), 1u);

  first->set_alive(false);
  advance_when_asleep(1, 250ms);
  wait_until([&] { return logged("USB transport died without a detach; session torn down, re-opening") == 1; },
             "the tear-down");
  EXPECT_EQ(logs.with_message("USB transport died without a detach; session torn down, re-opening")[0].field("wire_id"),
            "W-1");
  wait_until([&] { return devices().empty(); }, "the detach");
  ASSERT_TRUE(claim(kKey) && std::holds_alternative<Opening>(*claim(kKey)));

  for (int i = 0; i < 5; ++i) source->opens(kKey).push(steps::error<dd::SessionHandle>(failed_open()));
  source->opens(kKey).push(opened(keyboard("W-2", "KB-0001")));
  EXPECT_PAUSE(250ms, 2u);
  EXPECT_PAUSE(500ms, 3u);
  EXPECT_PAUSE(1s, 4u);
  EXPECT_PAUSE(2s, 5u);
  EXPECT_PAUSE(4s, 6u);
  EXPECT_PAUSE(5s, 7u);
  wait_until([&] { return logged("re-opened after the transport died") == 1; }, "the re-open");
  EXPECT_EQ(logs.with_message("re-opened after the transport died")[0].field("wire_id"), "W-2");
  EXPECT_EQ(logged("registered device with manager"), 2u);
  EXPECT_EQ(claim(kKey), ClaimState(Registered{"W-2"}));
  ASSERT_EQ(devices().size(), 1u);
  EXPECT_EQ(devices()[0].device_id, "korrin:KB-0001");
}

struct BackoffCase {
  std::string name;
  runtime::Clock::duration watched;  // how long the re-opened session lived
  runtime::Clock::duration first_pause;
};

class ReopenBackoff : public UsbLoopTest, public ::testing::WithParamInterface<BackoffCase> {};

TEST_P(ReopenBackoff, StartsAgainOnlyAfterThirtySecondsOfLife) {
  source->set_attached({kKey});
  auto first = keyboard("W-1", "KB-0001");
  auto second = keyboard("W-2", "KB-0001");
  source->opens(kKey).push(opened(first));
  source->opens(kKey).push(steps::error<dd::SessionHandle>(failed_open()));
  source->opens(kKey).push(opened(second));
  source->opens(kKey).push(opened(keyboard("W-3", "KB-0001")));
  run(attach_usb_device(parts, kKey, AttachRetry::Yes));
  first->set_alive(false);
  advance_when_asleep(1, 250ms);
  EXPECT_PAUSE(250ms, 2u);  // fails
  EXPECT_PAUSE(500ms, 3u);  // re-opened; the next pause would be 1 s
  wait_until([&] { return claim(kKey) == ClaimState(Registered{"W-2"}); }, "the re-open");
  // Live for a while: the watch checks every 250 ms.
  for (auto lived = runtime::Clock::duration::zero(); lived < GetParam().watched; lived += 250ms) {
    advance_when_asleep(1, 250ms);
  }
  // The death is seen at the next check, not at the one the last advance woke.
  wait_until([&] { return clock.sleepers() == 1; }, "the watch's next check");
  second->set_alive(false);
  advance_when_asleep(1, 250ms);
  wait_until([&] { return logged("USB transport died without a detach; session torn down, re-opening") == 2; },
             "the second death");
  EXPECT_PAUSE(GetParam().first_pause, 4u);
}

INSTANTIATE_TEST_SUITE_P(Lives, ReopenBackoff,
                         ::testing::Values(BackoffCase{"Short", 1s, 1s}, BackoffCase{"ThirtySeconds", 30s, 250ms}),
                         [](const ::testing::TestParamInfo<BackoffCase>& info) { return info.param.name; });

TEST_F(UsbLoopTest, ADeviceThatLeftTheBusIsNotReopened) {
  source->set_attached({kKey});
  auto first = keyboard("W-1", "KB-0001");
  source->opens(kKey).push(opened(first));
  tracker->note_usb_access_denied(kKey, state->target(), clock.now());
  run(attach_usb_device(parts, kKey, AttachRetry::Yes));
  source->remove_attached(kKey);  // unplugged, and the detach event never came
  first->set_alive(false);
  advance_when_asleep(1, 250ms);
  advance_when_asleep(1, 250ms);
  wait_until([&] { return logged("device left the bus; re-open abandoned") == 1; }, "the abandon");
  EXPECT_THAT(claims(), IsEmpty());
  EXPECT_THAT(devices(), IsEmpty());
  EXPECT_EQ(source->open_calls(kKey), 1u);
  wait_until([&] { return clock.sleepers() == 0; }, "the watch's end");
}

TEST_F(UsbLoopTest, AListingThatFailsDuringTheReopenCountsAsPresent) {
  source->set_attached({kKey});
  auto first = keyboard("W-1", "KB-0001");
  source->opens(kKey).push(opened(first));
  source->opens(kKey).push(opened(keyboard("W-2", "KB-0001")));
  run(attach_usb_device(parts, kKey, AttachRetry::Yes));
  source->fail_listing(true);
  first->set_alive(false);
  advance_when_asleep(1, 250ms);
  EXPECT_PAUSE(250ms, 2u);
  wait_until([&] { return claim(kKey) == ClaimState(Registered{"W-2"}); }, "the re-open");
}

TEST_F(UsbLoopTest, TheReconcileTaskSweepsAClaimLeftByADeadOpener) {
  source->set_attached({kKey});
  source->opens(kKey).push(opened(keyboard("W-1", "KB-0001")));
  ASSERT_TRUE(run(state->try_claim(kKey)));  // an opener that died with its task
  auto reconcile = runtime::spawn(runtime.executor(), run_usb_reconcile(parts));
  // Passes at 5 s ... 30 s find the claim 30 s old at most: it stands.
  for (std::size_t pass = 1; pass <= 6; ++pass) {
    advance_when_asleep(1, 5s);
    wait_until([&] { return source->list_calls() == pass && clock.sleepers() == 1; }, "a pass");
  }
  EXPECT_EQ(logged("usb reconcile: sweeping stale open claim (opener died mid-flight)"), 0u);
  EXPECT_EQ(source->open_calls(kKey), 0u);
  advance_when_asleep(1, 5s);
  wait_until([&] { return devices().size() == 1; }, "the sweep's open");
  // The open marks its claim registered just after the manager holds the device.
  wait_until([&] { return claim(kKey) == ClaimState(Registered{"W-1"}); }, "the claim registered");
  EXPECT_EQ(logged("usb reconcile: sweeping stale open claim (opener died mid-flight)"), 1u);
  EXPECT_EQ(logged("usb reconcile: attached but unregistered; opening"), 1u);
  EXPECT_EQ(claim(kKey), ClaimState(Registered{"W-1"}));
  reconcile.abort();
}

TEST_F(UsbLoopTest, TheReconcileTaskOpensWhatTheStreamMissedAndPrunesTheTracker) {
  const std::string gone = "39b6:0041:GONE";
  tracker->note_usb_access_denied(gone, state->target(), clock.now());
  tracker->note_usb_access_denied("39b6:0013:DR", "scrivanta-plexod.devices-drafting", clock.now());
  source->set_attached({kKey});
  source->opens(kKey).push(steps::error<dd::SessionHandle>(failed_open()));
  source->opens(kKey).push(opened(keyboard("W-1", "KB-0001")));
  source->fail_listing(true);
  auto reconcile = runtime::spawn(runtime.executor(), run_usb_reconcile(parts));
  advance_when_asleep(1, 5s);
  wait_until([&] { return logged("usb reconcile: list_attached failed; will retry next tick") == 1; }, "a failure");
  source->fail_listing(false);
  advance_when_asleep(1, 5s);
  // One try per pass, no retry task: the claim is released after the failure.
  wait_until([&] { return source->open_calls(kKey) == 1 && clock.sleepers() == 1; }, "the first try");
  EXPECT_THAT(claims(), IsEmpty());
  EXPECT_EQ(tracker->refused_devices().size(), 1u) << "the other source's entry stays";
  advance_when_asleep(1, 5s);
  wait_until([&] { return devices().size() == 1; }, "the second pass");
  // A registered device missing from the listing is left to detaches and the transport watch.
  source->set_attached({});
  advance_when_asleep(2, 5s);
  wait_until([&] { return source->list_calls() == 4; }, "the fourth pass");
  EXPECT_EQ(claim(kKey), ClaimState(Registered{"W-1"}));
  reconcile.abort();
}

// The refusal enters `refused` at the first refused try that comes 3 s or more after the first
// one, and leaves it as soon as the device is unplugged.
TEST_F(UsbLoopTest, ARefusedKeyboardIsPublishedAfterThreeSecondsAndDroppedWhenUnplugged) {
  source->opens(kKey).set_default(steps::error<dd::SessionHandle>(refused_open()));
  auto stream = source->push_stream();
  auto loop = runtime::spawn(runtime.executor(), run_usb_discovery_loop(parts));
  send(stream, attached(kKey));
  wait_until([&] { return source->open_calls(kKey) == 1; }, "the first open");
  for (std::size_t tries = 2; tries <= 13; ++tries) {
    EXPECT_THAT(refused(), IsEmpty()) << "published after " << (tries - 2) * 250 << " ms";
    advance_when_asleep(1, 250ms);
    wait_until([&] { return source->open_calls(kKey) == tries; }, "a retry");
  }
  wait_until([&] { return refused() == std::vector{dd::DeviceFamily::korrin}; }, "the refusal");
  EXPECT_EQ(logged("failed to open USB device; will retry"), 13u);
  auto warned = logs.with_message("failed to open USB device; will retry")[0];
  EXPECT_EQ(warned.field("error"), refused_open().display());
  // The retry window is over: the claim is released and nothing sleeps.
  wait_until([&] { return claims().empty() && clock.sleepers() == 0; }, "the window's end");
  EXPECT_THAT(devices(), IsEmpty());
  send(stream, detached(kKey));
  wait_until([&] { return refused().empty(); }, "the unplug");
  EXPECT_TRUE(tracker->refused_devices().empty());
  loop.abort();
}

TEST_F(UsbLoopTest, AnotherMakersRefusedDeviceIsNotPublished) {
  const std::string foreign = "046d:c52b:MOUSE";
  source->opens(foreign).set_default(steps::error<dd::SessionHandle>(refused_open()));
  run(attach_usb_device(parts, foreign, AttachRetry::No));
  clock.advance(10s);
  run(attach_usb_device(parts, foreign, AttachRetry::No));
  EXPECT_TRUE(tracker->refused_devices().empty());
  EXPECT_EQ(usb_access_doc->snapshot()->version, 1u);
}

// A second Attached while a retry task holds the claim: skipped, and a retry without a token
// that ends once the first one has registered the device.
TEST_F(UsbLoopTest, ASecondAttachWhileARetryHoldsTheClaimRegistersOnce) {
  source->opens(kKey).push(steps::error<dd::SessionHandle>(failed_open()));
  source->opens(kKey).push(opened(keyboard("W-1", "KB-0001")));
  run(attach_usb_device(parts, kKey, AttachRetry::Yes));
  run(attach_usb_device(parts, kKey, AttachRetry::Yes));
  EXPECT_EQ(logged("register skipped: key already claimed/registered"), 1u);
  advance_when_asleep(2, 250ms);
  wait_until([&] { return devices().size() == 1; }, "the registration");
  for (int i = 0; i < 3; ++i) advance_when_asleep(1, 250ms);
  wait_until([&] { return clock.sleepers() == 1; }, "only the transport watch");
  EXPECT_EQ(source->open_calls(kKey), 2u);
  EXPECT_EQ(logged("registered device with manager"), 1u);
  EXPECT_EQ(claim(kKey), ClaimState(Registered{"W-1"}));
}

TEST_F(UsbLoopTest, AFailedOpenWithoutRetryReleasesTheClaimAtOnce) {
  source->opens(kKey).push(steps::error<dd::SessionHandle>(failed_open()));
  run(attach_usb_device(parts, kKey, AttachRetry::No));
  EXPECT_THAT(claims(), IsEmpty());
  EXPECT_EQ(clock.sleepers(), 0u);
  EXPECT_THAT(devices(), IsEmpty());
}

TEST_F(UsbLoopTest, ARetryWindowThatRunsOutReleasesTheClaimAndRegistersNothing) {
  source->opens(kKey).set_default(steps::error<dd::SessionHandle>(failed_open()));
  run(attach_usb_device(parts, kKey, AttachRetry::Yes));
  for (std::size_t tries = 2; tries <= 13; ++tries) {
    advance_when_asleep(1, 250ms);
    wait_until([&] { return source->open_calls(kKey) == tries; }, "a retry");
  }
  wait_until([&] { return claims().empty() && clock.sleepers() == 0; }, "the window's end");
  EXPECT_THAT(devices(), IsEmpty());
  EXPECT_THAT(refused(), IsEmpty()) << "a plain failure is no refusal";
}

// An attach aborted between its registration and the settling of its claim takes the
// registration back, so the manager never keeps a session nothing answers for.
TEST_F(UsbLoopTest, AnAttachAbortedAfterRegistrationUndoesIt) {
  auto session = keyboard("W-1", "KB-0001");
  runtime::Event greeted;
  runtime::Event go_on;
  session->host_hello_script.push(steps::signalling(greeted, steps::gated(go_on, steps::value(dd::HelloAnswer{}))));
  source->opens(kKey).push(opened(session));
  auto attach = runtime::spawn(runtime.executor(), attach_usb_device(parts, kKey, AttachRetry::No));
  wait_until([&] { return greeted.is_set(); }, "the greeting");
  // Holds the claims lock (blocking one worker) so the attach waits for it after registering.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> holding{false};
  auto holder = runtime::spawn(runtime.executor(), state->with_claims([&holding, released](UsbLoopState::Claims&) {
    holding = true;
    released.wait();
  }));
  wait_until([&] { return holding.load(); }, "the lock holder");
  go_on.set();
  wait_until([&] { return devices().size() == 1; }, "the registration");
  // Registered, and waiting for the claims: an attach still short of that wait (its step out of
  // budget, say) would find the lock free after the release and settle before the abort lands.
  wait_until([&] { return state->claims_waiters() == 1; }, "the attach waiting for the claims");
  attach.abort();
  release.set_value();
  (void)run(attach.join());
  (void)run(holder.join());
  wait_until([&] { return devices().empty(); }, "the registration taken back");
  EXPECT_EQ(logged("registered device with manager"), 0u);
}

}  // namespace
}  // namespace scrivanta::plexod::devices::test
