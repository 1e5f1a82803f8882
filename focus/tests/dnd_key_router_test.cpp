// The focus subsystem behind the real input router: a profile's launches reach the router's
// launcher through its step executor (and a target the launch rules refuse never does), and the
// do-not-disturb key handler, registered under "scrivanta.focus.toggle", serves the writer action
// of the pressing keyboard and declines a press while the gate is held.

#include <gtest/gtest.h>

#include <mutex>

#include "scrivanta/focus/activation.hpp"
#include "scrivanta/input_router/catalog.hpp"
#include "scrivanta/input_router/router.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/focus_fakes.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace {

namespace focus = scrivanta::focus;
namespace runtime = scrivanta::runtime;
namespace ir = scrivanta::input_router;
namespace testing_ = scrivanta::testing;
using scrivanta::platform::focused_app::FocusedApp;

// Fills the injector place in the router's parts. These tests press only the do-not-disturb key,
// so its error is never part of an expected result.
class NoInjector final : public ir::injector::KeystrokeInjector {
 public:
  std::expected<void, ir::InjectError> inject(const scrivanta::protocol::Keystroke&) override {
    return std::unexpected(ir::InjectError::not_implemented());
  }
  std::string_view name() const override { return "none"; }
};

class UnknownProbe final : public ir::accessibility::AccessibilityProbe {
 public:
  ir::accessibility::AccessibilityStatus status() const override {
    return ir::accessibility::AccessibilityStatus::Unknown;
  }
  std::optional<std::string> repair_url() const override { return std::nullopt; }
};

// Records what reaches the launcher, in order, as text. Launches can run on the runtime's worker
// threads while the test thread reads, so both sides take the mutex and calls() hands out a copy.
class RecordingLauncher final : public ir::launcher::AppLauncher {
 public:
  std::expected<void, ir::LaunchError> open_url(std::string_view url, bool confirmed) override {
    std::lock_guard lock(mutex_);
    // A confirmed URL gets a suffix, so an expected entry without it also checks that the router
    // passed confirmed as false.
    calls_.push_back("url " + std::string(url) + (confirmed ? " confirmed" : ""));
    return {};
  }
  std::expected<void, ir::LaunchError> launch_app(std::string_view target) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("app " + std::string(target));
    return {};
  }
  std::string_view name() const override { return "recording"; }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

struct DndKeyRouterTest : ::testing::Test {
  runtime::Runtime rt{{.worker_threads = 2, .blocking_threads = 2}};
  testing_::TempDir dir;
  std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();
  std::shared_ptr<ir::router::Router> router;
  std::shared_ptr<testing_::ScriptedOsToggle> os = std::make_shared<testing_::ScriptedOsToggle>();
  std::shared_ptr<testing_::RecordingFocusEffects> effects = std::make_shared<testing_::RecordingFocusEffects>();
  std::shared_ptr<testing_::RecordingToastSink> toasts = std::make_shared<testing_::RecordingToastSink>();
  focus::ActivationContext context;

  void SetUp() override {
    // An empty catalog is enough, because press() names the writer action by its id and needs no
    // entry to find it.
    auto catalog = ir::catalog::Catalog::empty(std::nullopt, ir::catalog::AppOs::linux);
    ASSERT_TRUE(catalog.has_value());
    router = ir::router::Router::create(
        ir::router::RouterParts{.catalog = std::make_shared<ir::catalog::SharedCatalog>(std::move(*catalog)),
                                .injector = std::make_shared<NoInjector>(),
                                .accessibility = std::make_shared<UnknownProbe>(),
                                .launcher = launcher,
                                .clock = nullptr});
    auto made = focus::FocusManager::create(dir.path(), focus::FocusManager::Parts{os, effects});
    ASSERT_TRUE(made.has_value());
    // The start-up step executor: the unknown application, no keyboard.
    context = focus::ActivationContext{
        *made, ir::router::Router::new_shared(router, FocusedApp::unknown(), std::nullopt), toasts};
    // Registered last because the handler is built from the context, which must already hold the
    // manager and the step executor. Handler and fixture share one gate: when a test sets
    // context.gate, the handler declines.
    router->register_vendor_handler(std::string(focus::kDndActionId), focus::dnd_key_handler(context));
  }

