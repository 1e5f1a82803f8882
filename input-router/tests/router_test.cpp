// The writer-action router over a real in-memory catalog: who serves a signal (a vendor handler
// or the catalog), what reaches the injector, what each outcome logs, the device-action sink and
// the launch failure texts.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

#include <boost/asio/this_coro.hpp>

#include "router_fakes.hpp"
#include "scrivanta/input_router/router.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace {

using namespace scrivanta::input_router;
using namespace scrivanta::input_router::testing;
using router::VendorOutcome;
using scrivanta::platform::LogLevel;
using scrivanta::platform::focused_app::FocusedApp;
using scrivanta::protocol::Keystroke;
namespace runtime = scrivanta::runtime;
namespace asio = boost::asio;
using namespace std::chrono_literals;

FocusedApp app_with_id(std::string id) { return FocusedApp{id + " app", id, 42}; }

struct RouterTest : ::testing::Test {
  runtime::Runtime rt{{.worker_threads = 2, .blocking_threads = 2}};
  Fixture fx;
  scrivanta::testing::LogCapture logs;

  void serve(std::string action_id, FocusedApp focused, std::optional<std::string> device = "kbd-1") {
    auto done = rt.block_on(router::handle_writer_action(
        std::move(action_id), router::RouteContext{std::move(focused), std::move(device), fx.router}));
    ASSERT_TRUE(done.has_value());
  }
};

TEST_F(RouterTest, CatalogDecidesTheKeystrokeForTheFocusedApplication) {
  struct Case {
    const char* what;
    FocusedApp focused;
    const char* action;
    std::optional<std::string> typed;  // display text of the injected keystroke
    std::string source;
  };
  const Case cases[] = {
      {"application entry", app_with_id("word"), "writer.bold", "Ctrl+Shift+B", "word"},
      {"override before the application file", app_with_id("word"), "writer.undo", "Ctrl+Alt+Z", "word"},
      {"explicit none ends the search", app_with_id("word"), "writer.italic", std::nullopt, ""},
      {"application without the action falls to _default", app_with_id("word"), "writer.redo", "Ctrl+Y", "_default"},
      {"unknown application is served from _default", FocusedApp::unknown(), "writer.bold", "Ctrl+B", "_default"},
      {"uncatalogued application with an override", app_with_id("notes"), "writer.bold", "Meta+B", "notes"},
      {"nothing maps the action", app_with_id("word"), "writer.nothing", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fx.injector->clear();
    logs.clear();
    serve(c.action, c.focused);
    auto typed = fx.injector->typed();
    if (!c.typed) {
      EXPECT_TRUE(typed.empty());
      auto lines = logs.with_message("writer-action: no mapping; ignoring");
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].field("action_id"), c.action);
      EXPECT_EQ(lines[0].level, LogLevel::Debug);
      continue;
    }
    ASSERT_EQ(typed.size(), 1u);
    EXPECT_EQ(typed[0].display_text(), *c.typed);
    auto lines = logs.with_message("writer-action: injecting keystroke");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].field("source_bundle_id"), c.source);
    EXPECT_EQ(lines[0].field("keystroke"), *c.typed);
    EXPECT_EQ(lines[0].field("injector"), "recording");
    EXPECT_EQ(lines[0].target, "scrivanta_input_router::router");
  }
}

TEST_F(RouterTest, VendorHandlerOutcomesAreLoggedAndNeverFallBackToTheCatalog) {
  struct Case {
    VendorOutcome outcome;
    const char* message;
    LogLevel level;
    const char* field;  // the `message` field, or "<absent>"
  };
  const Case cases[] = {
      {VendorOutcome::completed(), "writer-action: vendor handler completed", LogLevel::Debug, "<absent>"},
      {VendorOutcome::failed("bus gone"), "writer-action: vendor handler failed", LogLevel::Warn, "bus gone"},
      {VendorOutcome::declined("already switching"), "writer-action: vendor handler declined", LogLevel::Info,
       "already switching"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    logs.clear();
    auto handler = std::make_shared<ScriptedHandler>(c.outcome);
    // The catalog maps writer.bold for every application, so any fall-back would type it.
    fx.router->register_vendor_handler("writer.bold", handler);
    serve("writer.bold", app_with_id("word"), "kbd-7");
    EXPECT_TRUE(fx.injector->typed().empty());
    EXPECT_EQ(handler->devices(), std::vector<std::optional<std::string>>{"kbd-7"});
    EXPECT_EQ(logs.count("writer-action: vendor handler intercepted"), 1u);
    auto lines = logs.with_message(c.message);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, c.level);
    EXPECT_EQ(lines[0].field("action_id"), "writer.bold");
    EXPECT_EQ(lines[0].field("message"), c.field);
    EXPECT_EQ(logs.count("writer-action: injecting keystroke"), 0u);
  }
}

