// The answers of focus.toggle and focus.toggleProfile through the activation gate: one activation
// at a time (the others refused with -32012 at once), the 20 s wait on a manual clock with the
// "still running" answer, a do-not-disturb key press declined while a method's activation runs,
// the refusals before the toggle, the JSON-RPC form of the focus errors, and the toast sink over
// the service's toast bus. The manager and its store are real; the desktop, the keyboard and the
// launches are scripted doubles.

#include <gtest/gtest.h>

#include "scrivanta/focus/activation.hpp"
#include "scrivanta/ipc_server/focus_activation.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/focus_fakes.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace {

namespace focus = scrivanta::focus;
namespace runtime = scrivanta::runtime;
namespace asio = boost::asio;
namespace json = scrivanta::protocol::json;
namespace testing_ = scrivanta::testing;
namespace sf = scrivanta::ipc_server::focus;
using scrivanta::input_router::router::VendorOutcome;
using scrivanta::ipc_server::dispatcher::HandlerResult;
using scrivanta::platform::LogLevel;
using scrivanta::protocol::JsonRpcError;
using namespace std::chrono_literals;

// With no launches the profile gives the executor no step to run, so its activation ends without
// the manual clock moving. With one launch it lasts as long as the executor's step time.
focus::FocusProfile profile(std::string id, std::string name, std::vector<std::string> launches = {}) {
  focus::FocusProfile p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.schema_version = 2;
  for (auto& target : launches) p.effects.app_launches.push_back(focus::AppLaunchEffect{std::move(target)});
  return p;
}

// Flattens success and failure into one string, so a table row can hold either kind of answer: a
// refusal reads like "error -32602 no focus profile named Nap".
std::string answer_text(const HandlerResult& result) {
  if (!result) return "error " + std::to_string(result.error().code) + " " + result.error().message;
  return json::to_text(*result);
}

JsonRpcError rpc(std::int32_t code, std::string message) {
  return JsonRpcError{code, std::move(message), std::nullopt};
}

// Waits (in real time, bounded) until the activation's worker has opened the gate again.
asio::awaitable<bool> gate_opens(focus::ActivationGate gate) {
  // Polls on the steady clock because nothing advances the manual one during this loop. The 10000
  // rounds of 1 ms give the worker at least 10 s before the result is false; a true gate value
  // means an activation still holds it.
  for (int i = 0; i < 10000; ++i) {
    if (!gate->load()) co_return true;
    co_await runtime::sleep_for(runtime::steady_clock(), 1ms);
  }
  co_return false;
}

// Gives each test a real manager over its own temporary directory, with every timed part on one
// manual clock, so time passes only when a test advances it. The context holds copies of the
// shared pointers made in SetUp: a test that swaps the executor has to assign context.executor as
// well, or activations keep using the 25 s one.
struct FocusActivationTest : ::testing::Test {
  runtime::Runtime rt{{.worker_threads = 2, .blocking_threads = 2}};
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
    context =
        focus::ActivationContext{*made, executor, toasts, focus::new_activation_gate(), focus::kActivationWait, &clock};
  }

  // Replaces the whole document under the manager's lock, so a test can start from any combination
  // of profiles and active id without running the manager's own operations.
  void hold(std::vector<focus::FocusProfile> profiles, std::optional<std::string> active) {
    focus::FocusProfilesDoc doc;
    doc.profiles = std::move(profiles);
    doc.active_id = std::move(active);
    // Manager and document are passed as arguments, not captured. A coroutine keeps its parameters
    // in its own frame, while captures stay in the lambda object, which may be gone when the body
    // resumes. The other coroutine lambdas here follow the same rule.
    auto replaced =
        rt.block_on([](std::shared_ptr<focus::FocusManager> m, focus::FocusProfilesDoc d) -> asio::awaitable<void> {
          auto lock = co_await m->lock_document();
          *lock = std::move(d);
        }(context.manager, std::move(doc)));
    ASSERT_TRUE(replaced.has_value());
  }

  // Blocks until the answer arrives and never moves the clock, so it suits only activations
  // without a timed launch; one with a launch would wait forever for its step or its deadline.
  HandlerResult call(std::string method, std::optional<std::string> reference) {
    auto answered = rt.block_on(sf::activate_and_answer(context, std::move(method), std::move(reference)));
    EXPECT_TRUE(answered.has_value());
    // A failure of the task itself is turned into code 0, which no test expects, so it can't pass
    // for a real refusal.
    return answered.value_or(std::unexpected(rpc(0, "the call's task failed")));
  }
};

