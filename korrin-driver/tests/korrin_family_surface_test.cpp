// The Korrin family surface: a Korrin session is its own family surface, every family operation
// reaches the session through it (a surface without them answers Unsupported by name), and the
// device manager, given the family's lookup, tells a device without the surface so by the
// family's name.

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "../../device-driver/tests/manager_fixture.hpp"
#include "korrin_fixture.hpp"
#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/korrin_driver/keyboard_session_base.hpp"
#include "scrivanta/korrin_driver/korrin_family_surface.hpp"

namespace scrivanta::korrin_driver {
namespace {

namespace dd = scrivanta::device_driver;
using dd::test::FakeSession;
using dd::test::FakeSessionConfig;
namespace steps = dd::test::steps;

// A Korrin session reduced to fixed answers, with the family operations a real driver adds.
class TestKorrinSession final : public KeyboardSessionBase, public KorrinFamilySurface {
 public:
  // None of the operations listed in surface_cases() is overridden in this class. They fall
  // through to the defaults, which refuse by name, and the parameterized test depends on that.
  // Overriding one here would break its case.
  std::string wire_id() const override { return "kb"; }
  dd::DeviceFamily family() const override { return dd::DeviceFamily::korrin; }
  std::vector<std::uint8_t> capabilities() const override { return {}; }
  std::vector<std::string> firmware_capabilities() const override { return {}; }
  std::vector<std::string> capability_names() const override { return {}; }
  dd::Transport transport() const override { return dd::Transport::Usb; }
  std::string display_name() const override { return "Korrin"; }
  dd::AsyncOp<dd::DeviceInfo> snapshot() override { co_return dd::DeviceInfo{}; }
  runtime::AbortHandle start_notifications(runtime::Sender<dd::DeviceNotification>) override { return {}; }
  // The methods that return an operation are coroutines because of co_return, even with nothing to
  // wait for, so callers await them like those of a real session.
  dd::AsyncOp<dd::TimerState> timer_get_state() override { co_return dd::TimerState{.base_seconds = 900}; }
  dd::AsyncOp<dd::TallyglassState> tallyglass_get() override { co_return dd::TallyglassState{}; }
  dd::AsyncOp<dd::TimerState> timer_control(std::uint8_t) override { co_return dd::TimerState{}; }
  dd::AsyncOp<dd::TallyglassState> tallyglass_reset() override { co_return dd::TallyglassState{}; }
  dd::AsyncOp<dd::TallyglassState> tallyglass_set_enabled(bool) override { co_return dd::TallyglassState{}; }
  dd::AsyncOp<dd::MotorHealth> motor_health() override { co_return dd::MotorHealth{}; }
  dd::AsyncOp<bool> ble_clear_bond(std::uint8_t) override { co_return true; }
};

TEST(KorrinFamilySurface, AKorrinSessionIsItsOwnFamilySurface) {
  auto session = std::make_shared<TestKorrinSession>();
  auto surface = korrin_family(*session);
  ASSERT_TRUE(surface.has_value());
  // The class has two bases, so pointers to them may hold different addresses for the same object.
  // Casting the surface across to DeviceSession and comparing there shows that both belong to one
  // session.
  EXPECT_EQ(dynamic_cast<dd::DeviceSession*>(surface->get()), static_cast<dd::DeviceSession*>(session.get()));
  EXPECT_EQ(session->as_family_surface(), *surface);
}

TEST(KorrinFamilySurface, ASessionWithoutTheSurfaceIsToldByTheFamilysName) {
  // This fake session belongs to another family and has no Korrin surface, so the lookup must give
  // an Unsupported error instead of a surface.
  auto drafting = FakeSession::create(FakeSessionConfig::drafting(dd::DeviceFamily::ostrel, "OS-1"));
  EXPECT_EQ(korrin_family(*drafting).error(),
            (dd::OperationError{dd::OperationErrorKind::Unsupported, "this device has no Korrin family surface"}));
}

// ---- every family operation through the surface ----

template <class T>
boost::asio::awaitable<std::string> outcome(dd::AsyncOp<T> op) {
  // Turns a typed result into plain text, so operations with different result types fit in one
  // table. The value is dropped; the tests need only the error text. The operation is taken by
  // value, so it lives in the coroutine's frame until it has finished.
  auto result = co_await std::move(op);
  co_return result ? std::string("ok") : result.error().text;
}

// Pairs an operation with the name its default refuses with. The call gets the surface as a
// parameter, so the same case runs against a real session and against one that lacks the
// operation.
struct SurfaceCase {
  std::string op;  // the name the default refuses with
  std::function<boost::asio::awaitable<std::string>(dd::FamilySurface&)> call;
};

// Each name must match the one in the default's refusal text exactly. If the two differ, the check
// on the bare session fails. An operation added to the surface is covered only once it has a row
// here; the arguments just need to be valid for the call.
std::vector<SurfaceCase> surface_cases() {
  using F = dd::FamilySurface;
  return {
      {"storage_stats", [](F& f) { return outcome(f.storage_stats()); }},
      {"timer_configure", [](F& f) { return outcome(f.timer_configure(protocol::TimerMode::count_down, 25, 5, 10)); }},
      {"power_config_get", [](F& f) { return outcome(f.power_config_get()); }},
      {"power_config_set", [](F& f) { return outcome(f.power_config_set(30, 600)); }},
      {"drum_colors_get", [](F& f) { return outcome(f.drum_colors_get()); }},
      {"drum_colors_set",
       [](F& f) {
         return outcome(f.drum_colors_set(protocol::DrumColorSlot::tallyglass, {10, 20, 30}));
       }},
      {"magnetic_encoder", [](F& f) { return outcome(f.magnetic_encoder()); }},
      {"motor_display", [](F& f) { return outcome(f.motor_display(dd::DrumHome{})); }},
      {"motor_jog", [](F& f) { return outcome(f.motor_jog(protocol::Drum::timer, 2)); }},
      {"motor_halt", [](F& f) { return outcome(f.motor_halt()); }},
      {"usb_pd_status", [](F& f) { return outcome(f.usb_pd_status()); }},
      {"drum_led",
       [](F& f) {
         return outcome(f.drum_led(protocol::Drum::tallyglass, {1, 2, 3}));
       }},
      {"activate_transport", [](F& f) { return outcome(f.activate_transport(1)); }},
      {"ble_rssi", [](F& f) { return outcome(f.ble_rssi()); }},
      {"ble_bond_status", [](F& f) { return outcome(f.ble_bond_status()); }},
      {"ble_radio_status", [](F& f) { return outcome(f.ble_radio_status()); }},
      {"ble_enter_pairing", [](F& f) { return outcome(f.ble_enter_pairing(0)); }},
      {"motor_dfu_chunk",
       [](F& f) {
         return outcome(f.motor_dfu_chunk(0, {1, 2, 3, 4}));
       }},
      {"motor_dfu_finalize", [](F& f) { return outcome(f.motor_dfu_finalize()); }},
      {"motor_reset", [](F& f) { return outcome(f.motor_reset()); }},
      {"motor_version", [](F& f) { return outcome(f.motor_version()); }},
  };
}

// GoogleTest finds this by argument-dependent lookup and prints the operation's name for a failing
// case; without it the struct would be shown as raw bytes.
void PrintTo(const SurfaceCase& c, std::ostream* os) { *os << c.op; }

class FamilySurfaceOperations : public test::KorrinFixture, public ::testing::WithParamInterface<SurfaceCase> {};

// Runs one operation twice. Through the real session any outcome except the default refusal will
// do, be it success or an error from the keyboard, since only the routing is tested. On the bare
// session the refusal itself is expected.
TEST_P(FamilySurfaceOperations, ReachTheSessionThroughTheSurface) {
  const SurfaceCase& c = GetParam();
  const std::string refused = "this device does not implement " + c.op;
  open();
  auto surface = korrin_family(*session);
  ASSERT_TRUE(surface.has_value());
  // The surface refers to the fixture's session, which stays alive while run() waits for the
  // coroutine to end.
  EXPECT_NE(run(c.call(**surface)), refused);

  // A family surface that does not offer the operation refuses it by name, touching nothing.
  auto bare = std::make_shared<TestKorrinSession>();
  EXPECT_EQ(run(c.call(*bare)), refused);
}

// The operation's name becomes part of the test's name. GoogleTest accepts only letters, digits
// and underscores there and needs the names to be unique, which holds for the names in the table.
INSTANTIATE_TEST_SUITE_P(Korrin, FamilySurfaceOperations, ::testing::ValuesIn(surface_cases()),
                         [](const auto& info) { return info.param.op; });

TEST(KorrinFamilySurface, TheVendorSignalStreamIsTheSessions) {
  auto bare = std::make_shared<TestKorrinSession>();
  auto stream = bare->subscribe_vendor_signal();
  auto first = stream.try_receive();
  // An open stream with nothing in it would also give no value, so the error has to be checked:
  // Closed tells a reader to stop, while Empty would leave it waiting for signals that never come.
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), runtime::TryReceiveError::Closed) << "the default stream has ended";
}

