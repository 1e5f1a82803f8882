// The focus manager: which launch targets become which chain steps, the toggle's two directions
// with the desktop's answers, the device effects and the launches, making a profile active, the
// forced release of do-not-disturb, and the change broadcast, over a real store in a temporary
// folder with scripted desktop, device and launch doubles.

#include <gtest/gtest.h>

#include <fstream>

#include "scrivanta/focus/manager.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/focus_fakes.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace {

namespace focus = scrivanta::focus;
namespace runtime = scrivanta::runtime;
namespace protocol = scrivanta::protocol;
namespace testing_ = scrivanta::testing;
using focus::ChainOutcome;
using focus::DndOutcome;
using focus::OsToggleError;
using protocol::Action;
using scrivanta::platform::LogLevel;

// A profile without effects at the current schema version; tests add just the effects they are
// about.
focus::FocusProfile profile(std::string id, std::string name) {
  focus::FocusProfile p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.schema_version = 2;
  return p;
}

// Appends the targets as they are, in order and without trimming, so odd ones reach the code under
// test unchanged.
focus::FocusProfile with_launches(focus::FocusProfile p, std::vector<std::string> targets) {
  for (auto& target : targets) p.effects.app_launches.push_back(focus::AppLaunchEffect{std::move(target)});
  return p;
}

// Returns the launch actions and checks the shape on the way: every step belongs in pre, without a
// delay, and the other two places stay empty.
std::vector<Action> pre_actions(const protocol::ActionChain& chain) {
  std::vector<Action> out;
  for (const auto& step : chain.pre) {
    EXPECT_EQ(step.delay_ms, 0u);
    out.push_back(step.action);
  }
  EXPECT_FALSE(chain.primary.has_value());
  EXPECT_TRUE(chain.post.empty());
  return out;
}

Action url(std::string u) { return Action::LauncherUrl{std::move(u), false}; }
Action app(std::string t) { return Action::LauncherApp{std::move(t)}; }