TEST_F(RouterTest, HandlerIdsMatchExactlyAndASecondRegistrationReplacesTheFirst) {
  auto first = std::make_shared<ScriptedHandler>(VendorOutcome::completed());
  auto second = std::make_shared<ScriptedHandler>(VendorOutcome::completed());
  fx.router->register_vendor_handler("writer.bold", first);
  fx.router->register_vendor_handler("writer.bold", second);
  EXPECT_EQ(fx.router->vendor_handler("writer.bold"), second);
  EXPECT_EQ(fx.router->vendor_handler("Writer.Bold"), nullptr);

  serve("Writer.Bold", FocusedApp::unknown());
  EXPECT_TRUE(first->devices().empty());
  EXPECT_TRUE(second->devices().empty());
  // Not the handler's id, and not in the catalog either: one debug line, nothing typed.
  EXPECT_EQ(logs.count("writer-action: no mapping; ignoring"), 1u);

  serve("writer.bold", FocusedApp::unknown());
  EXPECT_TRUE(first->devices().empty());
  EXPECT_EQ(second->devices().size(), 1u);
}

TEST_F(RouterTest, SlowHandlerIsAbandonedAfterTenSeconds) {
  runtime::ManualClock clock;
  Fixture slow_fx(&clock);
  auto handler = std::make_shared<ScriptedHandler>(VendorOutcome::completed(), &clock, 11s);
  slow_fx.router->register_vendor_handler("writer.bold", handler);
  auto done = rt.block_on([&]() -> asio::awaitable<void> {
    router::RouteContext context{FocusedApp::unknown(), std::nullopt, slow_fx.router};
    auto task =
        runtime::spawn(co_await asio::this_coro::executor, router::handle_writer_action("writer.bold", context));
    co_await clock.wait_for_sleepers(2);  // the handler's own 11 s and the 10 s deadline
    clock.advance(9999ms);
    EXPECT_EQ(logs.count("writer-action: vendor handler still running; stopped waiting"), 0u);
    clock.advance(1ms);
    auto joined = co_await task.join();
    EXPECT_TRUE(joined.has_value());
  }());
  ASSERT_TRUE(done.has_value());
  auto lines = logs.with_message("writer-action: vendor handler still running; stopped waiting");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].field("timeout_ms"), "10000");
  EXPECT_EQ(lines[0].level, LogLevel::Warn);
  EXPECT_EQ(logs.count("writer-action: vendor handler completed"), 0u);
  EXPECT_FALSE(handler->finished());
  EXPECT_TRUE(slow_fx.injector->typed().empty());
}

TEST_F(RouterTest, DeniedAccessibilityStopsInjectionAndUnknownDoesNot) {
  fx.probe->set(accessibility::AccessibilityStatus::Denied);
  serve("writer.bold", app_with_id("word"));
  EXPECT_TRUE(fx.injector->typed().empty());
  auto denied = logs.with_message("writer-action: accessibility permission denied; not injecting");
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0].field("keystroke"), "Ctrl+Shift+B");
  EXPECT_EQ(denied[0].field("source_bundle_id"), "word");

  fx.probe->set(accessibility::AccessibilityStatus::Unknown);
  serve("writer.bold", app_with_id("word"));
  EXPECT_EQ(fx.injector->typed().size(), 1u);
  EXPECT_EQ(accessibility::LinuxProbe().status(), accessibility::AccessibilityStatus::Unknown);
  EXPECT_EQ(accessibility::LinuxProbe().repair_url(), std::nullopt);
}

TEST_F(RouterTest, PoisonedCatalogDropsTheSignal) {
  fx.catalog->poison();
  serve("writer.bold", app_with_id("word"));
  EXPECT_TRUE(fx.injector->typed().empty());
  auto lines = logs.with_message("catalog lock poisoned; dropping signal");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].field("error"), std::string(catalog::kPoisonText));
}

TEST_F(RouterTest, InjectionResultsAreClassified) {
  struct Case {
    std::expected<void, InjectError> result;
    InjectionOutcome outcome;
    const char* message;  // nullptr: nothing logged
    const char* error;
  };
  const Case cases[] = {
      {{}, InjectionOutcome::Injected, nullptr, ""},
      {std::unexpected(InjectError::os_refused("no access")), InjectionOutcome::PermissionDenied,
       "writer-action: injector reports permission denied", "OS refused keystroke injection: no access"},
      {std::unexpected(InjectError::unknown_key("Foo")), InjectionOutcome::Failed,
       "writer-action: injector failed; falling back to firmware dual-binding", "unknown key `Foo`"},
      {std::unexpected(InjectError::backend("X11 initialisation failed: cannot open display")),
       InjectionOutcome::Failed, "writer-action: injector failed; falling back to firmware dual-binding",
       "injection backend error: X11 initialisation failed: cannot open display"},
  };
  for (const Case& c : cases) {
    logs.clear();
    EXPECT_EQ(router::classify_injection("writer.bold", c.result), c.outcome);
    if (!c.message) {
      EXPECT_TRUE(logs.events().empty());
      continue;
    }
    auto lines = logs.with_message(c.message);
    ASSERT_EQ(lines.size(), 1u) << c.message;
    EXPECT_EQ(lines[0].field("error"), c.error);
    EXPECT_EQ(lines[0].field("action_id"), "writer.bold");
  }
}