TEST_F(FocusActivationTest, ASecondToggleWhileTheFirstRunsIsRefusedAtOnce) {
  // A launch that ends well within the wait.
  executor = std::make_shared<testing_::RecordingStepExecutor>(&clock, 5s);
  context.executor = executor;
  hold({profile("alpha", "Slow", {"org.gnome.TextEditor"})}, "alpha");
  auto answers =
      rt.block_on([](focus::ActivationContext c,
                     runtime::ManualClock* manual) -> asio::awaitable<std::pair<HandlerResult, HandlerResult>> {
        auto first = runtime::spawn(co_await asio::this_coro::executor,
                                    sf::activate_and_answer(c, "focus.toggle", std::nullopt));
        // Two registered sleeps prove that the first call holds the gate and has reached its
        // launch. Without this wait the second call could get in first, or the clock could move
        // before the sleeps began.
        co_await manual->wait_for_sleepers(2);  // the launch step and the first call's deadline
        // Awaited while the clock stands still: a call that queued behind the first, and did not
        // refuse, would never return here.
        HandlerResult second = co_await sf::activate_and_answer(c, "focus.toggle", std::nullopt);
        manual->advance(5s);
        auto first_answer = co_await first.join();
        co_return std::pair{first_answer.value_or(HandlerResult()), std::move(second)};
      }(context, &clock));
  ASSERT_TRUE(answers.has_value());
  ASSERT_FALSE(answers->second.has_value());
  EXPECT_EQ(answers->second.error(), rpc(-32012, "a focus activation is already running"));
  EXPECT_EQ(answer_text(answers->first), R"({"activated_profile_id":"alpha","still_running":false})");
  // One launch and one enable for two calls show that the refused one did nothing.
  EXPECT_EQ(executor->started().size(), 1u);
  EXPECT_EQ(os->enables(), 1u);
}

// Timeline on the manual clock: at 0 s the launch starts, at 20 s the wait expires and the first
// call is answered, at 25 s the launch ends and the gate opens. The call made at 20 s is therefore
// refused although the first caller already has its answer.
TEST_F(FocusActivationTest, AnActivationOutlastingTheWaitIsAnsweredStillRunningAndGoesOn) {
  hold({profile("alpha", "Slow", {"org.gnome.TextEditor"})}, "alpha");
  testing_::LogCapture logs;
  auto answers = rt.block_on([](focus::ActivationContext c,
                                runtime::ManualClock* manual) -> asio::awaitable<std::vector<HandlerResult>> {
    std::vector<HandlerResult> out;
    auto first =
        runtime::spawn(co_await asio::this_coro::executor, sf::activate_and_answer(c, "focus.toggle", std::nullopt));
    co_await manual->wait_for_sleepers(2);
    manual->advance(20s);
    auto early = co_await first.join();
    out.push_back(early.value_or(HandlerResult()));
    // After the answer, before the activation ends.
    out.push_back(co_await sf::activate_and_answer(c, "focus.toggleProfile", std::string("Slow")));
    // Completes the launch: 20 s + 5 s = 25 s.
    manual->advance(5s);
    // The worker opens the gate on its own after the launch ends, with no answer left to await, so
    // the test has to poll before calling again.
    const bool opened = co_await gate_opens(c.gate);
    EXPECT_TRUE(opened);
    // Admitted again: this one ends the session.
    out.push_back(co_await sf::activate_and_answer(c, "focus.toggle", std::nullopt));
    co_return out;
  }(context, &clock));
  ASSERT_TRUE(answers.has_value());
  ASSERT_EQ(answers->size(), 3u);
  EXPECT_EQ(answer_text((*answers)[0]), R"({"activated_profile_id":"alpha","still_running":true})");
  EXPECT_EQ(answer_text((*answers)[1]), "error -32012 a focus activation is already running");
  // Ending a session also reports the profile id, so this answer looks like that of a finished
  // start; the disable count and engaged() below tell the two apart.
  EXPECT_EQ(answer_text((*answers)[2]), R"({"activated_profile_id":"alpha","still_running":false})");
  auto still = logs.with_message("focus activation still running; answering before it ends");
  ASSERT_EQ(still.size(), 1u);
  EXPECT_EQ(still[0].level, LogLevel::Info);
  EXPECT_EQ(still[0].field("activated_profile_id"), "alpha");
  // Still one finished launch after three calls: the refused call and the one ending the session
  // launch nothing.
  EXPECT_EQ(executor->finished().size(), 1u);
  EXPECT_EQ(os->disables(), 1u);
  EXPECT_FALSE(context.manager->engaged());
}

