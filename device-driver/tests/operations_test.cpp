/*
 * Runs the device manager's keymap and family operations against a scripted fake keyboard and
 * checks both the answers and how often the device was asked. The fixture registers that keyboard
 * as `korrin:S1`; a test queues steps on the fake's scripts, calls the manager through `run`, then
 * compares call counts, recorded writes and published events. Two kinds of "no" are kept apart
 * throughout: an id that is not registered gives an empty answer or an outcome kind, while a
 * registered device that lacks a surface gives an error.
 */
#include "scrivanta/device_driver/device_manager.hpp"

#include "manager_fixture.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace scrivanta::device_driver::test {
namespace {

using Kind = KeymapWriteOutcome::Kind;

class OperationsTest : public ManagerTest {
 protected:
  // The manager's id comes from the family and the serial, `korrin:S1`; the wire id `KB-1` names
  // the session when it is detached. The snapshot default is set before registering, so a snapshot
  // asked for from then on finds an answer.
  void SetUp() override {
    kb = FakeSession::create(FakeSessionConfig::keyboard("KB-1", "S1"));
    kb->snapshot_script.set_default(steps::value(info_with_serial("S1")));
    run(manager->register_session(kb));
  }
  // The default `device_id` differs from the registered one, so an answer that carries `korrin:S1`
  // must have been stamped by the manager and not copied from the device.
  static Keymap keymap(std::uint32_t version, std::string device_id = "somewhere-else") {
    Keymap k = Keymap::factory_default(std::move(device_id));
    k.version = version;
    return k;
  }
  std::shared_ptr<FakeSession> kb;
};

TEST_F(OperationsTest, KeymapIsReadOnceStampedWithTheRegisteredIdAndCached) {
  kb->read_keymap_script.push(steps::value(keymap(4)));
  EXPECT_EQ(run(manager->peek_cached_keymap("korrin:S1")), std::nullopt) << "nothing cached before the first read";
  EXPECT_EQ(kb->read_keymap_script.calls(), 0u) << "a peek never asks the device";
  auto first = run(manager->keymap_cached("korrin:S1"));
  // The outer layer tells whether the operation failed, the inner one whether there is a keymap at
  // all, so `**first` is the keymap itself.
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->device_id, "korrin:S1");
  auto second = run(manager->keymap_cached("korrin:S1"));
  EXPECT_EQ(second, first);
  // The second answer equals the first while the count stays at 1, so it came from the cache.
  EXPECT_EQ(kb->read_keymap_script.calls(), 1u);
  EXPECT_EQ(run(manager->peek_cached_keymap("korrin:S1")), **first);
  EXPECT_EQ(run(manager->peek_cached_keymap("korrin:none")), std::nullopt);
  // An unregistered id is a success holding nothing, not an error; callers must check both layers.
  EXPECT_EQ(run(manager->keymap_cached("korrin:none")), (OpResult<std::optional<Keymap>>(std::nullopt)));
}

TEST_F(OperationsTest, WritesCheckTheVersionPublishAndKeepTheCacheOnFailure) {
  auto published = manager->subscribe_keymaps();
  // One read is scripted and nothing is cached yet: the first write has to fetch the current
  // keymap to learn version 4, and the later ones work from the cache.
  kb->read_keymap_script.push(steps::value(keymap(4)));
  struct Case {
    std::optional<std::uint32_t> expected;
    Kind kind;
    std::uint32_t version;  // of the answered keymap
  };
  // The current version moves on with every successful write.
  for (const Case& c :
       std::vector<Case>{{std::nullopt, Kind::Written, 5}, {5, Kind::Written, 6}, {4, Kind::VersionConflict, 6}}) {
    // The version 99 inside the written keymap is ignored; the new version is the current one plus
    // one. No expectation writes 4 to 5, expecting 5 writes 5 to 6, and expecting 4 while the
    // current version is 6 is a conflict that answers the current keymap.
    auto outcome = run(manager->write_keymap("korrin:S1", keymap(99), c.expected));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->kind, c.kind);
    EXPECT_EQ(outcome->keymap->version, c.version);
    EXPECT_EQ(outcome->keymap->device_id, "korrin:S1");
  }
  EXPECT_EQ(kb->read_keymap_script.calls(), 1u);
  // Three attempts, two writes: the conflict is settled before the device is asked, and it
  // publishes no event either.
  ASSERT_EQ(kb->written_keymaps().size(), 2u);
  auto events = drain(published);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].keymap.version, 6u);
  EXPECT_EQ(events[1].device_id, "korrin:S1");
  EXPECT_EQ(events[1].notice, std::nullopt);

  // With no expected version the check passes, so this failure comes from the device. The cache
  // and the subscribers must see the new keymap after the device has accepted it, not before, or
  // the cache would claim version 7 here.
  kb->write_keymap_script.push(steps::error<void>(device_error("write refused")));
  EXPECT_EQ(run(manager->write_keymap("korrin:S1", keymap(0), std::nullopt)).error().display(), "write refused");
  EXPECT_EQ(run(manager->keymap_cached("korrin:S1")).value()->version, 6u) << "the cache keeps the current keymap";
  EXPECT_TRUE(drain(published).empty());
  // For a write, an unknown id is an outcome kind within a successful result, unlike the empty
  // optional that `keymap_cached` gives.
  EXPECT_EQ(run(manager->write_keymap("korrin:none", keymap(0), std::nullopt))->kind, Kind::NotRegistered);
}

