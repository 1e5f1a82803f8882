// The activation gate and the do-not-disturb key: one activation at a time, the key's answers to
// the router, activation by profile name or id, and the gate opening again on every way an
// activation ends, with the real manager and store and scripted desktop, device and launch doubles.

#include <gtest/gtest.h>

#include "scrivanta/focus/activation.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/focus_fakes.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace {

namespace focus = scrivanta::focus;
namespace runtime = scrivanta::runtime;
namespace asio = boost::asio;
namespace testing_ = scrivanta::testing;
using scrivanta::input_router::router::VendorOutcome;
using scrivanta::platform::LogLevel;
using namespace std::chrono_literals;

// Sets no effects, so activating such a profile launches nothing; tests that need a slow
// activation add an app launch themselves.
focus::FocusProfile profile(std::string id, std::string name) {
  focus::FocusProfile p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.schema_version = 2;
  return p;
}

struct ActivationTest : ::testing::Test {
  runtime::Runtime rt{{.worker_threads = 2, .blocking_threads = 2}};
  // The executor, the manager and the context all hold this clock's address, so it is declared
  // before them and destroyed after them. Its time moves only when a test calls advance(), which
  // lets a test hold an activation in the middle of a launch for as long as it needs.
  runtime::ManualClock clock;
  testing_::TempDir dir;
  std::shared_ptr<testing_::ScriptedOsToggle> os = std::make_shared<testing_::ScriptedOsToggle>();
  std::shared_ptr<testing_::RecordingFocusEffects> effects = std::make_shared<testing_::RecordingFocusEffects>();
  // Every launch step takes 25 s on the manual clock.
  std::shared_ptr<testing_::RecordingStepExecutor> executor =
      std::make_shared<testing_::RecordingStepExecutor>(&clock, 25s);
  std::shared_ptr<testing_::RecordingToastSink> toasts = std::make_shared<testing_::RecordingToastSink>();
  focus::ActivationContext context;

  void SetUp() override {
    auto made = focus::FocusManager::create(dir.path(), focus::FocusManager::Parts{os, effects, &clock});
    ASSERT_TRUE(made.has_value()) << made.error().display();
    // Each test gets a gate of its own, so a gate left held by one test can't refuse the
    // activations of the next.
    context =
        focus::ActivationContext{*made, executor, toasts, focus::new_activation_gate(), focus::kActivationWait, &clock};
  }

  // Replaces the manager's whole document under its lock. The manager and the document are
  // coroutine parameters rather than lambda captures, so the coroutine's own frame owns them
  // across the wait for the lock.
  void hold(focus::FocusProfilesDoc doc) {
    auto replaced =
        rt.block_on([](std::shared_ptr<focus::FocusManager> m, focus::FocusProfilesDoc d) -> asio::awaitable<void> {
          auto lock = co_await m->lock_document();
          *lock = std::move(d);
        }(context.manager, std::move(doc)));
    ASSERT_TRUE(replaced.has_value());
  }
  focus::FocusProfilesDoc current() {
    auto doc = rt.block_on([](std::shared_ptr<focus::FocusManager> m) -> asio::awaitable<focus::FocusProfilesDoc> {
      auto lock = co_await m->lock_document();
      co_return *lock;
    }(context.manager));
    return doc.value();
  }

