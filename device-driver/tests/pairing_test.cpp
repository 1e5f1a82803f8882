/*
 * Drives the manager's pairing ceremonies, its exclusive claims and its timed pairing windows on a
 * manual clock. A pending `pair_begin` arms a background task that sleeps a second, polls the
 * device and repeats until the ceremony concludes, is cancelled, is replaced or runs out of time.
 * That task runs on the runtime's threads, so the tests advance the clock once it is asleep and
 * then wait for an event or a poll count before they check anything. Bond state comes from two
 * sources, the armed ceremony and the session itself, and several tests check which of them shows.
 */
#include "scrivanta/device_driver/device_manager.hpp"

#include "manager_fixture.hpp"

#include <gtest/gtest.h>

namespace scrivanta::device_driver::test {
namespace {

using namespace std::chrono_literals;
using Answer = OpResult<std::optional<PairingStatus>>;

class PairingTest : public ManagerTest {
 protected:
  // Registers the device as `wendal:P1`. Tests that count events subscribe after this call, so the
  // event for the attachment is not among them.
  std::shared_ptr<FakeSession> drafting() {
    auto device = FakeSession::create(FakeSessionConfig::drafting(DeviceFamily::wendal, "W-1", "P1"));
    device->snapshot_script.set_default(steps::value(info_with_serial("P1")));
    run(manager->register_session(device));
    return device;
  }
  // Reads the state the manager has stored, not the session's own. It takes the first listed
  // device, so it is meant for tests with a single registered device; with none, `at(0)` throws.
  PairingState pairing() { return run(manager->list_devices()).at(0).pairing; }