class KorrinManagerTest : public dd::test::ManagerTest {
 protected:
  // The manager gets the family lookup as an argument, so these tests decide which surface it
  // looks for and which family its refusals name.
  void SetUp() override { manager = make_manager(korrin_family); }
};

TEST_F(KorrinManagerTest, TheManagerReachesTheFamilySurfaceOrNamesTheKorrinFamily) {
  auto kb = FakeSession::create(FakeSessionConfig::keyboard("KB-1", "S1"));
  // The snapshot answer is set before the session is registered, so that the serial is there for
  // the manager when it asks. Later calls name the device by family and serial, as in "korrin:S1".
  kb->snapshot_script.set_default(steps::value(dd::test::info_with_serial("S1")));
  run(manager->register_session(kb));
  // The scripted answer of 1500 seconds differs from the 900 that TestKorrinSession gives, and
  // must come back through the manager unchanged.
  kb->timer_script.push(steps::value(dd::TimerState{.running = true, .base_seconds = 1500}));
  EXPECT_EQ(run(manager->timer_state("korrin:S1"))->value().base_seconds, 1500u);

  auto pad = FakeSession::create(FakeSessionConfig::drafting(dd::DeviceFamily::sarnetor, "S-1", "D1"));
  pad->snapshot_script.set_default(steps::value(dd::test::info_with_serial("D1")));
  run(manager->register_session(pad));
  // The device is found, so the error isn't about an unknown id. It names the Korrin family, which
  // the operation needs, and not the sarnetor family the device belongs to.
  EXPECT_EQ(run(manager->timer_state("sarnetor:D1")).error().display(), "this device has no Korrin family surface");
  EXPECT_EQ(run(manager->tallyglass_reset("sarnetor:D1")).error().display(),
            "this device has no Korrin family surface");
  // Timer and tallyglass calls, reading or changing, are refused with the same text, so a caller
  // can treat them alike.
  EXPECT_EQ(run(manager->tallyglass_set_enabled("sarnetor:D1", true)).error().display(),
            "this device has no Korrin family surface");
}

}  // namespace
}  // namespace scrivanta::korrin_driver