  // One activation run to its end: what its started channel said and its report.
  struct Ended {
    std::optional<focus::ActivationStart> started;
    std::optional<focus::ActivationReport> report;
  };
  // Starts an activation and waits for both of its messages, the start first and then the report.
  // Without a reference it toggles whatever is current: the active profile is engaged, or a
  // running session is ended, which is why tests call activate(std::nullopt) to clean up. Launch
  // steps sleep on the manual clock, so a profile with launches would block here, as nothing
  // advances the clock.
  Ended activate(std::optional<std::string> reference, std::optional<std::string> device = std::nullopt) {
    auto ended = rt.block_on([](focus::ActivationContext c, std::optional<std::string> r,
                                std::optional<std::string> d) -> asio::awaitable<Ended> {
      auto begun = co_await focus::begin_activation(c, std::move(r), std::move(d));
      // EXPECT rather than ASSERT: a failing ASSERT does a plain return, which a coroutine doesn't
      // allow. The check after it leaves by co_return instead.
      EXPECT_TRUE(begun.has_value());
      Ended out;
      if (!begun) co_return out;
      auto start = co_await begun->started.receive();
      if (start) out.started = std::move(*start);
      auto report = co_await begun->report.receive();
      if (report) out.report = std::move(*report);
      co_return out;
    }(context, std::move(reference), std::move(device)));
    EXPECT_TRUE(ended.has_value());
    return ended.value_or(Ended{});
  }

  // True while an activation holds the gate. Tests read it straight after the report arrives, so
  // the gate has to be open again by then, not some time later.
  bool busy() const { return context.gate->load(); }
};

TEST_F(ActivationTest, ByNameOrIdTheFirstMatchingProfileInListOrderBecomesActiveAndIsToggled) {
  struct Case {
    std::string reference;
    std::string toggled;
  };
  // "Second" is named like the first profile's id: list order decides.
  focus::FocusProfilesDoc doc;
  // Ids and names are both searched. "alpha" fits the first profile by id and the second by name,
  // and the first wins; "beta" fits only the second, by id.
  doc.profiles = {profile("alpha", "Deep Work"), profile("beta", "alpha"), profile("gamma", "Ünïcode Name")};
  doc.active_id = "gamma";
  // "DEEP WORK" finds "Deep Work" because ASCII letters match in either case. In "Ünïcode NAME"
  // the accented letters are spelled exactly as in the profile and only ASCII letters differ in
  // case, so it still matches.
  const std::vector<Case> cases = {
      {"deep work", "alpha"}, {"DEEP WORK", "alpha"}, {"alpha", "alpha"}, {"beta", "beta"}, {"Ünïcode NAME", "gamma"},
  };
  for (const auto& c : cases) {
    // Puts "gamma" back as the active profile, since the case before has changed it. In the last
    // case the named profile is already the active one, and a save is expected all the same.
    hold(doc);
    // Subscribed after hold() and before the activation, so the document received below comes from
    // the activation. try_receive() doesn't wait: the broadcast must have been sent by the time
    // the report is in.
    auto changes = context.manager->subscribe();
    Ended ended = activate(c.reference);
    ASSERT_TRUE(ended.started.has_value()) << c.reference;
    auto* started = std::get_if<focus::ActivationStart::Started>(&ended.started->value);
    ASSERT_NE(started, nullptr) << c.reference;
    EXPECT_EQ(started->profile_id, c.toggled);
    ASSERT_TRUE(ended.report.has_value());
    EXPECT_EQ(ended.report->activated_profile_id, c.toggled) << c.reference;
    EXPECT_EQ(current().active_id, c.toggled);
    auto saved = changes.try_receive();
    ASSERT_TRUE(saved.has_value()) << "making the profile active saves and broadcasts";
    EXPECT_EQ(saved->active_id, c.toggled);
    EXPECT_FALSE(busy());
    // End the session again for the next case.
    activate(std::nullopt);
    ASSERT_FALSE(context.manager->engaged());
  }
}