// One line of the history stands for one save, so tests compare counts before and after. A file
// that cannot be opened counts as 0.
std::size_t line_count(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

// Of seven targets four are kept in their order and three dropped. Surrounding blanks are trimmed
// first; a target with a scheme, "mailto:" included, becomes a web address step, and a plain id
// becomes an application step.
TEST(LaunchChain, KeepsWebAddressesAndApplicationIdsInOrderAndDropsEmptyAndFlagShapedTargets) {
  testing_::LogCapture logs;
  auto p = with_launches(profile("p1", "Writing"), {"  https://example.com/draft  ", "mailto:me@example.com",
                                                    "nordic-notes://open", "org.gnome.TextEditor", "", "   ", "-rf"});
  auto chain = focus::launch_chain_for_profile(p);
  EXPECT_EQ(pre_actions(chain), (std::vector<Action>{url("https://example.com/draft"), url("mailto:me@example.com"),
                                                     url("nordic-notes://open"), app("org.gnome.TextEditor")}));
  auto dropped = logs.with_message("focus profile: dropping empty/flag-shaped app-launch target");
  ASSERT_EQ(dropped.size(), 3u);
  EXPECT_EQ(dropped[0].level, LogLevel::Warn);
  EXPECT_EQ(dropped[0].target, "scrivanta_focus::manager");
  EXPECT_EQ(dropped[0].field("profile_id"), "p1");
  EXPECT_EQ(dropped[0].field("target"), "");
  // The log keeps the target as the profile has it, so three blanks stay three blanks and can be
  // told from an empty one.
  EXPECT_EQ(dropped[1].field("target"), "   ");
  EXPECT_EQ(dropped[2].field("target"), "-rf");
}

TEST(LaunchChain, TargetsTheKeymapLaunchRulesRefuseAreDropped) {
  struct Case {
    std::string target;
    // The step expected in the chain; nullopt means the target is dropped.
    std::optional<Action> kept;
  };
  const std::vector<Case> cases = {
      {"javascript:alert(1)", std::nullopt},    // never launchable
      {"data:text/html,hi", std::nullopt},      // never launchable
      {"file:///etc/passwd", std::nullopt},     // needs a confirmation a profile cannot give
      {"ssh://host", std::nullopt},             // the same
      {"https://exa\tmple.com", std::nullopt},  // a control character
      {"-https://example.com", std::nullopt},   // flag-shaped, though it holds "://"
      {"https://example.com/a b", url("https://example.com/a b")},
      {"nordelle://doc/1", url("nordelle://doc/1")},  // a trusted scheme
      {"firefox-esr", app("firefox-esr")},
      {"org.kde.kate", app("org.kde.kate")},
  };
  // Each target stands alone in its profile, so a case ends with exactly one step and no warning,
  // or no step and one warning.
  for (const auto& c : cases) {
    testing_::LogCapture logs;
    auto chain = focus::launch_chain_for_profile(with_launches(profile("p", "P"), {c.target}));
    auto actions = pre_actions(chain);
    auto dropped = logs.with_message("focus profile: dropping empty/flag-shaped app-launch target");
    if (c.kept) {
      EXPECT_EQ(actions, std::vector<Action>{*c.kept}) << c.target;
      EXPECT_TRUE(dropped.empty()) << c.target;
    } else {
      EXPECT_TRUE(actions.empty()) << c.target;
      ASSERT_EQ(dropped.size(), 1u) << c.target;
      EXPECT_EQ(dropped[0].field("target"), c.target);
      // "<absent>" is what the capture answers for a field that was not logged, so this demands a
      // reason without fixing its wording.
      EXPECT_NE(dropped[0].field("reason"), "<absent>") << c.target;
    }
  }
}

// The manager works on a real store in the temporary folder, while the desktop, devices and
// launches are doubles that record their calls. The doubles live through the whole test, so tests
// with loops compare counts before and after instead of totals.
struct ManagerTest : ::testing::Test {
  runtime::Runtime rt{{.worker_threads = 2, .blocking_threads = 2}};
  testing_::TempDir dir;
  std::shared_ptr<testing_::ScriptedOsToggle> os = std::make_shared<testing_::ScriptedOsToggle>();
  std::shared_ptr<testing_::RecordingFocusEffects> effects = std::make_shared<testing_::RecordingFocusEffects>();
  std::shared_ptr<testing_::RecordingStepExecutor> executor = std::make_shared<testing_::RecordingStepExecutor>();
  std::shared_ptr<testing_::RecordingToastSink> toasts = std::make_shared<testing_::RecordingToastSink>();
  std::shared_ptr<focus::FocusManager> manager;

  // The desktop and device doubles are given to the manager for good; the executor and the toast
  // sink are passed anew with each toggle. Creating the manager over an empty folder also seeds
  // the profiles document.
  void SetUp() override {
    auto made = focus::FocusManager::create(dir.path(), focus::FocusManager::Parts{os, effects});
    ASSERT_TRUE(made.has_value()) << made.error().display();
    manager = *made;
  }

  // Replaces the in-memory document without saving it.
  void hold(focus::FocusProfilesDoc doc) {
    // The coroutine takes the manager and document as parameters, not captures: parameters are
    // moved into its frame, while captures would stay behind in the lambda object.
    auto replaced = rt.block_on(
        [](std::shared_ptr<focus::FocusManager> m, focus::FocusProfilesDoc d) -> boost::asio::awaitable<void> {
          auto lock = co_await m->lock_document();
          *lock = std::move(d);
        }(manager, std::move(doc)));
    ASSERT_TRUE(replaced.has_value());
  }
  void hold_profile(focus::FocusProfile p) {
    focus::FocusProfilesDoc doc;
    // The id is copied before the next line moves the profile away.
    doc.active_id = p.id;
    doc.profiles.push_back(std::move(p));
    hold(std::move(doc));
  }
  // Copies the document while the lock is held and returns the copy, so a test can change it
  // freely and put it back with hold.
  focus::FocusProfilesDoc current() {
    auto doc =
        rt.block_on([](std::shared_ptr<focus::FocusManager> m) -> boost::asio::awaitable<focus::FocusProfilesDoc> {
          auto lock = co_await m->lock_document();
          co_return *lock;
        }(manager));
    return doc.value();
  }

  // Joins the two things a toggle tells its caller: the final outcome and the message sent when
  // the activation starts.
  struct Run {
    focus::ToggleOutcome outcome;
    std::optional<focus::ActivationStart> started;
  };
  // The manager gets the sending half of the channel, and the test keeps the receiving half.
  // Because block_on returns only when the toggle is over, a receive that does not wait is enough
  // to pick up the message.
  Run toggle(std::optional<std::string> device = std::nullopt) {
    auto channel = runtime::make_oneshot<focus::ActivationStart>();
    auto outcome = rt.block_on(manager->toggle(executor, toasts, std::move(device), std::move(channel.first)));
    EXPECT_TRUE(outcome.has_value());
    auto started = channel.second.try_receive();
    return Run{std::move(*outcome), started ? std::optional(std::move(*started)) : std::nullopt};
  }
  // The returned reference points into the Run, which must outlive it. If the outcome is of
  // another kind, std::get throws and the test ends there.
  static const focus::Toggled& toggled(const Run& run) {
    EXPECT_TRUE(std::holds_alternative<focus::Toggled>(run.outcome));
    return std::get<focus::Toggled>(run.outcome);
  }
  // Separates two cases that look alike: nullopt means the message came and named no profile,
  // "<not sent>" means that no message came.
  static std::optional<std::string> started_id(const Run& run) {
    EXPECT_TRUE(run.started.has_value());
    if (!run.started) return "<not sent>";
    return std::get<focus::ActivationStart::Started>(run.started->value).profile_id;
  }
};

// Runs both ways of having no usable profile, each with the session off and on, four passes in
// all. The flags must come out as they went in.
TEST_F(ManagerTest, ToggleWithoutAnActiveProfileOnlyToastsAndChangesNoFlag) {
  struct Case {
    std::string name;
    std::optional<std::string> active_id;
  };
  const std::vector<Case> cases = {{"no active id", std::nullopt}, {"active id names no profile", "gone"}};
  for (const auto& c : cases) {
    for (bool session_on : {false, true}) {
      hold_profile(profile("p1", "One"));
      // The session has to start while p1 is still active; the active id is taken away afterwards,
      // with the session running.
      if (session_on) toggle();  // starts a session with p1
      focus::FocusProfilesDoc doc = current();
      doc.active_id = c.active_id;
      hold(doc);
      // Taken after the session was started, so the enable and any toast from that step are not
      // put down to the toggle under test.
      const std::size_t enables = os->enables(), disables = os->disables(), toast_count = toasts->toasts().size();
      testing_::LogCapture logs;

      Run run = toggle();
      EXPECT_TRUE(std::holds_alternative<focus::NoActiveProfile>(run.outcome)) << c.name;
      // The start message is sent here too, without an id, so a caller waiting for it is not left
      // hanging.
      EXPECT_EQ(started_id(run), std::nullopt) << c.name;
      EXPECT_EQ(manager->engaged(), session_on) << c.name;
      EXPECT_EQ(manager->os_dnd_engaged(), session_on) << c.name;
      EXPECT_EQ(os->enables(), enables);
      EXPECT_EQ(os->disables(), disables);
      auto shown = toasts->toasts();
      ASSERT_EQ(shown.size(), toast_count + 1) << c.name;
      EXPECT_EQ(shown.back(),
                (testing_::ShownToast{"Focus session — no profile", "Pick a Focus Profile in Plexo to use the DND key.",
                                      std::nullopt}));
      auto warned = logs.with_message("scrivanta.focus.toggle: no active profile; nothing to do");
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_EQ(warned[0].level, LogLevel::Warn);
      // Back to idle for the next case.
      if (session_on) {
        // A toggle without a usable profile does not end a session, so p1 is made active again
        // before the toggle that ends it.
        hold_profile(profile("p1", "One"));
        toggle();
      }
      ASSERT_FALSE(manager->engaged());
    }
  }
}

TEST_F(ManagerTest, TogglesAlternateBetweenStartingAndEndingASession) {
  // Two launches and both device effects, so each part of the activation leaves a trace that can
  // be counted.
  auto p = with_launches(profile("p1", "Sprint"), {"https://example.com", "org.gnome.TextEditor"});
  p.effects.timer = focus::TimerEffect{900};
  p.effects.tallyglass = focus::TallyglassEffect{true, 500};
  hold_profile(p);
  testing_::LogCapture logs;

  Run first = toggle("kbd-7");
  EXPECT_EQ(started_id(first), "p1");
  EXPECT_EQ(toggled(first).profile, p);
  EXPECT_EQ(toggled(first).dnd, (DndOutcome{DndOutcome::Kind::Engaged, {}}));
  EXPECT_EQ(toggled(first).chain, (ChainOutcome{ChainOutcome::Kind::Completed, 2}));
  EXPECT_TRUE(manager->engaged());
  EXPECT_TRUE(manager->os_dnd_engaged());
  EXPECT_EQ(os->enables(), 1u);
  // The timer comes before the tallyglass, and both get the device the toggle was made with.
  EXPECT_EQ(effects->calls(),
            (std::vector<testing_::EffectCall>{{"timer", "kbd-7", 900}, {"tallyglass", "kbd-7", 500}}));
  EXPECT_EQ(executor->finished(), (std::vector<Action>{url("https://example.com"), app("org.gnome.TextEditor")}));
  auto activating = logs.with_message("scrivanta.focus.toggle: activating profile");
  ASSERT_EQ(activating.size(), 1u);
  EXPECT_EQ(activating[0].field("profile_id"), "p1");
  EXPECT_EQ(activating[0].field("profile_name"), "Sprint");
  EXPECT_EQ(activating[0].field("chain_steps"), "2");
  ASSERT_EQ(logs.count("focus profile: started device timer"), 1u);
  ASSERT_EQ(logs.count("focus profile: reset device tallyglass"), 1u);
  auto completed = logs.with_message("focus profile chain completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].field("outcome"), "Completed(2)");
  EXPECT_EQ(completed[0].field("dnd_outcome"), "Engaged");

  // Ending passes the same device, but only the desktop is called: no effect and no launch runs,
  // and the chain reports nothing to run.
  Run second = toggle("kbd-7");
  EXPECT_EQ(toggled(second).dnd, (DndOutcome{DndOutcome::Kind::Disengaged, {}}));
  EXPECT_EQ(toggled(second).chain, (ChainOutcome{ChainOutcome::Kind::NothingToRun, 0}));
  EXPECT_FALSE(manager->engaged());
  EXPECT_FALSE(manager->os_dnd_engaged());
  EXPECT_EQ(os->disables(), 1u);
  EXPECT_EQ(effects->calls().size(), 2u);  // ending runs no effect
  EXPECT_EQ(executor->finished().size(), 2u);
  // This message is logged for both directions, so two toggles give two lines; only the line about
  // the ended session tells them apart.
  EXPECT_EQ(logs.count("scrivanta.focus.toggle: activating profile"), 2u);
  EXPECT_EQ(logs.count("focus profile session ended"), 1u);

  Run third = toggle();
  EXPECT_EQ(toggled(third).dnd.kind, DndOutcome::Kind::Engaged);
  EXPECT_EQ(os->enables(), 2u);
  EXPECT_TRUE(manager->engaged());
  // Without a device the effects still run and are handed nullopt.
  EXPECT_EQ(effects->calls().back(), (testing_::EffectCall{"tallyglass", std::nullopt, 500}));
}

// The session and the hold on the desktop are two separate flags. A failed enable sets the first
// and not the second, and the end of the session goes by the second.
TEST_F(ManagerTest, AFailedEnableStillRunsTheEffectsAndTheEndCallsNoDisable) {
  auto p = with_launches(profile("p1", "Sprint"), {"org.gnome.TextEditor"});
  p.effects.timer = focus::TimerEffect{60};
  hold_profile(p);
  os->script_enable(std::unexpected(OsToggleError::backend("dbus call failed: Inhibit: no reply")));
  testing_::LogCapture logs;

  Run start = toggle();
  const std::string text = "OS Focus toggle backend failed: dbus call failed: Inhibit: no reply";
  EXPECT_EQ(toggled(start).dnd, (DndOutcome{DndOutcome::Kind::Failed, text}));
  EXPECT_EQ(toggled(start).chain, (ChainOutcome{ChainOutcome::Kind::Completed, 1}));
  EXPECT_TRUE(manager->engaged());
  EXPECT_FALSE(manager->os_dnd_engaged());
  EXPECT_EQ(effects->calls().size(), 1u);
  auto failed = logs.with_message("OS Focus toggle failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("error"), text);
  EXPECT_TRUE(toasts->toasts().empty());

  Run end = toggle();
  // Nothing was held, so the outcome is Disengaged although disable was not called.
  EXPECT_EQ(toggled(end).dnd, (DndOutcome{DndOutcome::Kind::Disengaged, {}}));
  EXPECT_EQ(os->disables(), 0u);
  EXPECT_FALSE(manager->engaged());
}

// The four refusals differ in whether the desktop counts as held, in what is logged, and in
// whether the user sees a toast, with or without an action.
TEST_F(ManagerTest, TheDesktopsRefusalsBecomeOutcomesToastsAndTheHeldFlag) {
  struct Case {
    std::string name;
    OsToggleError error;
    DndOutcome outcome;
    // Whether do-not-disturb counts as held after the start. Only the Windows row does: the user
    // is asked to turn it on by hand, so the end has to deal with it as well.
    bool held;
    std::string log;
    std::string field;
    std::string value;
    // Empty when the refusal is only logged, as with a plain backend failure.
    std::optional<std::string> toast_title;
    bool with_action;
  };
  const std::vector<Case> cases = {
      {"shortcut missing",
       OsToggleError(OsToggleError::ShortcutNotInstalled{"Scrivanta Focus"}),
       {DndOutcome::Kind::ShortcutMissing, {}},
       false,
       "OS Focus shortcut not installed; surfacing onboarding toast",
       "name",
       "Scrivanta Focus",
       "Set up Focus in Plexo",
       false},
      {"windows",
       OsToggleError(OsToggleError::WindowsUnavailable{}),
       {DndOutcome::Kind::WindowsGuidance, {}},
       true,
       "no programmatic Windows DND toggle; surfacing guidance toast",
       "engaging",
       "true",
       "Turn on Do Not Disturb",
       true},
      {"compositor",
       OsToggleError::compositor_unsupported("sway"),
       {DndOutcome::Kind::Failed, "sway"},
       false,
       "Linux compositor unsupported; surfacing toast",
       "detail",
       "sway",
       "Focus toggle unsupported",
       false},
      {"backend",
       OsToggleError::backend("lost"),
       {DndOutcome::Kind::Failed, "OS Focus toggle backend failed: lost"},
       false,
       "OS Focus toggle failed",
       "error",
       "OS Focus toggle backend failed: lost",
       std::nullopt,
       false},
  };
  for (const auto& c : cases) {
    hold_profile(profile("p1", "Plain"));
    os->script_enable(std::unexpected(c.error));
    const std::size_t toast_count = toasts->toasts().size();
    testing_::LogCapture logs;
    Run start = toggle();
    EXPECT_EQ(toggled(start).dnd, c.outcome) << c.name;
    EXPECT_EQ(manager->os_dnd_engaged(), c.held) << c.name;
    auto logged = logs.with_message(c.log);
    ASSERT_EQ(logged.size(), 1u) << c.name;
    EXPECT_EQ(logged[0].level, LogLevel::Warn);
    EXPECT_EQ(logged[0].field(c.field), c.value) << c.name;
    auto shown = toasts->toasts();
    if (c.toast_title) {
      ASSERT_EQ(shown.size(), toast_count + 1) << c.name;
      EXPECT_EQ(shown.back().title, *c.toast_title);
      EXPECT_EQ(shown.back().action_url.has_value(), c.with_action) << c.name;
    } else {
      EXPECT_EQ(shown.size(), toast_count) << c.name;
    }
    // Ending: a held desktop is released (and its answer mapped), an unheld one is not asked.
    const std::size_t disables = os->disables();
    // The session starts under every refusal, so this toggle ends it and leaves both flags off for
    // the next row.
    Run end = toggle();
    // The disable count grows by one for the Windows row and stays the same for the other three.
    EXPECT_EQ(os->disables(), disables + (c.held ? 1 : 0)) << c.name;
    EXPECT_FALSE(manager->os_dnd_engaged());
    EXPECT_FALSE(manager->engaged());
    (void)end;
  }
  // Index 0 is the toast of the first row. Index 1 is the Windows start, and as its end adds none,
  // index 2 below is the compositor's.
  EXPECT_EQ(toasts->toasts()[0].body,
            "Install the ‘Scrivanta Focus’ Shortcut from Plexo → Settings → Onboarding to enable the OS "
            "Do-Not-Disturb posture.");
  EXPECT_EQ(toasts->toasts()[2].body,
            "Focus toggle isn’t supported on this Linux compositor — DND for notifications still works inside Plexo.");
}

// Device effects are an extra: a missing keyboard is logged at debug level, a device failure as a
// warning, and neither stops the launches.
TEST_F(ManagerTest, EffectsRunOnlyAsTheProfileAsksAndTheirFailuresAreOnlyLogged) {
  struct Case {
    std::string name;
    std::optional<focus::TimerEffect> timer;
    std::optional<focus::TallyglassEffect> tallyglass;
    focus::EffectResult timer_answer;
    focus::EffectResult tallyglass_answer;
    std::vector<std::string> called;
    std::vector<std::string> logged;  // the timer's line, then the Tallyglass line
    std::string field;                // the field both lines carry
    // Matched by position with the logged lines: values[0] is the field of logged[0].
    std::vector<std::string> values;
    LogLevel level = LogLevel::Debug;
  };
  using focus::EffectError;
  const std::vector<Case> cases = {
      {"nothing", std::nullopt, std::nullopt, {}, {}, {}, {}, {}, {}},
      {"tallyglass without reset", std::nullopt, focus::TallyglassEffect{false, 300}, {}, {}, {}, {}, {}, {}},
      {"both run",
       focus::TimerEffect{10},
       focus::TallyglassEffect{true, 0},
       {},
       {},
       {"timer", "tallyglass"},
       {"focus profile: started device timer", "focus profile: reset device tallyglass"},
       "profile_id",
       {"p1", "p1"}},
      {"no keyboard",
       focus::TimerEffect{10},
       focus::TallyglassEffect{true, 0},
       std::unexpected(EffectError::no_device("timer")),
       std::unexpected(EffectError::no_device("tallyglass")),
       {"timer", "tallyglass"},
       {"focus profile: no device for timer effect; skipping",
        "focus profile: no device for tallyglass effect; skipping"},
       "capability",
       {"timer", "tallyglass"}},
      {"device failure",
       focus::TimerEffect{10},
       focus::TallyglassEffect{true, 0},
       std::unexpected(EffectError::failed("device timed out")),
       std::unexpected(EffectError::failed("busy")),
       {"timer", "tallyglass"},
       {"focus profile: timer effect failed", "focus profile: tallyglass effect failed"},
       "error",
       {"device timed out", "busy"},
       LogLevel::Warn},
  };
  for (const auto& c : cases) {
    auto effects_here = std::make_shared<testing_::RecordingFocusEffects>();
    effects_here->answer_timer(c.timer_answer);
    effects_here->answer_tallyglass(c.tallyglass_answer);
    testing_::TempDir here;
    auto made = focus::FocusManager::create(here.path(), focus::FocusManager::Parts{os, effects_here});
    ASSERT_TRUE(made.has_value());
    // Every row gets its own folder, effects double and manager, so no session carries over.
    // Replacing the fixture's manager makes hold_profile and toggle act on the new one.
    manager = *made;
    auto p = with_launches(profile("p1", "P"), {"org.gnome.TextEditor"});
    p.effects.timer = c.timer;
    p.effects.tallyglass = c.tallyglass;
    hold_profile(p);
    // The executor is shared by all rows, so the launch is checked as one more than before.
    const std::size_t launched = executor->finished().size();
    testing_::LogCapture logs;

    Run start = toggle();
    std::vector<std::string> called;
    for (const auto& call : effects_here->calls()) called.push_back(call.kind);
    // Compares the whole list, so a tallyglass effect with its reset turned off must lead to no
    // device call at all.
    EXPECT_EQ(called, c.called) << c.name;
    for (std::size_t i = 0; i < c.logged.size(); ++i) {
      auto lines = logs.with_message(c.logged[i]);
      ASSERT_EQ(lines.size(), 1u) << c.name << ": " << c.logged[i];
      EXPECT_EQ(lines[0].level, c.level) << c.name;
      EXPECT_EQ(lines[0].field(c.field), c.values[i]) << c.name;
    }
    // The launches run whatever the device said.
    EXPECT_EQ(toggled(start).chain, (ChainOutcome{ChainOutcome::Kind::Completed, 1})) << c.name;
    EXPECT_EQ(executor->finished().size(), launched + 1) << c.name;
  }
}

// The chain is empty here, and the outcome says so with NothingToRun instead of Completed with a
// count of 0.
TEST_F(ManagerTest, AProfileWithoutEffectsOnlySwitchesTheDesktop) {
  hold_profile(profile("bare", "Bare"));
  Run start = toggle();
  EXPECT_EQ(toggled(start).dnd.kind, DndOutcome::Kind::Engaged);
  EXPECT_EQ(toggled(start).chain, (ChainOutcome{ChainOutcome::Kind::NothingToRun, 0}));
  EXPECT_TRUE(effects->calls().empty());
  EXPECT_TRUE(executor->started().empty());
  EXPECT_EQ(os->enables(), 1u);
}

TEST_F(ManagerTest, AFailingLaunchStepIsLoggedAndTheChainGoesOn) {
  hold_profile(with_launches(profile("p1", "P"), {"org.a.App", "org.b.App"}));
  // Both launches fail, one warning each. Completed(2) thus counts the steps gone through, not
  // those that succeeded.
  executor->fail_with(scrivanta::input_router::StepError::rejected("gtk-launch exited with 1"));
  testing_::LogCapture logs;
  Run start = toggle();
  EXPECT_EQ(toggled(start).chain, (ChainOutcome{ChainOutcome::Kind::Completed, 2}));
  EXPECT_EQ(logs.count("chain: step errored — continuing"), 2u);
}

// An unknown id must leave the memory, the file, the history and the subscribers as they were, so
// each of the four is checked.
TEST_F(ManagerTest, SetActiveSavesAndBroadcastsOnlyForAKnownId) {
  const auto file = dir.path() / "focus-profiles.json";
  const auto history = dir.path() / "focus-profiles-history.jsonl";
  // The document written when the manager was created, kept as text so that any later write would
  // show.
  const std::string seeded = testing_::file_text(file);
  ASSERT_FALSE(seeded.empty());
  const std::size_t lines = line_count(history);
  auto changes = manager->subscribe();

  auto unknown = rt.block_on(manager->set_active("nope"));
  ASSERT_TRUE(unknown.has_value());
  // Two layers: the outer one says that the task ran, the inner one is the manager's own answer.
  ASSERT_FALSE(unknown->has_value());
  EXPECT_TRUE(std::holds_alternative<focus::FocusError::NotFound>(unknown->error().variant()));
  EXPECT_EQ(unknown->error().display(), "no such profile: nope");
  EXPECT_EQ(current().active_id, "default-quick-sprint");
  EXPECT_EQ(testing_::file_text(file), seeded);
  EXPECT_EQ(line_count(history), lines);
  EXPECT_FALSE(changes.try_receive().has_value());

  // The same id twice on purpose: the second call changes nothing in the document and is still
  // saved and broadcast, which gives two more history lines.
  for (const std::string id : {"default-deep-work", "default-deep-work"}) {
    auto made = rt.block_on(manager->set_active(id));
    ASSERT_TRUE(made.has_value() && made->has_value());
    auto sent = changes.try_receive();
    ASSERT_TRUE(sent.has_value()) << "a save is broadcast, also when the id was already active";
    EXPECT_EQ(sent->active_id, id);
    // One save sends one snapshot, so the receiver is empty again right away.
    EXPECT_FALSE(changes.try_receive().has_value());
  }
  EXPECT_EQ(line_count(history), lines + 2);
  EXPECT_NE(testing_::file_text(file).find("\"active_id\": \"default-deep-work\""), std::string::npos);
  // Making a profile active starts nothing.
  EXPECT_FALSE(manager->engaged());
  EXPECT_EQ(os->enables(), 0u);
}

TEST_F(ManagerTest, AFailedSaveKeepsTheChangeInMemoryAndBroadcastsNothing) {
  const auto file = dir.path() / "focus-profiles.json";
  // A folder in the document's place: the rename over it fails.
  std::filesystem::remove(file);
  // The folder has something in it, so a rename cannot replace it and the save fails at its last
  // step.
  std::filesystem::create_directories(file / "blocker");
  auto changes = manager->subscribe();
  auto made = rt.block_on(manager->set_active("default-pomodoro"));
  ASSERT_TRUE(made.has_value());
  ASSERT_FALSE(made->has_value());
  EXPECT_TRUE(std::holds_alternative<focus::FocusError::Store>(made->error().variant()));
  // The change is made in memory before the save and is not taken back, so memory and file differ
  // after a failed save. Only the broadcast waits for success.
  EXPECT_EQ(current().active_id, "default-pomodoro");
  EXPECT_FALSE(changes.try_receive().has_value());
}

// Called directly and not through the runtime, and it returns its error as plain text instead of a
// typed one.
TEST_F(ManagerTest, ForcedReleaseCallsTheDesktopOnlyWhileDoNotDisturbIsHeld) {
  // With nothing held it succeeds without asking the desktop.
  EXPECT_TRUE(manager->force_disengage_dnd().has_value());
  EXPECT_EQ(os->disables(), 0u);

  hold_profile(profile("p1", "P"));
  toggle();
  ASSERT_TRUE(manager->os_dnd_engaged());
  os->script_disable(std::unexpected(OsToggleError::backend("dbus call failed: UnInhibit: gone")));
  testing_::LogCapture logs;
  auto released = manager->force_disengage_dnd();
  ASSERT_FALSE(released.has_value());
  EXPECT_EQ(released.error(), "OS Focus toggle backend failed: dbus call failed: UnInhibit: gone");
  EXPECT_EQ(os->disables(), 1u);
  // The hold is dropped even though the desktop refused, so the failed release is not tried again
  // by the next call or by the end of the session.
  EXPECT_FALSE(manager->os_dnd_engaged());
  auto warned = logs.with_message("force_disengage_dnd: OS focus_off failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("error"), released.error());
  // The session itself is left to the caller.
  EXPECT_TRUE(manager->engaged());

  EXPECT_TRUE(manager->force_disengage_dnd().has_value());
  EXPECT_EQ(os->disables(), 1u);
  // The session still ends with the next toggle, without asking the desktop again.
  toggle();
  EXPECT_EQ(os->disables(), 1u);
  EXPECT_FALSE(manager->engaged());
}

// Covers both ends of what a receiver sees: saves made before it subscribed do not reach it, and
// when it falls behind, the oldest ones are lost.
TEST_F(ManagerTest, TheChangeBroadcastKeepsTheLast64SnapshotsForEachReceiver) {
  auto early = rt.block_on(manager->set_active("default-deep-work"));
  ASSERT_TRUE(early.has_value() && early->has_value());
  auto late = manager->subscribe();
  EXPECT_FALSE(late.try_receive().has_value()) << "a receiver sees only saves made after it";

  for (int i = 0; i < 70; ++i) {
    // Even passes choose the pomodoro profile and odd ones deep work, but each pass would count
    // anyway, as every successful save is broadcast.
    auto made = rt.block_on(manager->set_active(i % 2 ? "default-deep-work" : "default-pomodoro"));
    ASSERT_TRUE(made.has_value() && made->has_value());
  }
  auto first = late.try_receive();
  ASSERT_FALSE(first.has_value());
  // 70 saves less the 64 kept leaves 6 lost. The first receive reports that number instead of a
  // snapshot, and the receiver then goes on with the oldest one kept.
  EXPECT_EQ(first.error(), (runtime::BroadcastError{runtime::BroadcastStatus::Lagged, 6}));
  std::size_t kept = 0;
  while (late.try_receive().has_value()) ++kept;
  // The loop ends at the first receive without a snapshot, so exactly the 64 kept ones came out
  // after the single lag report.
  EXPECT_EQ(kept, 64u);
}

}  // namespace
