// The device-action task and the focus profiles' keyboard effects over a device manager holding
// fake keyboards: which keyboard each action reaches, what it is sent, what is only logged, and
// the timer effect's configuration and its check of a start whose answer was lost.

#include "scrivanta/plexod/device_chain_actions.hpp"
#include "scrivanta/plexod/focus_effects.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/testing/fake_session.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace {

namespace dd = scrivanta::device_driver;
namespace ak = scrivanta::ipc_server::active_keyboard;
namespace ir = scrivanta::input_router::router;
namespace runtime = scrivanta::runtime;
namespace steps = scrivanta::testing::steps;
using namespace std::chrono_literals;
using scrivanta::platform::LogLevel;
using scrivanta::testing::FakeSession;
using scrivanta::testing::FakeSessionConfig;
using scrivanta::testing::LogCapture;
using namespace scrivanta::plexod;

constexpr std::uint8_t kTallyglassCode = 3;
constexpr std::uint8_t kTimerCode = 4;

dd::TimerState timer(bool running) { return dd::TimerState{.running = running}; }

dd::ManagerOptions options(boost::asio::any_io_executor executor) {
  dd::ManagerOptions o;
  o.capacity = 16;
  o.executor = std::move(executor);
  return o;
}
ak::ActiveKeyboardParts parts(std::shared_ptr<dd::DeviceManager> manager, boost::asio::any_io_executor executor) {
  ak::ActiveKeyboardParts p;
  p.manager = std::move(manager);
  p.executor = std::move(executor);
  return p;
}

class KeyboardActions : public ::testing::Test {
 protected:
  ~KeyboardActions() override { rt.shutdown(); }

  std::shared_ptr<FakeSession> attach(const std::string& serial,
                                      std::vector<std::uint8_t> codes = {kTallyglassCode, kTimerCode},
                                      bool family_surface = true) {
    auto config = FakeSessionConfig::keyboard("WIRE-" + serial, serial);
    config.capabilities = std::move(codes);
    config.family_surface = family_surface;
    auto fake = FakeSession::create(config);
    EXPECT_TRUE(rt.block_on(manager->register_session(fake)));
    return fake;
  }
  void detach(const std::string& serial) { EXPECT_TRUE(*rt.block_on(manager->detach_session("WIRE-" + serial))); }

  void perform(ir::DeviceAction action) {
    ASSERT_TRUE(rt.block_on(device_chain_actions::perform(action, *manager, *active, notify)));
  }
  std::vector<std::string> toasts_seen() {
    std::vector<std::string> out;
    for (;;) {
      auto toast = toast_rx.try_receive();
      if (!toast) return out;
      out.push_back(toast->title + " | " + toast->body);
    }
  }
  focus_effects::EffectParts effect_parts() { return {.manager = manager, .active = active, .clock = &clock}; }

  runtime::Runtime rt{{.worker_threads = 2}};
  std::shared_ptr<dd::DeviceManager> manager = dd::DeviceManager::create(options(rt.executor()));
  std::shared_ptr<ak::ActiveKeyboardContext> active =
      ak::ActiveKeyboardContext::create(parts(manager, rt.executor()), std::nullopt, {});
  scrivanta::ipc_server::event_bus::EventBus toasts = scrivanta::ipc_server::event_bus::EventBus::create(8);
  runtime::BroadcastReceiver<scrivanta::ipc_server::event_bus::Toast> toast_rx = toasts.subscribe();
  device_chain_actions::LegacyBindingNotifier notify = device_chain_actions::legacy_binding_notice(toasts);
  runtime::ManualClock clock;
};

const std::string kLegacyToast =
    "Tallyglass target | This legacy key binding has no target value. Edit the key in Plexo to choose a supported "
    "Tallyglass action.";

TEST_F(KeyboardActions, TimerStepsGoToTheirKeyboardElseTheActiveOne) {
  auto k1 = attach("K1");
  auto k2 = attach("K2");
  k1->timer_script.set_default(steps::value(timer(true)));
  k2->timer_script.set_default(steps::value(timer(true)));
  struct Case {
    std::optional<std::string> device_id;
    std::uint8_t op;
    std::vector<std::uint8_t> k1, k2;  // the commands each has had so far
  };
  const std::vector<Case> cases = {
      {"korrin:K2", 0, {}, {0}},
      {"korrin:K2", 3, {}, {0, 3}},  // cycle-mode reaches the keyboard as its next-mode command
      {std::nullopt, 1, {1}, {0, 3}},
      {std::nullopt, 2, {1, 2}, {0, 3}},
  };
  LogCapture logs(LogLevel::Warn);
  for (const Case& c : cases) {
    perform({c.device_id, ir::DeviceActionKind::Timer, c.op});
    EXPECT_EQ(k1->timer_commands(), c.k1);
    EXPECT_EQ(k2->timer_commands(), c.k2);
  }
  EXPECT_EQ(logs.events().size(), 0u);
}