TEST_F(RouterTest, InjectorFailuresOfASignalAreLoggedAndAFailedPoolJobIsABackendError) {
  fx.injector->fail_with(InjectError::unknown_key("B"));
  serve("writer.bold", app_with_id("word"));
  EXPECT_EQ(logs.count("writer-action: injector failed; falling back to firmware dual-binding"), 1u);

  fx.injector->throw_on_inject("the injector broke");
  auto result = rt.block_on(router::inject_on_blocking_pool(*fx.router, Keystroke::parse("ctrl+b").value()));
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error(), InjectError::backend("injection task failed: the injector broke"));
  EXPECT_EQ(result->error().display(), "injection backend error: injection task failed: the injector broke");
}

TEST_F(RouterTest, DeviceActionSink) {
  const router::DeviceAction action{"kbd-1", router::DeviceActionKind::Timer, 2};
  auto before = fx.router->send_device_action(action);
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().display(), "step type not yet supported");

  auto [first_tx, first_rx] = router::make_device_action_queue();
  fx.router->set_device_action_sink(std::move(first_tx));
  ASSERT_TRUE(fx.router->send_device_action(action).has_value());
  auto received = first_rx.try_receive();
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(*received, action);

  // A new sink drops the old sender: its queue ends for its receiver.
  auto [second_tx, second_rx] = router::make_device_action_queue();
  fx.router->set_device_action_sink(std::move(second_tx));
  auto after_replace = first_rx.try_receive();
  ASSERT_FALSE(after_replace.has_value());
  EXPECT_EQ(after_replace.error(), runtime::TryReceiveError::Closed);

  // Many actions queue without waiting: the queue has no bound a chain would wait on.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(fx.router->send_device_action(action).has_value());

  { auto gone = std::move(second_rx); }
  auto closed = fx.router->send_device_action(action);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().display(), "step rejected by host: device-action sink closed");
}

TEST(LaunchFailureMessage, SchemeRefusalsNameTheOptInAndOthersKeepTheirText) {
  struct Case {
    LaunchError error;
    const char* text;
  };
  const Case cases[] = {
      {LaunchError::scheme_not_allowed("vbscript"),
       "URL scheme `vbscript` is not on the allowlist; set `confirmed_unsafe_scheme = true` on the binding to opt in"},
      {LaunchError::scheme_denied("javascript"),
       "URL scheme `javascript` is permanently denied; no per-binding opt-in can launch it"},
      {LaunchError::os_refused("spawn `gtk-launch`: No such file"),
       "OS refused launch: spawn `gtk-launch`: No such file"},
      {LaunchError::invalid_target("-x"), "invalid launch target: -x"},
      {LaunchError::not_implemented(), "launcher not yet implemented for this platform"},
  };
  for (const Case& c : cases) EXPECT_EQ(router::launch_failure_message(c.error), c.text);
}

TEST(ErrorTexts, EveryVariantDisplaysItsText) {
  const std::pair<InjectError, const char*> inject[] = {
      {InjectError::os_refused("m"), "OS refused keystroke injection: m"},
      {InjectError::unknown_key("k"), "unknown key `k`"},
      {InjectError::unsupported_modifier("fn"), "unsupported modifier `fn` for this platform"},
      {InjectError::not_implemented(), "keystroke injection not yet implemented for this platform"},
      {InjectError::secure_input(), "secure event input is active; refusing to inject"},
      {InjectError::elevated_target(),
       "foreground window runs at a higher integrity level (admin); refusing to inject"},
      {InjectError::backend("b"), "injection backend error: b"},
  };
  for (const auto& [e, text] : inject) EXPECT_EQ(e.display(), text);
  const std::pair<LaunchError, const char*> launch[] = {
      {LaunchError::scheme_not_allowed("ftp"),
       "URL scheme `ftp` is not on the allowlist and not confirmed by the binding"},
      {LaunchError::scheme_denied("data"), "URL scheme `data` is permanently denied and cannot be launched"},
      {LaunchError::os_refused("x"), "OS refused launch: x"},
  };
  for (const auto& [e, text] : launch) EXPECT_EQ(e.display(), text);
  EXPECT_EQ(StepError::unsupported().display(), "step type not yet supported");
  EXPECT_EQ(StepError::rejected("r").display(), "step rejected by host: r");
}

}  // namespace
