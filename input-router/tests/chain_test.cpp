// Chains and their steps: the order of pre, primary and post steps, delays on a controllable
// clock (the 30 s cap, 5 ms slices, the stop flag), and what every kind of step does on the
// computer and how its failure reads.

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "router_fakes.hpp"
#include "scrivanta/input_router/chain.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace {

using namespace scrivanta::input_router;
using namespace scrivanta::input_router::testing;
using router::VendorOutcome;
using scrivanta::platform::focused_app::FocusedApp;
using scrivanta::protocol::Action;
using scrivanta::protocol::ActionChain;
using scrivanta::protocol::ChainStep;
namespace runtime = scrivanta::runtime;
namespace asio = boost::asio;
namespace protocol = scrivanta::protocol;
using namespace std::chrono_literals;

Action keycode(std::string key, std::vector<std::string> modifiers = {}) {
  return Action::Keycode{std::move(key), std::move(modifiers)};
}
ChainStep step(Action a, std::uint32_t delay_ms = 0) { return ChainStep{std::move(a), delay_ms}; }

struct ChainTest : ::testing::Test {
  runtime::Runtime rt{{.worker_threads = 2, .blocking_threads = 2}};
  runtime::ManualClock clock;
  Fixture fx{&clock};
  scrivanta::testing::LogCapture logs;

  std::shared_ptr<router::StepExecutor> executor(FocusedApp app = FocusedApp::unknown(),
                                                 std::optional<std::string> device = "kbd-1") {
    return router::Router::new_shared(fx.router, std::move(app), std::move(device));
  }
  std::expected<void, StepError> run_step(const Action& action, FocusedApp app = FocusedApp::unknown()) {
    auto exec = executor(std::move(app));
    auto result = rt.block_on(exec->execute(action));
    EXPECT_TRUE(result.has_value());
    return result.value_or(std::unexpected(StepError::rejected("task failed")));
  }
  std::vector<std::string> typed_keys() const {
    std::vector<std::string> out;
    for (const auto& k : fx.injector->typed()) out.push_back(k.display_text());
    return out;
  }
};

TEST_F(ChainTest, StepsRunInOrderAndFailuresDoNotStopTheChain) {
  ActionChain chain;
  chain.pre = {step(keycode("a")), step(Action::MediaKey{protocol::MediaKey::play_pause}), step(keycode("b"))};
  chain.primary = keycode("c", {"ctrl"});
  chain.post = {step(Action::Macro{"m1"}), step(keycode("d"))};
  auto exec = executor();
  auto result = rt.block_on(chain::run_chain(*exec, chain, chain::new_stop_flag(), clock));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, chain::ChainResult::Completed);
  EXPECT_EQ(typed_keys(), (std::vector<std::string>{"a", "b", "Ctrl+c", "d"}));
  auto errored = logs.with_message("chain: step errored — continuing");
  ASSERT_EQ(errored.size(), 2u);
  EXPECT_EQ(errored[0].field("error"), "step type not yet supported");
  EXPECT_EQ(errored[0].field("action"), Action(Action::MediaKey{protocol::MediaKey::play_pause}).diagnostic());
  EXPECT_EQ(errored[0].target, "scrivanta_input_router::chain");
  EXPECT_EQ(errored[1].field("action"), Action(Action::Macro{"m1"}).diagnostic());
  EXPECT_EQ(logs.count("chain: executing step"), 6u);
}

TEST_F(ChainTest, EmptyChainsAndDisabledPrimaries) {
  auto exec = executor();
  auto empty = rt.block_on(chain::run_chain(*exec, ActionChain{}, chain::new_stop_flag(), clock));
  EXPECT_EQ(empty.value(), chain::ChainResult::Empty);
  EXPECT_EQ(logs.count("chain: executing step"), 0u);

  ActionChain disabled;
  disabled.primary = Action::Disabled{};
  auto ran = rt.block_on(chain::run_chain(*exec, disabled, chain::new_stop_flag(), clock));
  EXPECT_EQ(ran.value(), chain::ChainResult::Completed);
  EXPECT_EQ(logs.count("chain: executing step"), 1u);
  EXPECT_EQ(logs.count("chain: step errored — continuing"), 0u);
}