TEST_F(KeyboardActions, FailuresAreWarningsOnly) {
  auto k1 = attach("K1");
  auto bare = attach("K0", {kTallyglassCode, kTimerCode}, /*family_surface=*/false);
  struct Case {
    const char* what;
    ir::DeviceAction action;
    std::function<void()> prepare;
    std::string warning;  // empty: nothing warned
    std::vector<std::pair<std::string, std::string>> fields;
    std::vector<std::string> k1_tallyglass;  // what K1's counter is asked
    std::vector<std::string> toasts;
  };
  const std::vector<Case> cases = {
      {"a keyboard unplugged before its step ran",
       {"korrin:gone", ir::DeviceActionKind::Timer, 0},
       {},
       "timer chain action: the keyboard isn't attached",
       {{"id", "start"}, {"device_id", "korrin:gone"}},
       {},
       {}},
      {"a timer command the keyboard fails",
       {"korrin:K1", ir::DeviceActionKind::Timer, 2},
       [&] { k1->timer_script.push(steps::error<dd::TimerState>(dd::device_error("no answer"))); },
       "timer chain action failed",
       {{"id", "reset"}, {"device_id", "korrin:K1"}, {"error", "no answer"}},
       {},
       {}},
      {"a reset",
       {"korrin:K1", ir::DeviceActionKind::Tallyglass, 0},
       [&] {
         k1->tallyglass_script.push(steps::value(dd::TallyglassState{true, 0}));
       },
       "",
       {},
       {"reset"},
       {}},
      {"a reset the keyboard fails",
       {"korrin:K1", ir::DeviceActionKind::Tallyglass, 0},
       [&] { k1->tallyglass_script.push(steps::error<dd::TallyglassState>(dd::device_error("busy"))); },
       "tallyglass.reset chain action failed",
       {{"device_id", "korrin:K1"}, {"error", "busy"}},
       {"reset"},
       {}},
      {"a reset for a keyboard without a session",
       {"korrin:gone", ir::DeviceActionKind::Tallyglass, 0},
       {},
       "",
       {},
       {},
       {}},
      {"a legacy set-target binding",
       {"korrin:K1", ir::DeviceActionKind::Tallyglass, 1},
       {},
       "legacy tallyglass.setTarget binding invoked",
       {},
       {},
       {kLegacyToast}},
      {"toggle-display of a counter that is on",
       {"korrin:K1", ir::DeviceActionKind::Tallyglass, 2},
       [&] {
         k1->tallyglass_script.push(steps::value(dd::TallyglassState{true, 5}));
         k1->tallyglass_script.push(steps::value(dd::TallyglassState{false, 5}));
       },
       "",
       {},
       {"get", "disable"},
       {}},
      {"toggle-display when the state cannot be read turns the display on",
       {"korrin:K1", ir::DeviceActionKind::Tallyglass, 2},
       [&] {
         k1->tallyglass_script.push(steps::error<dd::TallyglassState>(dd::device_error("unreadable")));
         k1->tallyglass_script.push(steps::value(dd::TallyglassState{true, 5}));
       },
       "",
       {},
       {"get", "enable"},
       {}},
      {"toggle-display that the keyboard refuses",
       {std::nullopt, ir::DeviceActionKind::Tallyglass, 2},
       {},
       "tallyglass.toggleDisplay chain action failed",
       {{"device_id", "korrin:K0"}, {"error", "this device has no Korrin family surface"}},
       {},
       {}},
      {"toggle-display for a keyboard without a session",
       {"korrin:gone", ir::DeviceActionKind::Tallyglass, 2},
       {},
       "",
       {},
       {},
       {}},
  };
  for (const Case& c : cases) {
    if (c.prepare) c.prepare();
    LogCapture logs(LogLevel::Warn);
    const auto before = k1->tallyglass_calls();
    perform(c.action);
    const auto events = logs.events();
    if (c.warning.empty()) {
      EXPECT_EQ(events.size(), 0u) << c.what << ": " << (events.empty() ? "" : events[0].message);
    } else {
      ASSERT_EQ(events.size(), 1u) << c.what;
      EXPECT_EQ(events[0].message, c.warning) << c.what;
      EXPECT_EQ(events[0].target, device_chain_actions::kTarget) << c.what;
      for (const auto& [name, value] : c.fields) EXPECT_EQ(events[0].field(name), value) << c.what << " " << name;
    }
    auto calls = k1->tallyglass_calls();
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(before.size()));
    EXPECT_EQ(calls, c.k1_tallyglass) << c.what;
    EXPECT_EQ(toasts_seen(), c.toasts) << c.what;
  }
  EXPECT_EQ(bare->timer_commands(), std::vector<std::uint8_t>{});
}

