/*
 * Pins down what a driver inherits when it implements just the required operations. Two small
 * sessions, one bare and one keyboard-class, are called directly or through the surface lookups,
 * without being registered with the manager; the fixture serves to run their coroutines. The
 * defaults fall into two groups: operations the device would have to carry out fail as Unsupported
 * and name the request, while questions with a natural "nothing" answer succeed with an empty or
 * fixed value. The last test checks the texts and kinds of the error helpers.
 */
#include "scrivanta/device_driver/session.hpp"

#include "manager_fixture.hpp"

#include <gtest/gtest.h>

namespace scrivanta::device_driver::test {
namespace {

// A session that provides only what every driver must: the defaults answer everything else.
class BareSession : public DeviceSession {
 public:
  std::string wire_id() const override { return "BARE-1"; }
  DeviceFamily family() const override { return DeviceFamily::sarnetor; }
  std::vector<std::uint8_t> capabilities() const override { return {}; }
  std::vector<std::string> firmware_capabilities() const override { return {}; }
  std::vector<std::string> capability_names() const override { return {}; }
  Transport transport() const override { return Transport::Usb; }
  std::string display_name() const override { return "Bare"; }
  // Answers an empty `DeviceInfo` at once; the tests use it to see that the session still works
  // after a run of refused requests.
  AsyncOp<DeviceInfo> snapshot() override { co_return DeviceInfo{}; }
  // No notifications are ever sent, so the handle is empty and the sender is dropped.
  runtime::AbortHandle start_notifications(runtime::Sender<DeviceNotification>) override { return {}; }
};

// A keyboard-class surface with only its required operations, like the developer keyboard.
class MinimalKeyboard : public KeyboardClassSurface {
 public:
  std::string wire_id() const override { return "KO-DEV-0001"; }
  DeviceFamily family() const override { return DeviceFamily::korrin; }
  std::vector<std::uint8_t> capabilities() const override { return {}; }
  std::vector<std::string> firmware_capabilities() const override { return {}; }
  std::vector<std::string> capability_names() const override { return {}; }
  Transport transport() const override { return Transport::Usb; }
  std::string display_name() const override { return "Korrin (dev)"; }
  AsyncOp<DeviceInfo> snapshot() override { co_return DeviceInfo{}; }
  runtime::AbortHandle start_notifications(runtime::Sender<DeviceNotification>) override { return {}; }
  std::shared_ptr<KeyboardClassSurface> as_keyboard_class() override {
    // The aliasing constructor shares ownership of the whole session while pointing at its
    // keyboard-class part, so the surface keeps the session alive. `shared_from_this` needs an
    // object already owned by a `shared_ptr`; on a plain local object it throws
    // `std::bad_weak_ptr`.
    return std::shared_ptr<KeyboardClassSurface>(shared_from_this(), this);
  }
  AsyncOp<Keymap> read_keymap() override { co_return Keymap{}; }
  AsyncOp<void> write_keymap(Keymap) override { co_return OpResult<void>(); }
  // The stream is closed from the start, so a reader sees its end instead of waiting for a key
  // press.
  EventStream<KeyPressEvent> subscribe_key_presses() override { return closed_stream<KeyPressEvent>(); }
};

class SessionDefaultsTest : public ManagerTest {};

TEST_F(SessionDefaultsTest, FailingDefaultsNameTheRequestAndLeaveTheSessionWorking) {
  auto session = std::make_shared<BareSession>();
  using Call = std::function<asio::awaitable<std::optional<OperationError>>(DeviceSession&)>;
  // Brings operations of different result types down to one optional error. It captures nothing
  // and takes the operation by value, so the coroutine's frame holds what it needs after the call
  // itself has returned.
  auto error_of = [](auto op) -> asio::awaitable<std::optional<OperationError>> {
    auto r = co_await std::move(op);
    if (r) co_return std::nullopt;
    co_return r.error();
  };
  // The second member is the request name used in the message, which need not match the method:
  // `host_heartbeat` is reported as `host.heartbeat` and `factory_reset` as `factory reset/ship`.
  // Changing such a name changes the text callers see.
  const std::vector<std::pair<Call, std::string>> cases = {
      {[&](DeviceSession& s) { return error_of(s.host_hello(1, 2)); }, "host.hello"},
      {[&](DeviceSession& s) { return error_of(s.host_heartbeat()); }, "host.heartbeat"},
      {[&](DeviceSession& s) { return error_of(s.diag()); }, "device.diag"},
      {[&](DeviceSession& s) { return error_of(s.build_info()); }, "build_info"},
      {[&](DeviceSession& s) {
         return error_of(s.debug_passthrough({1, 2}));
       },
       "debug.passthrough"},
      {[&](DeviceSession& s) { return error_of(s.firmware_chunk_write(0, {1})); }, "firmware.chunk.write"},
      {[&](DeviceSession& s) { return error_of(s.firmware_finalize()); }, "firmware finalize"},
      {[&](DeviceSession& s) { return error_of(s.factory_reset()); }, "factory reset/ship"},
      {[&](DeviceSession& s) { return error_of(s.primary_reset()); }, "primary reset"},
      {[&](DeviceSession& s) { return error_of(s.ping()); }, "device.ping"},
  };
  for (const auto& [call, request] : cases) {
    // One session serves all the cases in turn, so a default that left it unusable would show in a
    // later case or in the snapshot after the loop.
    auto error = run(call(*session));
    ASSERT_TRUE(error.has_value()) << request;
    EXPECT_EQ(error->kind, OperationErrorKind::Unsupported);
    EXPECT_EQ(error->display(), "this device does not implement " + request);
  }
  // Still working afterwards, and the fixed-value defaults.
  EXPECT_TRUE(run(session->snapshot()).has_value());
  EXPECT_TRUE(session->is_alive());
  // A missing property is an empty optional, a bond that does not apply has its own state, and a
  // missing surface is a null pointer. None of these is an error at this level.
  EXPECT_EQ(session->ble_slot(), std::nullopt);
  EXPECT_EQ(session->hardware_generation(), std::nullopt);
  EXPECT_EQ(session->serial(), std::nullopt);
  EXPECT_EQ(session->bond_status(), PairingState::NotApplicable);
  EXPECT_FALSE(session->named_capability("dfu"));
  EXPECT_EQ(session->as_keyboard_class(), nullptr);
  EXPECT_EQ(session->as_drafting_class(), nullptr);
  EXPECT_EQ(session->as_family_surface(), nullptr);
}

TEST_F(SessionDefaultsTest, SurfaceLookupsAnswerTheSessionItselfOrNameTheMissingSurface) {
  auto bare = std::make_shared<BareSession>();
  // The lookup turns the session's null surface pointer into an Unsupported error that names the
  // surface, so callers need not test for null themselves.
  EXPECT_EQ(keyboard_class(*bare).error(),
            (OperationError{OperationErrorKind::Unsupported, "this device has no keyboard-class surface"}));
  EXPECT_EQ(drafting_class(*bare).error().display(), "this device has no drafting-class surface");
  EXPECT_EQ(family_surface(*bare).error().display(), "this device has no family surface");

  // Having one surface implies nothing about the others: this fake offers the drafting class and
  // is still refused as a keyboard.
  auto drafting = FakeSession::create(FakeSessionConfig::drafting(DeviceFamily::ostrel, "OS-1"));
  EXPECT_EQ(keyboard_class(*drafting).error().display(), "this device has no keyboard-class surface");
  auto surface = drafting_class(*drafting);
  ASSERT_TRUE(surface.has_value());
  // The surface pointer and the session pointer may address different base parts of one object, so
  // both are brought to `DeviceSession*` before they are compared. Equal pointers mean the lookup
  // gave the session itself and not a copy or a wrapper.
  EXPECT_EQ(dynamic_cast<DeviceSession*>(surface->get()), static_cast<DeviceSession*>(drafting.get()));
}

TEST_F(SessionDefaultsTest, KeyboardClassDefaults) {
  // Must be created through a `shared_ptr`, because the lookup below ends in `as_keyboard_class`,
  // which calls `shared_from_this`.
  auto dev = std::make_shared<MinimalKeyboard>();
  auto keyboard = keyboard_class(*dev);
  ASSERT_TRUE(keyboard.has_value());
  auto& k = **keyboard;

  auto keyswitch = k.subscribe_keyswitch();
  auto aux = k.subscribe_aux_button();
  // `run` blocks until the receive is done, so a default stream that stayed open would hang the
  // test here instead of failing it.
  EXPECT_EQ(run(keyswitch.receive()), std::nullopt) << "a stream that ends at once";
  EXPECT_EQ(run(aux.receive()), std::nullopt);

  EXPECT_EQ(run(k.keymap_doc_hash_get()), OpResult<std::optional<std::string>>(std::nullopt));
  // Setting a hash reports success although nothing is kept, and reading one gives an empty
  // success. Neither call tells a caller that hashes are unsupported; the state query below does.
  EXPECT_TRUE(run(k.keymap_doc_hash_set("abc")).has_value());
  EXPECT_EQ(run(k.keymap_doc_hash_state()), OpResult<DocumentHashState>(DocumentHashState::unsupported()))
      << "a keyboard that keeps no document hash is not one that keeps none at present";
  auto limits = run(k.device_limits());
  ASSERT_TRUE(limits.has_value());
  // The limits are an empty JSON object, so callers can look up members without first handling a
  // null value or an error.
  EXPECT_EQ(*limits, protocol::json::Value::empty_object());
  // The conversions do not fail either: towards the device there is no document, and from a
  // default JSON value comes an empty result.
  EXPECT_EQ(k.keymap_to_device(Keymap{}), std::nullopt);
  EXPECT_TRUE(k.keymap_from_device(protocol::json::Value()).empty());

  // These would have to change or read something on the device, so they are refused instead of
  // quietly succeeding. The two LED calls carry different request names, `device.led` for all and
  // `device.led.set` for one.
  EXPECT_EQ(run(k.os_profile_set(0, protocol::OsProfile::linux_os)).error().display(),
            "this device does not implement device.osProfile.set");
  EXPECT_EQ(run(k.keymap_layer_set(1)).error().display(), "this device does not implement keymap.layer.set");
  EXPECT_EQ(run(k.keymap_layer_get()).error().display(), "this device does not implement keymap.layer.get");
  EXPECT_EQ(run(k.led_set_all({1, 2, 3})).error().display(), "this device does not implement device.led");
  EXPECT_EQ(run(k.led_set(0, {1, 2, 3})).error().display(), "this device does not implement device.led.set");
}

// Needs no runtime or fixture: the helpers are plain functions that build their values directly.
TEST(OperationErrors, ConstructorsKeepTheirTextsAndKinds) {
  // The flag alone picks the kind, `UsbAccessDenied` for true and `Message` for false; the text is
  // passed through and not searched for words such as "Permission denied".
  EXPECT_EQ(opening_error(true, "open /dev/bus/usb/001/004: Permission denied"),
            (OperationError{OperationErrorKind::UsbAccessDenied, "open /dev/bus/usb/001/004: Permission denied"}));
  EXPECT_EQ(opening_error(false, "device vanished"), (OperationError{OperationErrorKind::Message, "device vanished"}));
  // The cause goes in parentheses at the end. The wording leaves the outcome open, since a write
  // without confirmation may still have been saved.
  EXPECT_EQ(draft_write_unconfirmed("timed out").display(),
            "the device did not confirm the draft write, so it may or may not have been saved (timed out)");
  EXPECT_EQ(pairing_status_text(PairingStatus::TimedOut), "timed-out");
  EXPECT_EQ(pairing_status_text(PairingStatus::Busy), "busy");
}

}  // namespace
}  // namespace scrivanta::device_driver::test