TEST_F(ChainTest, AStopFlagSetBeforeTheChainRunsNothing) {
  ActionChain chain;
  chain.pre = {step(keycode("a"))};
  chain.primary = keycode("b");
  auto stop = chain::new_stop_flag();
  stop->store(true);
  auto exec = executor();
  EXPECT_EQ(rt.block_on(chain::run_chain(*exec, chain, stop, clock)).value(), chain::ChainResult::Cancelled);
  EXPECT_TRUE(fx.injector->typed().empty());
  // A zero delay with the flag set reports the flag.
  EXPECT_FALSE(rt.block_on(chain::step_delay(clock, 0, stop)).value());
  EXPECT_TRUE(rt.block_on(chain::step_delay(clock, 0, chain::new_stop_flag())).value());
}

TEST_F(ChainTest, DelaysAreCappedAtThirtySecondsAndWaitedBeforeTheirStep) {
  struct Case {
    std::uint32_t delay_ms;
    std::chrono::milliseconds waited;
  };
  const Case cases[] = {{45000, 30000ms}, {120000, 30000ms}, {30000, 30000ms}, {1000, 1000ms}, {3, 3ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delay_ms);
    fx.injector->clear();
    ActionChain chain;
    chain.pre = {step(keycode("a")), step(keycode("b"), c.delay_ms)};
    auto exec = executor();
    auto done = rt.block_on([&]() -> asio::awaitable<void> {
      const auto start = clock.now();
      auto flag = chain::new_stop_flag();
      auto op = chain::run_chain(*exec, chain, flag, clock);
      auto task = runtime::spawn(co_await asio::this_coro::executor, std::move(op));
      co_await clock.wait_for_sleepers(1);
      // The first step ran at once; the second waits for its delay.
      EXPECT_EQ(typed_keys(), std::vector<std::string>{"a"});
      clock.advance(c.waited - 1ms);
      if (c.waited > 1ms) {
        co_await clock.wait_for_sleepers(1);
        EXPECT_EQ(typed_keys(), std::vector<std::string>{"a"});
      }
      clock.advance(1ms);
      auto result = co_await task.join();
      EXPECT_EQ(result.value_or(chain::ChainResult::Empty), chain::ChainResult::Completed);
      EXPECT_EQ(clock.now() - start, c.waited);
    }());
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(typed_keys(), (std::vector<std::string>{"a", "b"}));
  }
}

TEST_F(ChainTest, TheStopFlagEndsADelayWithinOneSlice) {
  ActionChain chain;
  chain.pre = {step(keycode("a"), 1000)};
  auto exec = executor();
  auto flag = chain::new_stop_flag();
  auto done = rt.block_on([&]() -> asio::awaitable<void> {
    const auto start = clock.now();
    auto op = chain::run_chain(*exec, chain, flag, clock);
    auto task = runtime::spawn(co_await asio::this_coro::executor, std::move(op));
    for (int slice = 0; slice < 2; ++slice) {
      co_await clock.wait_for_sleepers(1);
      clock.advance(5ms);
    }
    co_await clock.wait_for_sleepers(1);
    clock.advance(2ms);  // 12 ms into the delay
    flag->store(true);
    clock.advance(3ms);  // the slice ends at 15 ms and sees the flag
    auto result = co_await task.join();
    EXPECT_EQ(result.value_or(chain::ChainResult::Empty), chain::ChainResult::Cancelled);
    EXPECT_EQ(clock.now() - start, 15ms);
  }());
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(fx.injector->typed().empty());
}