TEST_F(FocusActivationTest, AToggleThatHasNotReportedItsProfileInTimeIsAnsweredWithoutAnId) {
  hold({profile("alpha", "Plain")}, "alpha");
  testing_::LogCapture logs;
  auto answer =
      rt.block_on([](focus::ActivationContext c, runtime::ManualClock* manual) -> asio::awaitable<HandlerResult> {
        // Holding the document lock keeps the toggle from looking up the active profile.
        auto lock = co_await c.manager->lock_document();
        auto call = runtime::spawn(co_await asio::this_coro::executor,
                                   sf::activate_and_answer(c, "focus.toggle", std::nullopt));
        // One sleeper, not two: the toggle is stuck on the document lock, so only the call's
        // deadline is sleeping.
        co_await manual->wait_for_sleepers(1);
        manual->advance(20s);
        auto answered = co_await call.join();
        // The lock must be freed before waiting for the gate. The worker needs it to finish, so in
        // the opposite order gate_opens would poll to its limit and return false.
        lock.unlock();
        const bool opened = co_await gate_opens(c.gate);
        EXPECT_TRUE(opened);
        co_return answered.value_or(HandlerResult());
      }(context, &clock));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer_text(*answer), R"({"activated_profile_id":null,"still_running":true})");
  auto still = logs.with_message("focus activation still running; answering before it ends");
  ASSERT_EQ(still.size(), 1u);
  EXPECT_EQ(still[0].field("activated_profile_id"), "<absent>");
  // The activation went on by itself once the lock was free.
  EXPECT_TRUE(context.manager->engaged());
}

TEST_F(FocusActivationTest, AKeyPressDuringAMethodsActivationIsDeclinedWithTheFocusIsStillChangingToast) {
  executor = std::make_shared<testing_::RecordingStepExecutor>(&clock, 5s);
  context.executor = executor;
  hold({profile("alpha", "Slow", {"org.gnome.TextEditor"})}, "alpha");
  // Built after the executor swap and from the same context as the method call, so that both
  // compete for one gate.
  auto key = focus::dnd_key_handler(context);
  testing_::LogCapture logs;
  auto outcome =
      rt.block_on([](focus::ActivationContext c, std::shared_ptr<focus::DndKeyHandler> handler,
                     runtime::ManualClock* manual) -> asio::awaitable<std::pair<VendorOutcome, HandlerResult>> {
        auto call = runtime::spawn(co_await asio::this_coro::executor,
                                   sf::activate_and_answer(c, "focus.toggle", std::nullopt));
        co_await manual->wait_for_sleepers(2);
        // The press returns before the clock moves, which shows that the handler declines at once
        // and does not wait for the running activation.
        VendorOutcome pressed = co_await handler->handle(std::string("kbd-1"));
        manual->advance(5s);
        auto answered = co_await call.join();
        co_return std::pair{pressed, answered.value_or(HandlerResult())};
      }(context, key, &clock));
  ASSERT_TRUE(outcome.has_value());
  // The decline reason is the same text that a refused method call carries with -32012.
  EXPECT_EQ(outcome->first, VendorOutcome::declined("a focus activation is already running"));
  EXPECT_EQ(answer_text(outcome->second), R"({"activated_profile_id":"alpha","still_running":false})");
  ASSERT_EQ(toasts->toasts().size(), 1u);
  EXPECT_EQ(toasts->toasts()[0].title, "Focus is still changing");
  EXPECT_EQ(toasts->toasts()[0].body, "Your last press is still turning Focus on or off. Press again once it’s done.");
  EXPECT_EQ(logs.count("DND key: a focus activation is already running or queued; the press is declined"), 1u);
  EXPECT_EQ(effects->calls().size(), 0u);
  EXPECT_EQ(executor->finished().size(), 1u);
  // The session started by the method is still on, so the declined press did not toggle it back
  // off.
  EXPECT_TRUE(context.manager->engaged());
}