TEST_F(OperationsTest, AWriteAtTheHighestVersionIsRefused) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  kb->read_keymap_script.push(steps::value(keymap(kMax)));
  // The expected version matches, so this is no conflict. The next version would be 4294967295 +
  // 1, which wraps to 0 in 32 bits and would make a newer keymap look older; the write is refused
  // and nothing reaches the device.
  auto outcome = run(manager->write_keymap("korrin:S1", keymap(1), kMax));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->kind, Kind::VersionExhausted);
  EXPECT_EQ(outcome->keymap->version, kMax);
  EXPECT_TRUE(kb->written_keymaps().empty());
}

TEST_F(OperationsTest, AKeymapReadWhileTheDeviceLeavesIsAnsweredButNotCached) {
  runtime::Event asked, release;
  // `asked` is set once the device read has begun, and the read then stays open until `release` is
  // set. That gives the test a fixed point at which the session can leave.
  kb->read_keymap_script.push(steps::signalling(asked, steps::gated(release, steps::value(keymap(2)))));
  auto answered = run([&]() -> asio::awaitable<std::unique_ptr<OpResult<std::optional<Keymap>>>> {
    auto read = runtime::spawn(runtime.executor(), boxed(manager->keymap_cached("korrin:S1")));
    // Waiting here puts the detach after the manager has found the session. If the detach came
    // first, the id would be unknown and the answer an empty optional.
    co_await asked.wait();
    co_await manager->detach_session("KB-1");
    release.set();
    co_return std::move(*(co_await read.join()));
  }());
  ASSERT_TRUE(answered->has_value() && (*answered)->has_value());
  EXPECT_EQ((**answered)->version, 2u);
  // The keymap that arrived late is answered, yet it does not bring the device back into the
  // registry.
  EXPECT_FALSE(run(manager->is_registered("korrin:S1")));
}

TEST_F(OperationsTest, SurfaceOperationsReachThePreferredSessionOrNameTheMissingSurface) {
  kb->timer_script.push(steps::value(TimerState{.running = true, .base_seconds = 1500}));
  kb->tallyglass_script.push(steps::value(TallyglassState{true, 42}));
  kb->ble_clear_bond_script.push(steps::value(true));
  kb->passthrough_script.push(steps::value(std::vector<std::uint8_t>{9, 9}));
  // The arrow opens the operation's result and `value()` the optional that would be empty for an
  // unregistered id. The recorded commands below show that the byte 3 reached the fake as given.
  EXPECT_EQ(run(manager->timer_control("korrin:S1", 3))->value().base_seconds, 1500u);
  EXPECT_EQ(kb->timer_commands(), (std::vector<std::uint8_t>{3}));
  EXPECT_EQ(run(manager->tallyglass_get("korrin:S1"))->value().word_count, 42u);
  EXPECT_EQ(run(manager->ble_clear_bond("korrin:S1", 1))->value(), true);
  EXPECT_EQ(run(manager->debug_passthrough("korrin:S1", {1, 2}))->value(), (std::vector<std::uint8_t>{9, 9}));
  EXPECT_EQ(kb->passthrough_frames(), (std::vector<std::vector<std::uint8_t>>{{1, 2}}));
  // A device error comes through with its own text, neither replaced nor turned into an empty
  // answer.
  kb->timer_script.push(steps::error<TimerState>(device_error("timeout")));
  EXPECT_EQ(run(manager->timer_state("korrin:S1")).error().display(), "timeout");

  // This second device has a drafting-class surface but no keyboard-class or family one, so the
  // manager's answers name whichever surface the operation needed.
  auto pad = FakeSession::create(FakeSessionConfig::drafting(DeviceFamily::sarnetor, "S-1", "D1"));
  pad->snapshot_script.set_default(steps::value(info_with_serial("D1")));
  run(manager->register_session(pad));
  EXPECT_EQ(run(manager->write_keymap("sarnetor:D1", keymap(0), std::nullopt)).error().display(),
            "this device has no keyboard-class surface");
  EXPECT_EQ(run(manager->keymap_cached("sarnetor:D1")).error().display(), "this device has no keyboard-class surface");
  EXPECT_EQ(run(manager->timer_state("sarnetor:D1")).error().display(), "this device has no family surface");
  EXPECT_EQ(run(manager->tallyglass_reset("sarnetor:D1")).error().display(), "this device has no family surface");
  EXPECT_EQ(run(manager->tallyglass_set_enabled("sarnetor:D1", true)).error().display(),
            "this device has no family surface");

  // No device, no error: the surface is not looked for when the id is unknown, and the capability
  // question is simply answered with false.
  EXPECT_EQ(run(manager->timer_state("korrin:none")), (OpResult<std::optional<TimerState>>(std::nullopt)));
  EXPECT_EQ(run(manager->debug_passthrough("korrin:none", {1})),
            (OpResult<std::optional<std::vector<std::uint8_t>>>(std::nullopt)));
  EXPECT_FALSE(run(manager->has_named_capability("korrin:none", "dfu")));
}