TEST_F(KeyboardActions, NoKeyboardAttached) {
  LogCapture logs(LogLevel::Warn);
  perform({std::nullopt, ir::DeviceActionKind::Timer, 0});
  perform({std::nullopt, ir::DeviceActionKind::Tallyglass, 2});
  const auto warned = logs.with_message("chain step for the keyboard: no Korrin attached");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[0].field("action"), "timer start");
  EXPECT_EQ(warned[1].field("action"), "tallyglass toggle-display");
}

TEST_F(KeyboardActions, TheTaskServesTheQueueInOrderUntilItCloses) {
  auto k1 = attach("K1");
  k1->timer_script.set_default(steps::value(timer(false)));
  auto [sink, queue] = ir::make_device_action_queue();
  auto task =
      runtime::spawn(rt.executor(), device_chain_actions::run_device_action(std::move(queue), manager, active, notify));
  for (std::uint8_t op : {0, 1, 3, 2})
    ASSERT_TRUE(sink.try_send(ir::DeviceAction{std::nullopt, ir::DeviceActionKind::Timer, op}));
  { auto closing = std::move(sink); }
  ASSERT_TRUE(rt.block_on(task.join()));
  EXPECT_EQ(k1->timer_commands(), (std::vector<std::uint8_t>{0, 1, 3, 2}));
}