TEST_F(FocusActivationTest, ACallerThatGoesAwayLeavesTheActivationRunningToItsEnd) {
  hold({profile("alpha", "Slow", {"org.gnome.TextEditor"})}, "alpha");
  auto ended = rt.block_on([](focus::ActivationContext c, runtime::ManualClock* manual) -> asio::awaitable<bool> {
    auto call =
        runtime::spawn(co_await asio::this_coro::executor, sf::activate_and_answer(c, "focus.toggle", std::nullopt));
    co_await manual->wait_for_sleepers(2);
    // Aborts only the task waiting for the answer. The activation runs in a worker of its own,
    // which keeps the gate until the launch ends.
    call.abort();  // the connection closed
    auto joined = co_await call.join();
    EXPECT_FALSE(joined.has_value());
    // No time has passed yet, so the launch needs its full 25 s here.
    manual->advance(25s);
    co_return co_await gate_opens(c.gate);
  }(context, &clock));
  ASSERT_TRUE(ended.value_or(false));
  EXPECT_EQ(executor->finished().size(), 1u);
  EXPECT_TRUE(context.manager->engaged());
}

// Runs the rows in order on one fixture. The document is reset for each row, but the session, the
// scripted desktop and the recorded toasts carry over, so the loop counts toasts relative to the
// row's start and ends any session left on.
TEST_F(FocusActivationTest, TheAnswersOfFinishedActivationsAndTheirRefusals) {
  struct Case {
    std::string name;
    std::string method;
    std::optional<std::string> reference;
    std::optional<std::string> active_id;
    // A default value means success and is not scripted; only a failing result is handed to the
    // desktop double.
    focus::OsToggleResult enable;
    std::string answer;
    std::optional<std::string> active_after;
    bool engaged;
  };
  // Rules worth noting in the rows: a toggle without an active profile succeeds with a null id and
  // starts nothing; a failed desktop call still leaves the session engaged; a profile is found by
  // id or by name regardless of case ("deep work" finds "Deep Work") and becomes the active one;
  // an unknown reference leaves the active id as it was.
  const std::vector<Case> cases = {
      {"no active profile",
       "focus.toggle",
       std::nullopt,
       std::nullopt,
       {},
       R"({"activated_profile_id":null,"still_running":false})",
       std::nullopt,
       false},
      {"desktop failed", "focus.toggle", std::nullopt, "alpha",
       std::unexpected(focus::OsToggleError::backend("dbus call failed: Inhibit: timed out")),
       R"({"activated_profile_id":"alpha","still_running":false})", "alpha", true},
      {"by name",
       "focus.toggleProfile",
       "deep work",
       "alpha",
       {},
       R"({"activated_profile_id":"beta","still_running":false})",
       "beta",
       true},
      {"by id",
       "focus.toggleProfile",
       "beta",
       std::nullopt,
       {},
       R"({"activated_profile_id":"beta","still_running":false})",
       "beta",
       true},
      {"unknown reference",
       "focus.toggleProfile",
       "Nap",
       "alpha",
       {},
       "error -32602 no focus profile named Nap",
       "alpha",
       false},
  };
  for (const auto& c : cases) {
    hold({profile("alpha", "Plain"), profile("beta", "Deep Work")}, c.active_id);
    if (!c.enable) os->script_enable(c.enable);
    const std::size_t toast_count = toasts->toasts().size();
    HandlerResult answer = call(c.method, c.reference);
    EXPECT_EQ(answer_text(answer), c.answer) << c.name;
    if (!answer) {
      EXPECT_FALSE(answer.error().data.has_value());
    }
    // Checked without polling: for an activation that ended within the wait, the gate has to be
    // open by the time the answer is out, so that a client can call again straight away.
    EXPECT_FALSE(context.gate->load()) << c.name << ": an answered activation leaves the gate open";
    EXPECT_EQ(context.manager->engaged(), c.engaged) << c.name;
    auto after = rt.block_on([](std::shared_ptr<focus::FocusManager> m) -> asio::awaitable<std::optional<std::string>> {
      auto lock = co_await m->lock_document();
      co_return lock->active_id;
    }(context.manager));
    // A failed read becomes "<failed>" so that it can't be mistaken for the empty active id
    // expected in the first row.
    EXPECT_EQ(after.value_or("<failed>"), c.active_after) << c.name;
    if (c.name == "no active profile") {
      ASSERT_EQ(toasts->toasts().size(), toast_count + 1);
      EXPECT_EQ(toasts->toasts().back().title, "Focus session — no profile");
    }
    // End a started session for the next case.
    if (context.manager->engaged()) {
      (void)call("focus.toggle", std::nullopt);
      ASSERT_FALSE(context.manager->engaged());
    }
  }
}