// The lookup in the manager's options decides which sessions the family operations reach, and its
// error is the answer; the session's own surface is not asked past it.
TEST_F(OperationsTest, TheFamilySurfaceLookupOfTheOptionsDecidesAndNamesTheMissingSurface) {
  std::vector<std::string> looked_up;
  // `run` waits for each operation to finish, so the wire ids are appended one call at a time. The
  // vector is declared before the manager whose lookup refers to it and is therefore destroyed
  // after it.
  auto hooked = make_manager([&looked_up](DeviceSession& session) -> OpResult<std::shared_ptr<FamilySurface>> {
    looked_up.push_back(session.wire_id());
    return std::unexpected(missing_surface("Sample family"));
  });
  auto other = FakeSession::create(FakeSessionConfig::keyboard("KB-9", "S9"));
  other->snapshot_script.set_default(steps::value(info_with_serial("S9")));
  run(hooked->register_session(other));
  // Reduces results of different types to an optional error, so the six operations fit one call
  // signature; a success becomes `nullopt` and fails the check in the loop.
  auto error_of = [](auto result) { return result ? std::nullopt : std::optional<OperationError>(result.error()); };
  struct Case {
    const char* operation;
    std::function<std::optional<OperationError>()> call;
  };
  const std::vector<Case> cases = {
      {"timer_state", [&] { return error_of(run(hooked->timer_state("korrin:S9"))); }},
      {"timer_control", [&] { return error_of(run(hooked->timer_control("korrin:S9", 1))); }},
      {"tallyglass_get", [&] { return error_of(run(hooked->tallyglass_get("korrin:S9"))); }},
      {"tallyglass_reset", [&] { return error_of(run(hooked->tallyglass_reset("korrin:S9"))); }},
      {"tallyglass_set_enabled", [&] { return error_of(run(hooked->tallyglass_set_enabled("korrin:S9", false))); }},
      {"ble_clear_bond", [&] { return error_of(run(hooked->ble_clear_bond("korrin:S9", 0))); }},
  };
  for (const Case& c : cases) {
    auto error = c.call();
    ASSERT_TRUE(error.has_value()) << c.operation;
    EXPECT_EQ(*error, (OperationError{OperationErrorKind::Unsupported, "this device has no Sample family surface"}))
        << c.operation;
  }
  // Six cases must give six entries of `KB-9`: one lookup per operation, with no second try and
  // none skipped.
  EXPECT_EQ(looked_up, std::vector<std::string>(cases.size(), "KB-9"));
  // The fake keyboard could have served these operations, so the zero counts show that the
  // lookup's refusal is final.
  EXPECT_EQ(other->timer_script.calls(), 0u);
  EXPECT_EQ(other->tallyglass_script.calls(), 0u);
  EXPECT_EQ(other->ble_clear_bond_script.calls(), 0u);
}

TEST_F(OperationsTest, NamedCapabilityAndSessionOnTransport) {
  // Same serial as the fixture's `KB-1`, so both sessions belong to `korrin:S1`, one over USB and
  // one over BLE. The capability is given to the BLE session alone, which lets the answer reveal
  // which session was asked.
  auto cfg = FakeSessionConfig::keyboard("KB-2", "S1", Transport::Ble);
  cfg.named_capabilities = {"media-key"};
  auto ble = FakeSession::create(cfg);
  ble->snapshot_script.set_default(steps::value(info_with_serial("S1")));
  run(manager->register_session(ble));
  EXPECT_FALSE(run(manager->has_named_capability("korrin:S1", "media-key"))) << "asks the preferred (USB) session";
  EXPECT_EQ(run(manager->session_on_transport("korrin:S1", Transport::Ble)).value(), ble);
  EXPECT_EQ(run(manager->session_on_transport("korrin:S1", Transport::Usb)).value(), kb);
  // A transport with no session for this device gives an empty answer, even though the device
  // itself is registered.
  EXPECT_EQ(run(manager->session_on_transport("korrin:S1", Transport::Parcelon)), std::nullopt);
  // Once the USB session leaves, the BLE one becomes the preferred session and the same question
  // turns from false to true.
  run(manager->detach_session("KB-1"));
  EXPECT_TRUE(run(manager->has_named_capability("korrin:S1", "media-key")));
}

}  // namespace
}  // namespace scrivanta::device_driver::test