  // Waits for an Updated event that shows the pairing state.
  static asio::awaitable<void> wait_for_pairing(runtime::BroadcastReceiver<DeviceEvent>& events, PairingState state) {
    for (;;) {
      auto event = co_await events.receive();
      // The index is tested first because `snapshot_of` treats whatever is not an attached event
      // as an updated one, and `std::get` would throw on a detached event.
      if (event && event->index() == 2 && snapshot_of(*event).pairing == state) co_return;
    }
  }
};

TEST_F(PairingTest, PendingCeremonyIsPolledEverySecondUntilConfirmed) {
  auto device = drafting();
  auto events = manager->subscribe();
  device->pair_begin_script.push(steps::value(PairingStatus::Pending));
  device->pair_poll_script.push(steps::value(PairingStatus::Pending));
  device->pair_poll_script.push(steps::error<PairingStatus>(device_error("busy link")));
  device->pair_poll_script.push(steps::value(PairingStatus::Confirmed));
  // The three pushed steps serve the ceremony's polls; this default is left for the poll the test
  // makes by hand once the ceremony has ended.
  device->pair_poll_script.set_default(steps::value(PairingStatus::Idle));

  EXPECT_EQ(run(manager->pair_begin("wendal:P1")), Answer(PairingStatus::Pending));
  EXPECT_EQ(pairing(), PairingState::Pairing);
  // `drain` does not wait, so the event for the Pairing state must already have been sent when
  // `pair_begin` returned.
  auto sent = drain(events);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(snapshot_of(sent[0]).pairing, PairingState::Pairing);

  run([&]() -> asio::awaitable<void> {
    // The polls fall at 1 s (Pending), 2 s (an error, logged and tried again) and 3 s (Confirmed).
    // Advancing before the task sleeps would let it count its second from the later time and miss
    // the step.
    co_await advance_when_asleep(1, 1s);
    co_await advance_when_asleep(1, 1s);
    // Has to come before the third advance: the confirming poll makes the manager take over the
    // session's bond state, which must be Paired by then.
    device->set_bond_status(PairingState::Paired);  // the confirming poll stores the bond
    co_await advance_when_asleep(1, 1s);
    co_await wait_for_pairing(events, PairingState::Paired);
  }());
  EXPECT_EQ(device->pair_poll_script.calls(), 3u);
  EXPECT_EQ(logs.count("pair poll errored; ceremony task retries"), 1u);
  // The fourth poll answers Idle, and the stored state still stays Paired.
  EXPECT_EQ(run(manager->pair_poll("wendal:P1")), Answer(PairingStatus::Idle));
  EXPECT_EQ(pairing(), PairingState::Paired);
}

TEST_F(PairingTest, CeremonyIsDisarmedSeventyFiveSecondsAfterArming) {
  auto device = drafting();
  auto events = manager->subscribe();
  device->pair_begin_script.push(steps::value(PairingStatus::Pending));
  device->pair_poll_script.set_default(steps::value(PairingStatus::Pending));
  run(manager->pair_begin("wendal:P1"));
  run([&]() -> asio::awaitable<void> {
    // Waking at seconds 1 to 74 polls each time. At second 75 the deadline is met and the task
    // disarms instead of polling, hence 74 polls after 75 steps.
    for (int second = 1; second <= 75; ++second) co_await advance_when_asleep(1, 1s);
    // The disarming happens on another thread; its event marks the point from which the poll count
    // and the log no longer change.
    co_await wait_for_pairing(events, PairingState::NotPaired);
  }());
  EXPECT_EQ(device->pair_poll_script.calls(), 74u);
  auto warned = logs.with_message("pairing ceremony passed the daemon deadline; disarming");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("device_id"), "wendal:P1");
  // Later polls still reach the device but disarm nothing.
  EXPECT_EQ(run(manager->pair_poll("wendal:P1")), Answer(PairingStatus::Pending));
  EXPECT_EQ(device->pair_poll_script.calls(), 75u);
  // The device still says Pending, but with no ceremony armed that answer does not put the stored
  // state back to Pairing.
  EXPECT_EQ(pairing(), PairingState::NotPaired);
}

TEST_F(PairingTest, ASecondBeginReplacesTheFirstCeremony) {
  auto device = drafting();
  // Defaults instead of single steps, since both the second begin and an open number of polls need
  // an answer.
  device->pair_begin_script.set_default(steps::value(PairingStatus::Pending));
  device->pair_poll_script.set_default(steps::value(PairingStatus::Pending));
  run(manager->pair_begin("wendal:P1"));
  run(manager->pair_begin("wendal:P1"));
  run([&]() -> asio::awaitable<void> {
    // The replaced ceremony may still be asleep for a moment; woken, it ends without polling.
    // Advance until the second one has polled: the woken sleeper was either the replaced one
    // (then the second one shows as the only sleeper) or the second one (then it polls).
    for (;;) {
      co_await advance_when_asleep(1, 1s);
      co_await until([&] { return device->pair_poll_script.calls() == 1 || clock.sleepers() == 1; });
      if (device->pair_poll_script.calls() == 1) break;
    }
    // One ceremony is left, so one more second takes the count from 1 to 2. Waiting for the
    // sleeper afterwards makes sure the task has finished that poll and gone back to sleep before
    // the final checks.
    co_await advance_when_asleep(1, 1s);
    co_await until([&] { return device->pair_poll_script.calls() == 2; });
    co_await until([&] { return clock.sleepers() == 1; });  // the second one polls on, alone
  }());
  EXPECT_EQ(device->pair_poll_script.calls(), 2u) << "the replaced ceremony never polled";
  EXPECT_EQ(pairing(), PairingState::Pairing);
  // Cancelling disarms whatever is armed and asks the device.
  device->pair_cancel_script.push(steps::value(PairingStatus::Idle));
  EXPECT_EQ(run(manager->pair_cancel("wendal:P1")), Answer(PairingStatus::Idle));
  EXPECT_EQ(pairing(), PairingState::NotPaired);
  device->pair_cancel_script.push(steps::value(PairingStatus::Idle));
  EXPECT_EQ(run(manager->pair_cancel("wendal:P1")), Answer(PairingStatus::Idle)) << "nothing armed: still asks";
  EXPECT_EQ(device->pair_cancel_script.calls(), 2u);
}

TEST_F(PairingTest, ConcludedBeginArmsNothingAndKeyboardsHaveNoCeremony) {
  auto device = drafting();
  device->pair_begin_script.push(steps::value(PairingStatus::Refused));
  EXPECT_EQ(run(manager->pair_begin("wendal:P1")), Answer(PairingStatus::Refused));
  // Refused already concludes the ceremony, so no polling task may be left asleep on the clock. A
  // Pending answer would show one sleeper here.
  EXPECT_EQ(clock.sleepers(), 0u);
  device->pair_begin_script.push(steps::error<PairingStatus>(device_error("link lost")));
  EXPECT_EQ(run(manager->pair_begin("wendal:P1")).error().display(), "link lost");

  auto kb = FakeSession::create(FakeSessionConfig::keyboard("KB-1", "S1"));
  run(manager->register_session(kb));
  // A keyboard is registered but has no drafting-class surface, which is an error; the unknown ids
  // further down give an empty answer instead.
  EXPECT_EQ(run(manager->pair_begin("korrin:S1")).error().display(), "this device has no drafting-class surface");
  EXPECT_EQ(run(manager->pair_poll("korrin:S1")).error().display(), "this device has no drafting-class surface");
  EXPECT_EQ(run(manager->pair_begin("wendal:none")), Answer(std::nullopt));
  EXPECT_EQ(run(manager->pair_poll("wendal:none")), Answer(std::nullopt));
  EXPECT_EQ(run(manager->pair_cancel("wendal:none")), Answer(std::nullopt));
}

TEST_F(PairingTest, BondStateReadsPairingWhileArmedAndTheSessionsOwnOtherwise) {
  auto device = drafting();
  device->pair_begin_script.push(steps::value(PairingStatus::Pending));
  run(manager->pair_begin("wendal:P1"));
  // A refresh stores the session's own state; the next bond refresh shows the ceremony again.
  EXPECT_EQ(run(manager->refresh_snapshot("wendal:P1"))->pairing, PairingState::NotPaired);
  // The clock never moves in this test, so the ceremony stays armed without polling and the state
  // changes come from the calls alone: NotPaired by the snapshot, Pairing by this refresh,
  // NotPaired after the cancel.
  run(manager->refresh_bond_status("wendal:P1"));
  EXPECT_EQ(pairing(), PairingState::Pairing);
  device->pair_cancel_script.push(steps::value(PairingStatus::Idle));
  run(manager->pair_cancel("wendal:P1"));
  EXPECT_EQ(pairing(), PairingState::NotPaired);
  run(manager->refresh_bond_status("wendal:none"));  // nothing to do
}

TEST_F(PairingTest, AClaimIsFreeAgainTheMomentItIsDropped) {
  // Claims are taken without waiting on the runtime and go by the id alone: no device is
  // registered in this test.
  auto first = manager->try_claim_exclusive("korrin:S1");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->device_id(), "korrin:S1");
  EXPECT_FALSE(manager->try_claim_exclusive("korrin:S1").has_value());
  // The claim is a temporary that dies at the end of this statement, so nothing holds `korrin:S2`
  // afterwards. It also shows that a claim on one id does not block another.
  EXPECT_TRUE(manager->try_claim_exclusive("korrin:S2").has_value()) << "dropped at once";
  first.reset();
  auto again = manager->try_claim_exclusive("korrin:S1");
  EXPECT_TRUE(again.has_value()) << "no false busy right after the release";
  ExclusiveClaim moved = std::move(*again);
  // Destroys the claim that was moved from. It must release nothing, because the right to the id
  // now lies with `moved`.
  again.reset();
  EXPECT_FALSE(manager->try_claim_exclusive("korrin:S1").has_value()) << "a moved claim still holds";
}