TEST_F(ActivationTest, AReferenceThatMatchesNothingIsRefusedBeforeTheToggle) {
  focus::FocusProfilesDoc doc;
  doc.profiles = {profile("alpha", "Deep Work")};
  doc.active_id = "alpha";
  hold(doc);
  // Only A-Z and a-z fold: "Ü" and "ü" differ.
  doc.profiles.push_back(profile("gamma", "Ünïcode Name"));
  hold(doc);
  // Names ignore ASCII case but ids don't, so "ALPHA" misses the id "alpha". White space inside a
  // name counts too: "Deep  Work" with two spaces is not "Deep Work".
  const std::vector<std::string> references = {"Deep  Work", "ALPHA", "nothing", "ünïcode name", ""};
  for (const auto& reference : references) {
    Ended ended = activate(reference);
    ASSERT_TRUE(ended.started.has_value());
    auto* refused = std::get_if<focus::ActivationStart::Refused>(&ended.started->value);
    ASSERT_NE(refused, nullptr) << reference;
    EXPECT_EQ(std::get<focus::NoProfileNamed>(refused->error).reference, reference);
    // A refused activation still sends a report, so a caller waiting for one isn't left hanging.
    // For the reference "nothing" the message is "no focus profile named nothing".
    EXPECT_EQ(ended.report, (focus::ActivationReport{std::nullopt, "no focus profile named " + reference}));
    EXPECT_FALSE(busy());
  }
  EXPECT_EQ(current().active_id, "alpha");
  EXPECT_EQ(os->enables(), 0u);
}

TEST_F(ActivationTest, AStoreFailureWhileMakingTheProfileActiveIsRefusedWithItsText) {
  focus::FocusProfilesDoc doc;
  doc.profiles = {profile("alpha", "Deep Work"), profile("beta", "Sprint")};
  doc.active_id = "alpha";
  hold(doc);
  const auto file = dir.path() / "focus-profiles.json";
  // Puts a directory with something in it where the store's file belongs, so the store can't write
  // the document there. remove() only returns false when the file doesn't exist yet, so the setup
  // works either way.
  std::filesystem::remove(file);
  std::filesystem::create_directories(file / "blocker");

  // "sprint" names the profile that isn't active, so the activation has to save a new active id
  // and meets the blocked path. The save comes before the toggle, which is why the desktop stays
  // untouched.
  Ended ended = activate("sprint");
  ASSERT_TRUE(ended.started.has_value());
  auto* refused = std::get_if<focus::ActivationStart::Refused>(&ended.started->value);
  ASSERT_NE(refused, nullptr);
  const auto& error = std::get<focus::FocusError>(refused->error);
  EXPECT_TRUE(std::holds_alternative<focus::FocusError::Store>(error.variant()));
  ASSERT_TRUE(ended.report.has_value());
  EXPECT_EQ(ended.report->activated_profile_id, std::nullopt);
  EXPECT_EQ(ended.report->message, error.display());
  EXPECT_EQ(os->enables(), 0u);
  EXPECT_FALSE(busy());
}

TEST_F(ActivationTest, TheKeyAnswersTheRouterWithTheActivationsOutcome) {
  struct Case {
    std::string name;
    std::optional<std::string> active_id;
    focus::OsToggleResult enable;
    VendorOutcome outcome;
    std::optional<std::string> toast;
  };
  // The error text grows on its way up. The backend error "x" displays as "OS Focus toggle backend
  // failed: x", which is what the log carries, and the router gets that with "the OS focus toggle
  // failed: " in front. Of these cases only the missing profile raises a toast.
  const std::vector<Case> cases = {
      {"engaged", "alpha", {}, VendorOutcome::completed(), std::nullopt},
      {"no active profile",
       std::nullopt,
       {},
       VendorOutcome::failed("no active Focus Profile"),
       "Focus session — no profile"},
      {"desktop failed", "alpha", std::unexpected(focus::OsToggleError::backend("x")),
       VendorOutcome::failed("the OS focus toggle failed: OS Focus toggle backend failed: x"), std::nullopt},
  };
  auto handler = focus::dnd_key_handler(context);
  for (const auto& c : cases) {
    focus::FocusProfilesDoc doc;
    doc.profiles = {profile("alpha", "Plain")};
    doc.active_id = c.active_id;
    hold(doc);
    if (!c.enable) os->script_enable(c.enable);
    // The toast sink lives for the whole test, so each case compares against the count taken
    // before its own press.
    const std::size_t toast_count = toasts->toasts().size();
    testing_::LogCapture logs;
    auto outcome = rt.block_on(handler->handle("kbd-3"));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, c.outcome) << c.name;
    EXPECT_FALSE(busy());
    auto shown = toasts->toasts();
    EXPECT_EQ(shown.size(), toast_count + (c.toast ? 1 : 0)) << c.name;
    if (c.toast) {
      EXPECT_EQ(shown.back().title, *c.toast);
    }
    // The log checks pick their case by its name, so renaming a row without changing these strings
    // would skip them silently.
    if (c.name == "desktop failed") {
      auto warned = logs.with_message("focus.toggle: OS focus toggle failed");
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_EQ(warned[0].target, "scrivanta_ipc_server::focus");
      EXPECT_EQ(warned[0].field("message"), "OS Focus toggle backend failed: x");
    }
    if (c.name == "no active profile") {
      EXPECT_EQ(logs.count("focus.toggle: no active profile; toast emitted"), 1u);
    }
    // End a started session for the next case.
    if (context.manager->engaged()) {
      os->script_disable({});
      activate(std::nullopt);
    }
  }
}