TEST(FocusTimerLength, RoundsUpToWholeMinutes) {
  const std::pair<std::uint32_t, std::uint16_t> cases[] = {{1, 1},
                                                           {59, 1},
                                                           {60, 1},
                                                           {61, 2},
                                                           {90, 2},
                                                           {3600, 60},
                                                           {3'932'100, 65535},
                                                           {3'932'101, 65535},
                                                           {4'294'967'295u, 65535}};
  for (auto [seconds, minutes] : cases) EXPECT_EQ(focus_effects::countdown_minutes_for(seconds), minutes) << seconds;
}

using focus_effects::FocusEffectError;

TEST_F(KeyboardActions, FocusTimerConfiguresACountDownThenStarts) {
  auto k1 = attach("K1");
  k1->timer_configure_script.set_default(steps::value(dd::KeyboardTimerState{}));
  k1->timer_script.set_default(steps::value(timer(true)));
  auto effects = focus_effects::make_focus_device_effects(effect_parts());
  struct Case {
    std::uint32_t seconds;
    std::vector<std::string> configs;
  };
  for (const Case& c : {Case{90, {"count-down 25 5 2"}}, Case{59, {"count-down 25 5 1"}}, Case{0, {}}}) {
    const auto configs_before = k1->timer_configs().size();
    const auto starts_before = k1->timer_commands().size();
    auto result = rt.block_on(effects->start_timer(c.seconds));
    ASSERT_TRUE(result && *result) << c.seconds;
    auto configs = k1->timer_configs();
    configs.erase(configs.begin(), configs.begin() + static_cast<std::ptrdiff_t>(configs_before));
    EXPECT_EQ(configs, c.configs) << c.seconds;
    ASSERT_EQ(k1->timer_commands().size(), starts_before + 1) << c.seconds;
    EXPECT_EQ(k1->timer_commands().back(), 0) << c.seconds;
  }
  // A configuration the keyboard refuses: not started.
  k1->timer_configure_script.push(steps::error<dd::KeyboardTimerState>(dd::device_error("out of range")));
  const auto starts = k1->timer_commands().size();
  EXPECT_EQ(*rt.block_on(effects->start_timer(60)), std::unexpected(FocusEffectError::message("out of range")));
  EXPECT_EQ(k1->timer_commands().size(), starts);
}

TEST_F(KeyboardActions, FocusEffectsWithoutAUsableKeyboard) {
  auto effects = focus_effects::make_focus_device_effects(effect_parts());
  EXPECT_EQ(*rt.block_on(effects->start_timer(60)), std::unexpected(FocusEffectError::no_device("timer")));
  EXPECT_EQ(*rt.block_on(effects->reset_tallyglass()), std::unexpected(FocusEffectError::no_device("tallyglass")));
  // The active keyboard lacks the capability: no other keyboard is used.
  auto plain = attach("A0", {});
  auto k1 = attach("K1");
  EXPECT_EQ(*rt.block_on(effects->start_timer(60)), std::unexpected(FocusEffectError::no_device("timer")));
  EXPECT_EQ(*rt.block_on(effects->reset_tallyglass()), std::unexpected(FocusEffectError::no_device("tallyglass")));
  EXPECT_EQ(k1->timer_configs(), std::vector<std::string>{});
  EXPECT_EQ(k1->timer_commands(), std::vector<std::uint8_t>{});
  EXPECT_EQ(k1->tallyglass_calls(), std::vector<std::string>{});
  EXPECT_EQ(plain->timer_commands(), std::vector<std::uint8_t>{});
}

TEST_F(KeyboardActions, FocusEffectsActOnTheNamedKeyboardOverTheActiveOne) {
  auto k1 = attach("K1");
  auto k2 = attach("K2");
  auto plain = attach("A0", {});
  k2->timer_script.set_default(steps::value(timer(true)));
  k2->tallyglass_script.push(steps::value(dd::TallyglassState{true, 0}));
  auto effects = focus_effects::make_focus_device_effects(effect_parts());
  EXPECT_TRUE(*rt.block_on(effects->start_timer(0, std::string("korrin:K2"))));
  EXPECT_TRUE(*rt.block_on(effects->reset_tallyglass(std::string("korrin:K2"))));
  EXPECT_EQ(k2->timer_commands(), std::vector<std::uint8_t>{0});
  EXPECT_EQ(k2->tallyglass_calls(), std::vector<std::string>{"reset"});
  // A named keyboard that lacks the capability, or is not registered, is not replaced by another.
  for (const char* name : {"korrin:A0", "korrin:gone"}) {
    EXPECT_EQ(*rt.block_on(effects->start_timer(60, std::string(name))),
              std::unexpected(FocusEffectError::no_device("timer")))
        << name;
    EXPECT_EQ(*rt.block_on(effects->reset_tallyglass(std::string(name))),
              std::unexpected(FocusEffectError::no_device("tallyglass")))
        << name;
  }
  EXPECT_EQ(k1->timer_commands(), std::vector<std::uint8_t>{});
  EXPECT_EQ(k1->tallyglass_calls(), std::vector<std::string>{});
  EXPECT_EQ(plain->timer_commands(), std::vector<std::uint8_t>{});
}

TEST_F(KeyboardActions, FocusTallyglassReset) {
  auto k1 = attach("K1");
  auto effects = focus_effects::make_focus_device_effects(effect_parts());
  k1->tallyglass_script.push(steps::value(dd::TallyglassState{true, 0}));
  EXPECT_TRUE(*rt.block_on(effects->reset_tallyglass()));
  k1->tallyglass_script.push(steps::error<dd::TallyglassState>(dd::device_error("stalled")));
  EXPECT_EQ(*rt.block_on(effects->reset_tallyglass()), std::unexpected(FocusEffectError::message("stalled")));
  EXPECT_EQ(k1->tallyglass_calls(), (std::vector<std::string>{"reset", "reset"}));
}

TEST_F(KeyboardActions, AnUnansweredStartThatStartedTheTimerSucceeds) {
  auto k1 = attach("K1");
  LogCapture logs;
  // The start's answer is lost; the first read shows it stopped, the second running.
  k1->timer_script.push(steps::error<dd::TimerState>(dd::device_error("no answer in time")));
  k1->timer_script.push(steps::value(timer(false)));
  k1->timer_script.push(steps::value(timer(true)));
  auto task = runtime::spawn(rt.executor(), focus_effects::run_timer_effect(effect_parts(), 0));
  ASSERT_TRUE(rt.block_on(clock.wait_for_sleepers(1)));
  clock.advance(focus_effects::kStartCheckPause);
  auto result = rt.block_on(task.join());
  ASSERT_TRUE(result && *result);
  EXPECT_TRUE(**result);
  EXPECT_EQ(k1->timer_script.calls(), 3u);
  const auto noted = logs.with_message("focus timer: Start unanswered, but the timer is running");
  ASSERT_EQ(noted.size(), 1u);
  EXPECT_EQ(noted[0].field("error"), "no answer in time");
}

TEST_F(KeyboardActions, AnUnansweredStartIsCheckedSixTimesThenFails) {
  auto k1 = attach("K1");
  k1->timer_script.push(steps::error<dd::TimerState>(dd::device_error("no answer in time")));
  k1->timer_script.set_default(steps::value(timer(false)));
  auto task = runtime::spawn(rt.executor(), focus_effects::run_timer_effect(effect_parts(), 0));
  for (int pause = 0; pause < focus_effects::kStartChecks; ++pause) {
    ASSERT_TRUE(rt.block_on(clock.wait_for_sleepers(1)));
    EXPECT_EQ(k1->timer_script.calls(), static_cast<std::size_t>(2 + pause));
    clock.advance(focus_effects::kStartCheckPause);
  }
  auto result = rt.block_on(task.join());
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(**result, std::unexpected(FocusEffectError::message("no answer in time")));
  EXPECT_EQ(k1->timer_script.calls(), 7u);
}

}  // namespace