TEST_F(ChainTest, KeycodeStepsMapModifierNamesAndDropUnknownOnes) {
  struct Case {
    std::vector<std::string> names;
    std::vector<protocol::Modifier> modifiers;
  };
  using M = protocol::Modifier;
  const Case cases[] = {
      {{"Ctrl", "Fn", "SHIFT"}, {M::Ctrl, M::Shift}},
      {{"command", "Option", "control"}, {M::Cmd, M::Alt, M::Ctrl}},
      {{"super", "WIN", "windows", "meta", "opt"}, {M::Meta, M::Meta, M::Meta, M::Meta, M::Alt}},
      {{"hyper", ""}, {}},
  };
  for (const Case& c : cases) {
    fx.injector->clear();
    ASSERT_TRUE(run_step(keycode("k", c.names)).has_value());
    auto typed = fx.injector->typed();
    ASSERT_EQ(typed.size(), 1u);
    EXPECT_EQ(typed[0].modifiers, c.modifiers);
    EXPECT_EQ(typed[0].key, "k");
  }
  fx.injector->fail_with(InjectError::os_refused("not allowed"));
  EXPECT_EQ(run_step(keycode("k")).error(), StepError::rejected("not allowed"));
  fx.injector->fail_with(InjectError::unknown_key("k"));
  EXPECT_EQ(run_step(keycode("k")).error(), StepError::rejected("unknown key `k`"));
}

TEST_F(ChainTest, WriterActionSteps) {
  struct Case {
    const char* what;
    std::optional<VendorOutcome> handler;  // none: no handler registered
    FocusedApp focused;
    const char* id;
    std::optional<std::string> error;  // display text; none: success
    std::vector<std::string> typed;
  };
  const Case cases[] = {
      {"handler completes", VendorOutcome::completed(), FocusedApp::unknown(), "writer.bold", std::nullopt, {}},
      {"handler fails",
       VendorOutcome::failed("bus gone"),
       FocusedApp::unknown(),
       "writer.bold",
       "step rejected by host: bus gone",
       {}},
      {"handler declines",
       VendorOutcome::declined("busy"),
       FocusedApp::unknown(),
       "writer.bold",
       "step rejected by host: declined: busy",
       {}},
      {"catalog keystroke of the application",
       std::nullopt,
       FocusedApp{"Word", "word", 1},
       "writer.bold",
       std::nullopt,
       {"Ctrl+Shift+B"}},
      {"unknown application gets _default",
       std::nullopt,
       FocusedApp::unknown(),
       "writer.bold",
       std::nullopt,
       {"Ctrl+B"}},
      {"no mapping",
       std::nullopt,
       FocusedApp::unknown(),
       "writer.none",
       "step rejected by host: no catalog mapping for writer action `writer.none`",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture local(&clock);
    if (c.handler) local.router->register_vendor_handler(c.id, std::make_shared<ScriptedHandler>(*c.handler));
    auto exec = router::Router::new_shared(local.router, c.focused, "kbd-1");
    auto result = rt.block_on(exec->execute(Action::WriterAction{c.id, std::nullopt})).value();
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().display(), *c.error);
    } else {
      EXPECT_TRUE(result.has_value());
    }
    std::vector<std::string> typed;
    for (const auto& k : local.injector->typed()) typed.push_back(k.display_text());
    EXPECT_EQ(typed, c.typed);
  }
  // Steps write no routing lines and make no accessibility check.
  fx.probe->set(accessibility::AccessibilityStatus::Denied);
  EXPECT_TRUE(run_step(Action::WriterAction{"writer.bold", std::nullopt}).has_value());
  EXPECT_EQ(fx.injector->typed().size(), 1u);
  EXPECT_EQ(logs.count("writer-action: injecting keystroke"), 0u);

  fx.catalog->poison();
  EXPECT_EQ(run_step(Action::WriterAction{"writer.bold", std::nullopt}).error().display(),
            "step rejected by host: catalog poisoned: " + std::string(catalog::kPoisonText));
}