  void hold_active(focus::FocusProfile p) {
    focus::FocusProfilesDoc doc;
    // The id is read before p is moved into the list; the other way round it would be read from a
    // moved-from profile.
    doc.active_id = p.id;
    doc.profiles.push_back(std::move(p));
    auto replaced = rt.block_on(
        [](std::shared_ptr<focus::FocusManager> m, focus::FocusProfilesDoc d) -> boost::asio::awaitable<void> {
          auto lock = co_await m->lock_document();
          *lock = std::move(d);
        }(context.manager, std::move(doc)));
    ASSERT_TRUE(replaced.has_value());
  }

  // Runs the key's action through the router for the given keyboard and returns when the action is
  // done. has_value() only says that the action ran to its end; how the handler answered shows in
  // the log.
  void press(std::string device) {
    auto done = rt.block_on(ir::router::handle_writer_action(
        std::string(focus::kDndActionId), ir::router::RouteContext{FocusedApp::unknown(), std::move(device), router}));
    ASSERT_TRUE(done.has_value());
  }
};

TEST_F(DndKeyRouterTest, AKeyPressTogglesTheActiveProfileAndItsLaunchesReachTheLauncher) {
  focus::FocusProfile p;
  p.id = "sprint";
  p.name = "Sprint";
  p.schema_version = 2;
  p.effects.timer = focus::TimerEffect{600};
  // A URL with blanks around it, a scheme the launch rules refuse, and an application id. The
  // refused one sits in the middle, so the launch after it shows that a refusal doesn't stop the
  // rest.
  for (std::string target : {" https://example.com/write ", "javascript:alert(1)", "org.gnome.TextEditor"}) {
    p.effects.app_launches.push_back(focus::AppLaunchEffect{target});
  }
  hold_active(p);
  testing_::LogCapture logs;

  press("kbd-9");
  EXPECT_EQ(logs.count("writer-action: vendor handler intercepted"), 1u);
  EXPECT_EQ(logs.count("writer-action: vendor handler completed"), 1u);
  // The URL arrives without its blanks. The list is read right after the press, so the launches
  // have to be finished before the action returns.
  EXPECT_EQ(launcher->calls(), (std::vector<std::string>{"url https://example.com/write", "app org.gnome.TextEditor"}));
  // The step executor was made without a keyboard, yet the timer effect names "kbd-9": the device
  // comes from the press, through the route context.
  EXPECT_EQ(effects->calls(), (std::vector<testing_::EffectCall>{{"timer", "kbd-9", 600}}));
  EXPECT_EQ(os->enables(), 1u);
  EXPECT_TRUE(context.manager->engaged());

  // Pressing again ends the session: the desktop is disabled once and the launch list keeps its
  // two entries, as ending a session launches nothing.
  press("kbd-9");
  EXPECT_EQ(os->disables(), 1u);
  EXPECT_FALSE(context.manager->engaged());
  EXPECT_EQ(launcher->calls().size(), 2u);
  EXPECT_FALSE(context.gate->load());
}

TEST_F(DndKeyRouterTest, APressWhileTheGateIsHeldIsDeclinedAndToasted) {
  focus::FocusProfile p;
  p.id = "plain";
  p.name = "Plain";
  p.schema_version = 2;
  hold_active(p);
  // Held as the device-event tasks hold it while a chain with the key's action is queued.
  context.gate->store(true);
  testing_::LogCapture logs;

  press("kbd-1");
  auto declined = logs.with_message("writer-action: vendor handler declined");
  ASSERT_EQ(declined.size(), 1u);
  // The handler's reason for declining reaches the router's log unchanged. The press is turned
  // away before the desktop is asked, so the enable count stays at zero.
  EXPECT_EQ(declined[0].field("message"), "a focus activation is already running");
  EXPECT_EQ(toasts->titles(), std::vector<std::string>{"Focus is still changing"});
  EXPECT_EQ(os->enables(), 0u);
  EXPECT_TRUE(context.gate->load()) << "a refused press leaves the holder's gate alone";
}

}  // namespace