TEST_F(FocusActivationTest, AStoreFailureWhileMakingTheNamedProfileActiveIsAnInternalError) {
  hold({profile("alpha", "Plain"), profile("beta", "Deep Work")}, "alpha");
  const auto file = dir.path() / "focus-profiles.json";
  // The regular file has to go first, since a directory can't be created over it; remove does not
  // fail if no file was there.
  std::filesystem::remove(file);
  // A directory with something in it can neither be opened as a file nor be replaced by renaming a
  // file over it, so saving fails without relying on permissions, which would not stop a
  // privileged user.
  std::filesystem::create_directories(file / "blocker");
  // The active profile is alpha, so naming beta forces a change of active id and with it a save.
  HandlerResult answer = call("focus.toggleProfile", "Deep Work");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().code, -32603);
  // Only the start is compared, because the temporary path differs from run to run.
  EXPECT_TRUE(answer.error().message.starts_with("focus store: io error reading or writing "))
      << answer.error().message;
  // The failure has to release the gate too, or later toggles would all be refused. Zero enables
  // show that the save comes before the desktop is touched.
  EXPECT_FALSE(context.gate->load());
  EXPECT_EQ(os->enables(), 0u);
}

TEST(FocusErrorToRpc, EachKindHasItsCodeAndText) {
  struct Case {
    focus::FocusError error;
    JsonRpcError rpc;
  };
  // The expected text below is built from this error's own display(), so the case pins the "focus
  // store: " prefix and the code, not the wording of the inner error.
  auto io = scrivanta::platform::MigrationError(scrivanta::platform::MigrationError::NewerThanSupported{
      "/home/u/.config/scrivanta-plexo/focus-profiles.json", 3, 2});
  const std::vector<Case> cases = {
      {focus::FocusError::not_found("user-1"), rpc(-32602, "no Focus Profile with id `user-1`")},
      {focus::FocusError::invalid("profile name must not be empty"), rpc(-32602, "profile name must not be empty")},
      {focus::FocusError::store(io), rpc(-32603, "focus store: " + io.display())},
  };
  for (const auto& c : cases) EXPECT_EQ(sf::error_to_rpc(c.error), c.rpc) << c.rpc.message;
}

TEST(FocusToastSink, PublishesOnTheToastBusWithItsSeverity) {
  auto bus = scrivanta::ipc_server::event_bus::EventBus::create(8);
  // Subscribed before anything is shown, so that both toasts reach this receiver.
  auto receiver = bus.subscribe();
  auto sink = sf::bus_toast_sink(bus);
  sink->show("Focus is still changing", "body");
  sink->show_with_action("Guidance", "read this", std::string("scrivanta-plexo://settings/focus"));
  using scrivanta::ipc_server::event_bus::Toast;
  using scrivanta::protocol::ToastLevel;
  // There is no runtime in this test: the sink must have published by the time show returns, and
  // try_receive takes the toasts without waiting, in the order they were shown.
  auto first = receiver.try_receive();
  auto second = receiver.try_receive();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  // Both ways of showing use the warning level; they differ only in the last field, which stays
  // empty unless an action was given.
  EXPECT_EQ(*first, (Toast{"Focus is still changing", "body", ToastLevel::warning, std::nullopt}));
  EXPECT_EQ(*second, (Toast{"Guidance", "read this", ToastLevel::warning, "scrivanta-plexo://settings/focus"}));
}

}  // namespace