TEST_F(ChainTest, WriterActionStepGivesUpOnASlowHandler) {
  auto handler = std::make_shared<ScriptedHandler>(VendorOutcome::completed(), &clock, 11s);
  fx.router->register_vendor_handler("writer.bold", handler);
  auto exec = executor();
  auto done = rt.block_on([&]() -> asio::awaitable<void> {
    const Action action = Action::WriterAction{"writer.bold", std::nullopt};  // outlives the lazy call
    auto op = exec->execute(action);
    auto task = runtime::spawn(co_await asio::this_coro::executor, std::move(op));
    co_await clock.wait_for_sleepers(2);
    clock.advance(10s);
    auto result = co_await task.join();
    const bool refused = result.has_value() && !result->has_value();
    EXPECT_TRUE(refused);
    if (refused) {
      EXPECT_EQ(result->error().display(), "step rejected by host: still running after 10 s; stopped waiting for it");
    }
  }());
  ASSERT_TRUE(done.has_value());
  EXPECT_FALSE(handler->finished());
}

TEST_F(ChainTest, LauncherStepsRunOnThePoolAndExplainRefusals) {
  EXPECT_TRUE(run_step(Action::LauncherApp{"org.example.Editor"}).has_value());
  EXPECT_TRUE(run_step(Action::LauncherUrl{"ftp://example.org", true}).has_value());
  EXPECT_EQ(fx.launcher->calls(),
            (std::vector<LaunchCall>{{"app", "org.example.Editor", false}, {"url", "ftp://example.org", true}}));
  struct Case {
    LaunchError error;
    const char* text;
  };
  const Case cases[] = {
      {LaunchError::scheme_not_allowed("ftp"),
       "step rejected by host: URL scheme `ftp` is not on the allowlist; set `confirmed_unsafe_scheme = true` on the "
       "binding to opt in"},
      {LaunchError::scheme_denied("javascript"),
       "step rejected by host: URL scheme `javascript` is permanently denied; no per-binding opt-in can launch it"},
      {LaunchError::invalid_target("-x"), "step rejected by host: invalid launch target: -x"},
  };
  for (const Case& c : cases) {
    fx.launcher->fail_with(c.error);
    EXPECT_EQ(run_step(Action::LauncherUrl{"x:y", false}).error().display(), c.text);
  }
  fx.launcher->throw_on_launch("pool job broke");
  EXPECT_EQ(run_step(Action::LauncherApp{"editor"}).error().display(),
            "step rejected by host: OS refused launch: launch task failed: pool job broke");
}

TEST_F(ChainTest, DeviceStepsQueueForTheDeviceActionTask) {
  EXPECT_EQ(run_step(Action::TimerAction{protocol::TimerAction::reset}).error(), StepError::unsupported());
  auto [tx, rx] = router::make_device_action_queue();
  fx.router->set_device_action_sink(std::move(tx));
  EXPECT_TRUE(run_step(Action::TimerAction{protocol::TimerAction::reset}).has_value());
  EXPECT_TRUE(run_step(Action::TallyglassAction{protocol::TallyglassAction::toggle_display}).has_value());
  EXPECT_EQ(rx.try_receive().value(), (router::DeviceAction{"kbd-1", router::DeviceActionKind::Timer, 2}));
  EXPECT_EQ(rx.try_receive().value(), (router::DeviceAction{"kbd-1", router::DeviceActionKind::Tallyglass, 2}));
  { auto gone = std::move(rx); }
  EXPECT_EQ(run_step(Action::TimerAction{protocol::TimerAction::start}).error().display(),
            "step rejected by host: device-action sink closed");
}

TEST_F(ChainTest, KeyboardSideStepsAreUnsupportedAndDisabledSucceeds) {
  const Action unsupported[] = {Action::Macro{"m"}, Action::LayerMod{1, protocol::LayerMode::toggle},
                                Action::MediaKey{protocol::MediaKey::stop}};
  for (const Action& a : unsupported) EXPECT_EQ(run_step(a).error(), StepError::unsupported()) << a.diagnostic();
  EXPECT_TRUE(run_step(Action::Disabled{}).has_value());
  EXPECT_TRUE(fx.injector->typed().empty());
  EXPECT_TRUE(fx.launcher->calls().empty());
}

}  // namespace
