// The drum-display busy flag behind the snapshot's motor_busy: raised for the length of each
// display run that moves the drum, counted across overlapping runs, lowered whatever the run's
// outcome, also when the request is abandoned.

#include "keyboard_fixture.hpp"
#include "scrivanta/testing/child_process.hpp"

namespace scrivanta::ipc_server::devices::test {
namespace {

using scrivanta::testing::eventually;

class DrumBusy : public KeyboardMethodsFixture {
 protected:
  // A call that runs in a task of its own while the test looks; join() gives its answer.
  rt::Task<std::optional<std::string>> start(std::string_view method, std::string params) {
    return rt::spawn(runtime, ipc_server::testing::serve_text(*router, request_text(method, params), writer));
  }
  Answer join(rt::Task<std::optional<std::string>>& task) {
    auto joined = runtime.block_on(task.join());
    if (!joined || !*joined) {
      ADD_FAILURE() << "the call did not finish";
      return {};
    }
    return read_answer(**joined);
  }

  // Each display request waits until the test answers it.
  void hold_displays() {
    keyboard.script(kw::kMotorNode, kw::wire_id(kw::MotorEndpoint::Display), {},
                    SimKeyboard::Step{SimKeyboard::Action::Hold});
  }
  void answer_display(std::size_t index) {
    for (auto& frame : keyboard.answer_held(index)) ASSERT_TRUE(channel->push(std::move(frame)));
  }
  bool busy(const std::string& id) {
    auto snapshot = snapshot_of(id);
    EXPECT_TRUE(snapshot);
    return snapshot && snapshot->motor_busy;
  }
  // The motor_busy values of the Updated events the receiver holds now.
  static std::vector<bool> busy_updates(rt::BroadcastReceiver<dd::DeviceEvent>& events) {
    std::vector<bool> out;
    for (auto event = events.try_receive(); event; event = events.try_receive())
      if (const auto* updated = std::get_if<dd::DeviceUpdated>(&*event)) out.push_back(updated->snapshot.motor_busy);
    return out;
  }
};

TEST_F(DrumBusy, TwoOverlappingRunsKeepTheDeviceBusyUntilTheLastEnds) {
  const std::string id = attach_keyboard(0);
  hold_displays();
  ASSERT_FALSE(busy(id));
  auto first = start("device.drumMotor.display", fmt::format(R"(["{}",{{"kind":"set-value","value":7}}])", id));
  ASSERT_TRUE(eventually([&] { return keyboard.held_count() == 1; }));
  EXPECT_TRUE(busy(id));
  auto second = start("device.drumMotor.display", fmt::format(R"(["{}",{{"kind":"home"}}])", id));
  ASSERT_TRUE(eventually([&] { return keyboard.held_count() == 2; }));

  answer_display(0);
  EXPECT_EQ(describe(join(first)), R"(result {"displaying":105,"status":"ok"})");
  EXPECT_TRUE(busy(id)) << "the second run still moves the drum";

  answer_display(1);
  EXPECT_EQ(describe(join(second)), R"(result {"displaying":105,"status":"ok"})");
  EXPECT_FALSE(busy(id));
}

TEST_F(DrumBusy, AdoptingLeavesTheFlagAlone) {
  const std::string id = attach_keyboard(0);
  auto events = manager->subscribe();
  EXPECT_EQ(describe(call("device.drumMotor.display", fmt::format(R"(["{}",{{"kind":"adopt","value":3}}])", id))),
            R"(result {"displaying":105,"status":"ok"})");
  EXPECT_EQ(busy_updates(events), std::vector<bool>{});
}

// Raised and lowered again around a run that cannot even start, and around one the keyboard
// fails.
TEST_F(DrumBusy, AFailedRunStillLowersTheFlag) {
  FakeSessionConfig plain = FakeSessionConfig::keyboard("DEV-1", "D1");
  plain.family_surface = false;
  const std::string keyboard_only = attach_fake(plain);
  auto events = manager->subscribe();
  EXPECT_EQ(describe(call("device.drumMotor.display", fmt::format(R"(["{}",{{"kind":"home"}}])", keyboard_only))),
            fmt::format("error -32032 device.drumMotor.display for {}: this device has no Korrin family surface",
                        keyboard_only));
  EXPECT_EQ(busy_updates(events), (std::vector<bool>{true, false}));

  const std::string id = attach_keyboard(0);
  keyboard.script(kw::kMotorNode, kw::wire_id(kw::MotorEndpoint::Display),
                  {SimKeyboard::Step{SimKeyboard::Action::Error, 2}});
  (void)busy_updates(events);
  Answer refused = call("device.drumMotor.display", fmt::format(R"(["{}",{{"kind":"set-value","value":1}}])", id));
  EXPECT_EQ(refused.code, dispatcher::kInternalError) << describe(refused);
  EXPECT_TRUE(refused.message.starts_with("device.drumMotor.display for " + id + ": motor display")) << refused.message;
  EXPECT_EQ(busy_updates(events), (std::vector<bool>{true, false}));
  EXPECT_FALSE(busy(id));
}

TEST_F(DrumBusy, AnAbandonedRunLowersTheFlag) {
  const std::string id = attach_keyboard(0);
  hold_displays();
  auto abandoned = start("device.drumMotor.display", fmt::format(R"(["{}",{{"kind":"set-value","value":7}}])", id));
  ASSERT_TRUE(eventually([&] { return keyboard.held_count() == 1; }));
  ASSERT_TRUE(busy(id));
  abandoned.abort();
  EXPECT_TRUE(eventually([&] { return !busy(id); }));
}

}  // namespace
}  // namespace scrivanta::ipc_server::devices::test