TEST_F(PairingTest, PairingWindowExpiresOnceAndOnlyUnchanged) {
  auto kb = FakeSession::create(FakeSessionConfig::keyboard("KB-1", "S1"));
  run(manager->register_session(kb));
  auto notices = manager->subscribe_slot_notices();
  // Sets the slot state that the notice later reports: from `{true, 0, 7}` come the flag true and
  // slot 0, not the slot 1 for which the window is opened.
  run(manager->modify_device("korrin:S1", [](RegisteredDevice& d) {
    d.record_slot_state({true, 0, 7});
    return false;
  }));
  run(manager->open_pairing_window("korrin:S1", 1));
  run(manager->open_pairing_window("korrin:S1", 1));  // same slot, still open: no second expiry
  // One sleeper for two calls: opening the same slot again leaves the running expiry in place.
  EXPECT_EQ(clock.sleepers(), 1u);
  run([&]() -> asio::awaitable<void> {
    co_await advance_when_asleep(1, 60s);
    auto notice = co_await notices.receive();
    EXPECT_EQ(notice->device_id, "korrin:S1");
    EXPECT_TRUE(notice->flag);
    EXPECT_EQ(notice->slot, 0);
  }());

  // Another slot replaces the window: the old expiry finds it gone and sends nothing.
  run(manager->open_pairing_window("korrin:S1", 0));
  // Counting from the opening for slot 0, its deadline is at 60 s. The window for slot 2 opens at
  // 30 s and ends at 90 s, so both expiry tasks sleep at once; the replaced one is not woken
  // early.
  clock.advance(30s);
  run(manager->open_pairing_window("korrin:S1", 2));
  run([&]() -> asio::awaitable<void> {
    co_await advance_when_asleep(2, 30s);  // the first window's deadline
    co_await advance_when_asleep(1, 30s);  // the second's
    auto notice = co_await notices.receive();
    EXPECT_TRUE(notice.has_value());
  }());
  // Had the replaced window sent a notice as well, two would have been queued and one would still
  // be here.
  EXPECT_FALSE(notices.try_receive().has_value());

  // A push that newly reports a paired nonzero slot closes the window: no notice.
  run(manager->open_pairing_window("korrin:S1", 1));
  run(manager->modify_device("korrin:S1", [](RegisteredDevice& d) {
    d.record_slot_state({true, 2, 0});
    return false;
  }));
  // Closing the window does not end its expiry task, which sleeps on until 60 s and then finds
  // nothing to expire.
  run([&]() -> asio::awaitable<void> { co_await advance_when_asleep(1, 60s); }());
  run(manager->open_pairing_window("korrin:none", 1));
  // Zero sleepers shows two things: the last expiry has woken, and opening a window for an unknown
  // id started none.
  EXPECT_EQ(clock.sleepers(), 0u);
  EXPECT_EQ(notices.try_receive().error().status, runtime::BroadcastStatus::Empty);
}

}  // namespace
}  // namespace scrivanta::device_driver::test