TEST_F(ActivationTest, AKeyPressWhileAnActivationRunsIsDeclinedWithAToastAndDisturbsNothing) {
  focus::FocusProfilesDoc doc;
  auto p = profile("alpha", "Slow");
  p.effects.app_launches = {focus::AppLaunchEffect{"org.gnome.TextEditor"}};
  doc.profiles = {p};
  doc.active_id = "alpha";
  hold(doc);
  auto handler = focus::dnd_key_handler(context);
  testing_::LogCapture logs;

  auto outcome =
      rt.block_on([](focus::ActivationContext c, std::shared_ptr<focus::DndKeyHandler> key,
                     runtime::ManualClock* manual) -> asio::awaitable<std::pair<VendorOutcome, VendorOutcome>> {
        auto begun = co_await focus::begin_activation(c, std::nullopt, "kbd-1");
        EXPECT_TRUE(begun.has_value());
        co_await manual->wait_for_sleepers(1);  // the launch step is under way
        // The clock stands still here, so the handler must decline without waiting for the first
        // activation; if it waited for that one to end, the test would hang.
        VendorOutcome declined = co_await key->handle("kbd-2");
        // Completes the one 25 s launch step. This relies on wait_for_sleepers() having seen the
        // step asleep: a step that began its sleep after the advance would never be woken.
        manual->advance(25s);
        auto report = co_await begun->report.receive();
        EXPECT_TRUE(report.has_value());
        EXPECT_EQ(report->activated_profile_id, "alpha");
        VendorOutcome second = co_await key->handle("kbd-2");  // the next press ends the session
        co_return std::pair{declined, second};
      }(context, handler, &clock));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->first, VendorOutcome::declined("a focus activation is already running"));
  EXPECT_EQ(outcome->second, VendorOutcome::completed());
  auto shown = toasts->toasts();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], (testing_::ShownToast{"Focus is still changing",
                                            "Your last press is still turning Focus on or off. Press again once "
                                            "it’s done.",
                                            std::nullopt}));
  auto declined = logs.with_message("DND key: a focus activation is already running or queued; the press is declined");
  ASSERT_EQ(declined.size(), 1u);
  EXPECT_EQ(declined[0].level, LogLevel::Info);
  EXPECT_EQ(declined[0].target, "scrivanta_ipc_server::focus");
  // The running activation went on undisturbed, on the first keyboard.
  EXPECT_EQ(executor->finished().size(), 1u);
  EXPECT_EQ(os->enables(), 1u);
  EXPECT_EQ(os->disables(), 1u);
  EXPECT_FALSE(context.manager->engaged());
  EXPECT_FALSE(busy());
}

