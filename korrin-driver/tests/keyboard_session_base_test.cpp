// The fixed answers of every keyboard session, seen directly and through the device manager's
// session interface.

#include <gtest/gtest.h>

#include <memory>

#include "scrivanta/korrin_driver/keyboard_session_base.hpp"
#include "scrivanta/runtime/queue.hpp"
#include "scrivanta/runtime/task.hpp"

namespace scrivanta::korrin_driver {
namespace {

namespace dd = scrivanta::device_driver;
namespace rt = scrivanta::runtime;

// Keyboard sessions must report no hardware generation, bond status number 4 and no drafting
// class. The free functions are asked first, then the same answers are read through a
// dd::DeviceSession pointer. TestKeyboardSession supplies constants for the operations a driver
// adds, so the answers checked at the end do not come from it.
TEST(KeyboardSession, FixedAnswers) {
  EXPECT_FALSE(keyboard_hardware_generation().has_value());
  EXPECT_EQ(static_cast<int>(keyboard_bond_status()), 4);
}

// What a driver adds on top of the base operations, reduced to fixed answers.
class TestKeyboardSession final : public KeyboardSessionBase {
 public:
  explicit TestKeyboardSession(dd::Transport transport) : transport_(transport) {}
  std::string wire_id() const override { return "kb"; }
  dd::DeviceFamily family() const override { return dd::DeviceFamily::korrin; }
  std::vector<std::uint8_t> capabilities() const override { return {}; }
  std::vector<std::string> firmware_capabilities() const override { return {}; }
  std::vector<std::string> capability_names() const override { return {}; }
  dd::Transport transport() const override { return transport_; }
  std::string display_name() const override { return "Korrin"; }
  dd::AsyncOp<dd::DeviceInfo> snapshot() override { co_return dd::DeviceInfo{}; }
  rt::AbortHandle start_notifications(rt::Sender<dd::DeviceNotification>) override { return {}; }

 private:
  dd::Transport transport_;
};

TEST(KeyboardSessionBase, FixedAnswersOverEveryTransport) {
  for (auto transport : {dd::Transport::Usb, dd::Transport::Ble}) {
    // Held through the interface pointer, so these are the answers a caller that sees only
    // dd::DeviceSession gets.
    std::shared_ptr<dd::DeviceSession> keyboard = std::make_shared<TestKeyboardSession>(transport);
    EXPECT_FALSE(keyboard->hardware_generation().has_value());
    EXPECT_EQ(keyboard->bond_status(), dd::PairingState::NotApplicable);
    // The number is pinned beside the enumerator, so reordering dd::PairingState fails here
    // although the comparison by name still holds.
    EXPECT_EQ(static_cast<int>(keyboard->bond_status()), 4);
    EXPECT_EQ(keyboard->as_drafting_class(), nullptr);
    // The free helper has to turn the null pointer from as_drafting_class into an empty optional.
    EXPECT_FALSE(dd::drafting_class(*keyboard).has_value());
  }
}

}  // namespace
}  // namespace scrivanta::korrin_driver