TEST_F(ActivationTest, TheDocumentStaysAvailableWhileAnActivationsLaunchesRun) {
  focus::FocusProfilesDoc doc;
  auto p = profile("alpha", "Slow");
  p.effects.app_launches = {focus::AppLaunchEffect{"org.gnome.TextEditor"}};
  doc.profiles = {p};
  doc.active_id = "alpha";
  hold(doc);
  auto locked = rt.block_on([](focus::ActivationContext c, runtime::ManualClock* manual) -> asio::awaitable<bool> {
    auto begun = co_await focus::begin_activation(c, std::nullopt, std::nullopt);
    co_await manual->wait_for_sleepers(1);  // in the middle of the launch
    // A real-time bound only: the lock is free at once unless the toggle kept it.
    auto lock = co_await runtime::timeout(runtime::steady_clock(), 10s, c.manager->lock_document());
    const bool free = lock.has_value();
    // Released before the launch finishes, so the test's own lock can't hold up the rest of the
    // activation.
    if (lock) lock->unlock();
    manual->advance(25s);
    if (begun) (void)co_await begun->report.receive();
    co_return free;
  }(context, &clock));
  ASSERT_TRUE(locked.has_value());
  EXPECT_TRUE(*locked);
}

TEST_F(ActivationTest, OfManyActivationsAtOnceExactlyOneIsAdmitted) {
  focus::FocusProfilesDoc doc;
  auto p = profile("alpha", "Slow");
  p.effects.app_launches = {focus::AppLaunchEffect{"org.gnome.TextEditor"}};
  doc.profiles = {p};
  doc.active_id = "alpha";
  hold(doc);
  auto admitted = rt.block_on([](focus::ActivationContext c, runtime::ManualClock* manual) -> asio::awaitable<int> {
    std::vector<focus::Activation> running;
    int refused = 0;
    // The requests come one after another, yet the first activation can't finish between them: its
    // launch sleeps until the clock is advanced after the loop. So it holds the gate for all eight
    // turns and the other seven are refused.
    for (int i = 0; i < 8; ++i) {
      auto begun = co_await focus::begin_activation(c, std::nullopt, std::nullopt);
      if (begun) {
        running.push_back(std::move(*begun));
      } else {
        ++refused;
      }
    }
    EXPECT_EQ(refused, 7);
    co_await manual->wait_for_sleepers(1);
    manual->advance(25s);
    for (auto& activation : running) (void)co_await activation.report.receive();
    co_return static_cast<int>(running.size());
  }(context, &clock));
  ASSERT_TRUE(admitted.has_value());
  EXPECT_EQ(*admitted, 1);
  EXPECT_EQ(executor->started().size(), 1u);
  EXPECT_FALSE(busy());
}

TEST_F(ActivationTest, TheGateOpensWhenTheRuntimeAbortsARunningActivation) {
  focus::FocusProfilesDoc doc;
  auto p = profile("alpha", "Slow");
  p.effects.app_launches = {focus::AppLaunchEffect{"org.gnome.TextEditor"}};
  doc.profiles = {p};
  doc.active_id = "alpha";
  hold(doc);
  // Returns only whether the activation began. The Activation itself is destroyed with the
  // coroutine, and busy() must still be true afterwards: dropping the handle neither ends the
  // activation nor opens the gate.
  auto begun = rt.block_on([](focus::ActivationContext c, runtime::ManualClock* manual) -> asio::awaitable<bool> {
    auto started = co_await focus::begin_activation(c, std::nullopt, std::nullopt);
    co_await manual->wait_for_sleepers(1);
    co_return started.has_value();
  }(context, &clock));
  ASSERT_TRUE(begun.value_or(false));
  EXPECT_TRUE(busy());
  rt.shutdown();  // aborts the worker in the middle of its launch step
  // The clock was never advanced, so the launch step can't have ended by itself; the gate is open
  // because the abort released it, and that has happened before shutdown() returns.
  EXPECT_FALSE(busy());
}

}  // namespace
